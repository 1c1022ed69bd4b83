#pragma once
// For test programs that show real wx windows: the toolkit is set up once per process,
// so such a program has its own main, which starts its X servers and then hands over to
// run_wx_tests. The tests run on the main thread inside an active event loop and let
// the GUI work with pump/pump_until while they wait.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "support/x_screens.h"

class wxStaticBitmap;
class wxWindow;

namespace kvtest {

// Handles the pending events and idle work once.
void pump();
// Pumps until pred holds (true) or the limit passes (false).
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Pumps for the whole duration: lets windows settle.
void pump_for(std::chrono::milliseconds duration);

// Waits until a viewer's picture shows a shared screen of shared_w x shared_h scaled
// down to its own screen, lets it settle, and returns where it stands; nullopt after
// the time-out.
std::optional<ShownScreen> wait_for_scaled_picture(wxStaticBitmap* picture, int shared_w, int shared_h);

// Clicks the viewer screen where it shows shared point sx,sy and waits until the ask
// screen's window records the press. Returns nullopt when the press landed there (within
// a pixel, after the round trip through the viewer's scale), else what happened.
std::optional<std::string> click_lands(ViewScreen& view, AskScreen& ask, const ShownScreen& shown, int sx, int sy);

// Gives the viewer the keyboard (its top-level window titled "Kestrelview...", then
// target inside it), types text (letters only) and waits until the ask screen's window
// has received as much; returns what it received.
std::string type_through(ViewScreen& view, AskScreen& ask, wxWindow* target, const std::string& text);

// Sets up wx on display, runs every test inside an event loop, takes wx down again and
// returns the result for main. Call ::testing::InitGoogleTest first.
int run_wx_tests(int argc, char** argv, const std::string& display);

// The main of an end-to-end program: starts a private X server for the shared (ask)
// screen and one for the viewer's screen, then runs the tests with wx on the viewer's.
struct TwoScreens {
  std::string ask_display;
  std::string view_display;
};
int run_two_screen_tests(int argc, char** argv, std::pair<int, int> ask_size, std::pair<int, int> view_size);
// The displays of the running program.
const TwoScreens& two_screens();

}  // namespace kvtest
