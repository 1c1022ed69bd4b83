// Both sides end to end through the real relay program: the ask side's supervisor and
// stream server capture one private X server, the viewer window runs on a second one,
// and the two tunnels meet in a kestrelview-relay started on a free port. Then the relay
// is killed mid-session, with a button held down through the viewer: the ask side ends
// and lets the button go. wx is set up once,
// on the viewer's display.
#include <dirent.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/weakref.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "settings/settings.h"
#include "sharing/client_ask_thread.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "tunnel/ask_tunnel_view.h"
#include "tunnel/give_session_view.h"
#include "tunnel/processes.h"
#include "viewer/show_capture.h"

// Xlib last: its macros (None, True, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr int kAskW = 1280, kAskH = 720;
constexpr int kViewW = 1024, kViewH = 768;
constexpr int kCols = 8, kRows = 4;  // blocks of 160 x 180 on the ask screen

kvtest::Xvfb* g_ask = nullptr;
kvtest::Xvfb* g_view = nullptr;

std::array<unsigned char, 3> block_colour(int col, int row) {
  return {static_cast<unsigned char>(30 + col * 30), static_cast<unsigned char>(row * 70),
          static_cast<unsigned char>(230 - col * 25)};
}

void pump() {
  wxTheApp->ProcessPendingEvents();
  wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
  wxTheApp->ProcessIdle();
}

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Names of this process's threads, leaving out the worker threads GLib starts for the
// toolkit on first need (they live as long as the process).
std::vector<std::string> thread_names() {
  const std::string glib[] = {"gmain", "gdbus", "pool-spawner", "dconf worker"};
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = kvtest::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (std::find(std::begin(glib), std::end(glib), comm) == std::end(glib) && comm.rfind("pool-", 0) != 0)
        names.push_back(comm);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& n : v) s += n + " ";
  return s;
}

// Another X client on the ask display: paints the block pattern on the root window,
// opens a test window that records the clicks and keys it receives, and reads which
// pointer buttons are down.
class AskScreen {
 public:
  AskScreen() : dpy_(XOpenDisplay(g_ask->display().c_str())) {
    Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetSubwindowMode(dpy_, gc, IncludeInferiors);
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) {
        auto rgb = block_colour(c, r);
        XSetForeground(dpy_, gc, (static_cast<unsigned long>(rgb[0]) << 16) | (rgb[1] << 8) | rgb[2]);
        XFillRectangle(dpy_, root, gc, c * 160, r * 180, 160, 180);
      }
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  ~AskScreen() { XCloseDisplay(dpy_); }

  void open_window(int x, int y, int w, int h) {
    Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, 0, 0xffffff);
    XSelectInput(dpy_, win, ButtonPressMask | KeyPressMask);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
  }

  void poll() {
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ButtonPress) presses.emplace_back(e.xbutton.x_root, e.xbutton.y_root);
      if (e.type == KeyPress) {
        char buf[8];
        int n = XLookupString(&e.xkey, buf, sizeof buf, nullptr, nullptr);
        typed.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  unsigned buttons_down() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

  std::vector<std::pair<int, int>> presses;
  std::string typed;

 private:
  Display* dpy_;
};

// The helper's hands on the viewer display: real pointer and keyboard through XTest,
// and a capture of what the display shows.
class ViewScreen {
 public:
  ViewScreen() : dpy_(XOpenDisplay(g_view->display().c_str())) {}
  ~ViewScreen() {
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XCloseDisplay(dpy_);
  }

  void move(int x, int y) { XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime); }
  void button(bool down) {
    XTestFakeButtonEvent(dpy_, 1, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  void click(int x, int y) {
    move(x, y);
    button(true);
    button(false);
  }
  void type(KeySym sym) {
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
  }
  // Gives X keyboard focus to the top-level window whose title starts with prefix.
  bool focus(const std::string& prefix) {
    Window root = DefaultRootWindow(dpy_), parent, *children = nullptr;
    unsigned n = 0;
    bool found = false;
    XQueryTree(dpy_, root, &root, &parent, &children, &n);
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) && name) {
        if (std::string(name).rfind(prefix, 0) == 0) {
          XSetInputFocus(dpy_, children[i], RevertToParent, CurrentTime);
          found = true;
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
    XSync(dpy_, False);
    return found;
  }
  std::array<unsigned char, 3> pixel(int x, int y) {
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)};
  }

 private:
  Display* dpy_;
};

TEST(RelayEndToEnd, ViewClickTypeThenTheRelayStops) {
  const auto threads_before = thread_names();
  AskScreen ask_screen;
  ViewScreen view_screen;

  kvtest::RelayProcess relay;

  kvtest::TempDir dir;
  kv::Settings settings(dir.write("settings.ini", "[auth_server]\nhost = " + relay.ws_url() + "\n" +
                                                      R"INI(download = http://127.0.0.1:8765

[proxy]
use_proxy = False
host = None
port = None

[local]
color_mode = RGB
colors = 32
format = BMP
safe_mode = True
auto_adapt = False
)INI"));
  settings.init();
  ASSERT_FALSE(settings.force_restart);
  settings.backend_capture.set("fullscreen");

  // The person asking for help: a session on the relay and the stream server behind it.
  auto ask = std::make_shared<tunnel::Ask>(settings);
  ASSERT_TRUE(ask->running) << ask->error.get().value_or("");
  ask->start();
  auto ask_view = std::make_unique<tunnel::AskTunnelView>(ask);
  sharing::AskPlatform platform;
  platform.display = g_ask->display();
  platform.timing.announce = 50ms;
  platform.timing.frame_pause = 100ms;
  platform.timing.wait_poll = 20ms;
  platform.timing.paused_poll = 20ms;
  auto streamer = std::make_unique<sharing::ClientAskThread>(*ask_view, "127.0.0.1", ask->local_port, kAskW, kAskH,
                                                             settings, platform);
  streamer->start();
  const auto session = ask->tunnel->session.get().value();

  // The helper joins with the session's ID and password and opens the viewer.
  auto give = std::make_shared<tunnel::Give>(settings, session.id, session.pwd);
  ASSERT_TRUE(give->running) << give->error.get().value_or("");
  give->start();
  viewer::ViewerOptions options;
  options.close_pause = 0.1;
  wxWeakRef<viewer::ShowCapture> viewer = new viewer::ShowCapture(
      std::make_shared<tunnel::GiveSessionView>(give), "127.0.0.1", give->local_port, &settings, options);
  viewer->Show();
  EXPECT_EQ(viewer->width, kAskW);
  EXPECT_EQ(viewer->height, kAskH);
  EXPECT_TRUE(pump_until([&] { return ask->client_logged.load(); }));

  // The ask side's pattern appears in the viewer, scaled to the viewer's screen.
  ASSERT_TRUE(pump_until([&] { return viewer->bmp->GetSize() != wxSize(kAskW, kAskH) && viewer->bmp->GetBitmap().IsOk(); }));
  pump_until([] { return false; }, 300ms);
  const wxSize shown = viewer->bmp->GetSize();
  const wxPoint origin = viewer->bmp->GetScreenPosition();
  const double fx = static_cast<double>(kAskW) / shown.x, fy = static_cast<double>(kAskH) / shown.y;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      auto got = view_screen.pixel(origin.x + static_cast<int>((c * 160 + 80) / fx),
                                   origin.y + static_cast<int>((r * 180 + 90) / fy));
      auto want = block_colour(c, r);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 8) << "block " << c << "," << r << " channel " << k;
    }

  // A click in the viewer lands at the corresponding point of the ask screen.
  ask_screen.open_window(400, 300, 300, 200);
  const int vx = static_cast<int>(500 / fx), vy = static_cast<int>(380 / fy);
  view_screen.click(origin.x + vx, origin.y + vy);
  ASSERT_TRUE(pump_until([&] {
    ask_screen.poll();
    return !ask_screen.presses.empty();
  }));
  EXPECT_NEAR(ask_screen.presses[0].first, static_cast<int>(vx * fx), 1);
  EXPECT_NEAR(ask_screen.presses[0].second, static_cast<int>(vy * fy), 1);

  // Typed text arrives in the window under the ask side's pointer.
  ASSERT_TRUE(view_screen.focus("Kestrelview"));
  viewer->scrollWin->SetFocus();
  pump_until([] { return false; }, 200ms);
  view_screen.type(XK_h);
  view_screen.type(XK_i);
  EXPECT_TRUE(pump_until([&] {
    ask_screen.poll();
    return ask_screen.typed == "hi";
  })) << "typed: " << ask_screen.typed;

  // The helper holds the button down (a drag), then the relay goes away mid-session.
  view_screen.move(origin.x + vx + 20, origin.y + vy + 10);
  view_screen.button(true);
  pump_until([] { return false; }, 100ms);
  view_screen.move(origin.x + vx + 40, origin.y + vy + 20);
  EXPECT_TRUE(pump_until([&] { return ask_screen.buttons_down() != 0; }, 10s)) << "the press never arrived";
  relay.kill();

  // The ask side ends within a few seconds, and the replay lets go of the button.
  EXPECT_TRUE(pump_until([&] { return !ask->running; }, 5s));
  EXPECT_TRUE(ask->error.get().has_value());
  view_screen.button(false);
  // The owner of the ask session drops the stream server once the supervisor has ended.
  streamer->stop();
  streamer->join();
  EXPECT_EQ(ask_screen.buttons_down(), 0u) << "a button is still held down";

  // The give tunnel notices the lost relay on its own (the session watcher closes the
  // session on exactly this); then the helper closes the viewer and the give side ends.
  EXPECT_TRUE(pump_until([&] { return !give->tunnel->running; }, 5s)) << "the give tunnel is still running";
  if (viewer) viewer->Close();
  EXPECT_TRUE(pump_until([&] { return !viewer; }, 10s)) << "the viewer window is still open";
  EXPECT_TRUE(pump_until([&] { return !give->running; }, 10s));

  streamer.reset();
  ask_view.reset();
  give.reset();
  ask.reset();
  EXPECT_TRUE(pump_until([&] { return thread_names().size() <= threads_before.size(); }, 10s))
      << "threads now: " << joined(thread_names()) << "; before: " << joined(threads_before);
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kvtest::Xvfb ask(kv::kAskW, kv::kAskH);
  kvtest::Xvfb view(kv::kViewW, kv::kViewH);
  kv::g_ask = &ask;
  kv::g_view = &view;
  kvtest::ScopedDisplay display(view.display());
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) return 1;
  wxTheApp->CallOnInit();
  int rc;
  {
    wxEventLoop loop;
    wxEventLoopActivator active(&loop);
    rc = RUN_ALL_TESTS();
  }
  wxEntryCleanup();
  return rc;
}
