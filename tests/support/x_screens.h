#pragma once
// Both ends of a shared screen as a test sees them, each an X client of its own on one
// private display. AskScreen stands on the shared display: it paints a known block
// pattern, opens a window that records the clicks and keys it receives, and reads which
// pointer buttons are down. ViewScreen stands on the viewer's display: the helper's
// hands (pointer and keyboard through XTest) and eyes (pixels of the root window).
// Xlib stays inside the library: its macros clash with the toolkit's headers. Each
// object is used from the test's thread only.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

using Rgb = std::array<unsigned char, 3>;

// The pattern: kPatternCols x kPatternRows blocks of kBlockW x kBlockH pixels from the
// top-left corner (a 1280x720 screen holds it whole), each block its own colour.
inline constexpr int kPatternCols = 8, kPatternRows = 4;
inline constexpr int kBlockW = 160, kBlockH = 180;
Rgb block_colour(int col, int row);

// Where a viewer shows the shared screen on its own: the picture's top-left corner on the
// viewer's screen, and the scale back to the shared screen (shared size / shown size).
struct ShownScreen {
  int x = 0, y = 0;
  double fx = 1, fy = 1;
  // The viewer-screen point that shows shared point sx,sy.
  std::pair<int, int> view_point(int sx, int sy) const {
    return {x + static_cast<int>(sx / fx), y + static_cast<int>(sy / fy)};
  }
  // The shared point that viewer-screen point vx,vy stands for.
  std::pair<int, int> shared_point(int vx, int vy) const {
    return {static_cast<int>((vx - x) * fx), static_cast<int>((vy - y) * fy)};
  }
};

// Width and height of a display's default screen; throws when it cannot be opened.
std::pair<int, int> display_size(const std::string& display);

class AskScreen {
 public:
  // Opens the display and paints the pattern on its root window; throws when the
  // display cannot be opened.
  explicit AskScreen(const std::string& display);
  ~AskScreen();
  AskScreen(const AskScreen&) = delete;
  AskScreen& operator=(const AskScreen&) = delete;

  // A plain window at x,y that records button presses and keys (see poll).
  void open_window(int x, int y, int w, int h);
  // Adds the events that arrived since the last call to presses and typed.
  void poll();
  // The pointer buttons held down now, as a mask (0 when none).
  unsigned buttons_down();

  std::vector<std::pair<int, int>> presses;  // root positions
  std::string typed;

 private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

class ViewScreen {
 public:
  // Throws when the display cannot be opened. The destructor lets button 1 go, so a
  // failed test leaves no button held.
  explicit ViewScreen(const std::string& display);
  ~ViewScreen();
  ViewScreen(const ViewScreen&) = delete;
  ViewScreen& operator=(const ViewScreen&) = delete;

  void move(int x, int y);
  void button(bool down);  // button 1
  void click(int x, int y);
  // Presses and releases the key of an X keysym (XK_... of <X11/keysym.h>).
  void type(unsigned long keysym);
  // Gives keyboard focus to the top-level window whose title starts with prefix.
  bool focus(const std::string& prefix);
  Rgb pixel(int x, int y);

  // Compares the pattern as a viewer shows it on this screen. Returns one line for each
  // block whose centre is off by more than tolerance in a channel; empty when the whole
  // pattern is there.
  std::vector<std::string> pattern_mismatches(const ShownScreen& shown, int tolerance = 8);

 private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

}  // namespace kvtest
