// The XTest backend on a private X server, observed from a second X client: where the
// pointer is, which buttons are down, and which characters a window receives.
// gtest first: Xlib's macros (None, Bool, Status) would otherwise break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

#include <chrono>
#include <thread>

#include "sharing/input.h"
#include "sharing/recording_input.h"
#include "sharing/remote_input.h"
#include "sharing/test_payloads.h"
#include "support/xvfb.h"

namespace kv::sharing {
namespace {

using testing::char_list;
using testing::int_pair;

class Observer {
 public:
  explicit Observer(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~Observer() {
    if (window_ != 0) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  struct Pointer {
    int x, y;
    unsigned mask;
  };
  Pointer pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y, mask};
  }

  bool any_key_down() {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (char k : keys) {
      if (k != 0) return true;
    }
    return false;
  }

  // A focused window that records the characters of the key presses it receives.
  void open_focused_window() {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  // Key presses as "keysym/state" lines, in order, until `count` have arrived or 10 s passed.
  std::vector<std::pair<KeySym, unsigned>> key_presses(std::size_t count) {
    std::vector<std::pair<KeySym, unsigned>> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress) {
        // Toolkits follow map changes through XKB events; plain Xlib does not, so this
        // client fetches the server's current map before translating each key.
        XMappingEvent refresh{};
        refresh.type = MappingNotify;
        refresh.display = display_;
        refresh.request = MappingKeyboard;
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        refresh.first_keycode = min_code;
        refresh.count = max_code - min_code + 1;
        XRefreshKeyboardMapping(&refresh);
        KeySym sym = NoSymbol;
        char text[8];
        XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
        if (sym != XK_Shift_L && sym != XK_Control_L && sym != XK_Alt_L) {
          out.emplace_back(sym, event.xkey.state);
        }
      }
    }
    return out;
  }

  Display* display() const { return display_; }

 private:
  Display* display_;
  Window window_ = 0;
};

TEST(X11InputTest, PointerAndButtonsAreSeenByOtherClients) {
  kvtest::Xvfb xvfb(640, 480);
  auto x11 = make_x11_input(xvfb.display());
  RecordingInput recorder(x11.get());
  RemoteInput remote(recorder);
  Observer observer(xvfb.display());

  remote.mouse_action("MOUSE_EVT_MOUSE_EVENTS", int_pair(100, 200));
  auto p = observer.pointer();
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 200);
  EXPECT_TRUE(p.mask & Button1Mask);
  remote.mouse_action("MOUSE_EVT_MOTION", testing::int_list({150, 250}));
  EXPECT_TRUE(observer.pointer().mask & Button1Mask) << "a drag keeps the button down";
  remote.mouse_action("MOUSE_EVT_LEFT_UP", int_pair(160, 260));
  p = observer.pointer();
  EXPECT_EQ(p.x, 160);
  EXPECT_EQ(p.y, 260);
  EXPECT_FALSE(p.mask & Button1Mask);

  remote.mouse_action("MOUSE_EVT_RIGHT_DOWN", int_pair(5, 6));
  remote.mouse_action("MOUSE_EVT_MIDDLE_DOWN", int_pair(5, 6));
  EXPECT_EQ(observer.pointer().mask & (Button2Mask | Button3Mask), unsigned{Button2Mask | Button3Mask});
  remote.release_all();
  EXPECT_EQ(observer.pointer().mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
  EXPECT_EQ(recorder.calls().back(), "release right");
}

TEST(X11InputTest, TypedCharactersReachAFocusedWindow) {
  kvtest::Xvfb xvfb(640, 480);
  Observer observer(xvfb.display());
  observer.open_focused_window();
  ASSERT_EQ(XKeysymToKeycode(observer.display(), XK_eacute), 0) << "the test needs a map without é";
  auto x11 = make_x11_input(xvfb.display());
  RecordingInput recorder(x11.get());
  RemoteInput remote(recorder);

  remote.char_action(char_list({}, "\xE9", 233));          // é: not on the map
  remote.char_action(char_list({}, "\\u2713", 10003));     // ✓: not on the map
  remote.char_action(char_list({"shift"}, "E", 69));       // E: Shift level of the e key
  remote.char_action(char_list({"ctrl"}, "\x03", 3));      // Ctrl+C
  remote.char_action(char_list({}, "x", 343));              // F4
  auto presses = observer.key_presses(5);
  ASSERT_EQ(presses.size(), 5u);
  EXPECT_EQ(presses[0].first, static_cast<KeySym>(XK_eacute));
  EXPECT_EQ(presses[1].first, static_cast<KeySym>(0x1002713));
  EXPECT_EQ(presses[2].first, static_cast<KeySym>(XK_E));
  EXPECT_EQ(presses[3].first, static_cast<KeySym>(XK_c));
  EXPECT_TRUE(presses[3].second & ControlMask);
  EXPECT_EQ(presses[4].first, static_cast<KeySym>(XK_F4));
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"type U+00E9", "type U+2713", "type 'E'", "key_press ctrl",
                                                      "key_press 'c'", "key_release 'c'", "key_release ctrl",
                                                      "key_press F4", "key_release F4"}));
  EXPECT_FALSE(observer.any_key_down());
  // Once the backend is gone the spare key codes are empty again.
  x11.reset();
  Observer fresh(xvfb.display());
  EXPECT_EQ(XKeysymToKeycode(fresh.display(), XK_eacute), 0);
  EXPECT_EQ(XKeysymToKeycode(fresh.display(), 0x1002713), 0);
}

TEST(X11InputTest, ALostDisplayIsAnInputFailureNotTheEndOfTheProcess) {
  auto xvfb = std::make_unique<kvtest::Xvfb>(64, 48);
  auto x11 = make_x11_input(xvfb->display());
  x11->move_to(1, 1);
  xvfb.reset();
  EXPECT_THROW(x11->move_to(2, 2), std::runtime_error);
  EXPECT_THROW(x11->type_char(U'\u00e9'), std::runtime_error);
}

}  // namespace
}  // namespace kv::sharing
