// The two sides end to end over loopback: the ask side's stream server captures one
// private X server, the viewer window runs on a second one, and a direct bridge joins
// them where the tunnels will stand. wx is set up once, on the viewer's display.
#include <gtest/gtest.h>
#include <wx/weakref.h>

#include <chrono>

#include "sharing/client_ask_thread.h"
#include "settings/settings.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "support/wx_test.h"
#include "support/x_screens.h"
#include "viewer/loopback_bridge.h"
#include "viewer/show_capture.h"

namespace kv::viewer {
namespace {

using namespace std::chrono_literals;
using kvtest::joined;
using kvtest::pump_for;
using kvtest::pump_until;
using kvtest::thread_names;

constexpr int kAskW = 1280, kAskH = 720;
constexpr int kViewW = 1024, kViewH = 768;

TEST(LoopbackEndToEnd, ViewClickTypeLagAndClose) {
  const auto threads_before = thread_names();
  kvtest::AskScreen ask_screen(kvtest::two_screens().ask_display);
  kvtest::ViewScreen view_screen(kvtest::two_screens().view_display);

  kvtest::TempDir dir;
  kv::Settings settings(dir.write("settings.ini", kvtest::settings_ini({.safe_mode = false})));
  settings.init();
  ASSERT_FALSE(settings.force_restart);
  settings.safe_mode.set(true);
  settings.backend_capture.set("fullscreen");
  sharing::AskPlatform platform;
  platform.display = kvtest::two_screens().ask_display;
  platform.timing.announce = 50ms;
  platform.timing.frame_pause = 100ms;
  platform.timing.wait_poll = 20ms;
  platform.timing.paused_poll = 20ms;

  auto bridge = std::make_shared<LoopbackBridge>();
  auto ask = std::make_unique<sharing::ClientAskThread>(*bridge, "127.0.0.1", 0, kAskW, kAskH, settings, platform);
  ask->start();
  bridge->connect_ask(ask->port());

  ViewerOptions options;
  options.lag_timeout = 1.5;
  options.close_pause = 0.1;
  wxWeakRef<ShowCapture> viewer = new ShowCapture(bridge, "127.0.0.1", bridge->viewer_port(), &settings, options);
  viewer->Show();
  EXPECT_EQ(viewer->width, kAskW);
  EXPECT_EQ(viewer->height, kAskH);
  EXPECT_TRUE(viewer->safe_mode);

  // The pattern appears, scaled to the viewer's screen.
  const auto shown = kvtest::wait_for_scaled_picture(viewer->bmp, kAskW, kAskH);
  ASSERT_TRUE(shown);
  const wxSize size = viewer->bmp->GetSize();
  EXPECT_LE(size.x, kViewW);
  EXPECT_LE(size.y, kViewH);
  EXPECT_NEAR(static_cast<double>(size.x) / size.y, static_cast<double>(kAskW) / kAskH, 0.01);
  EXPECT_EQ(view_screen.pattern_mismatches(*shown), std::vector<std::string>{});

  // A click in the viewer lands at the corresponding point of the ask screen.
  ask_screen.open_window(400, 300, 300, 200);
  EXPECT_EQ(kvtest::click_lands(view_screen, ask_screen, *shown, 500, 380), std::nullopt);

  // Typed text arrives in the window under the ask side's pointer.
  EXPECT_EQ(kvtest::type_through(view_screen, ask_screen, viewer->scrollWin, "hi"), "hi");

  // Silence past the lag time-out disables forwarding; the next message enables it.
  settings.editing = true;
  ASSERT_TRUE(pump_until([&] { return !viewer->bmp->IsEnabled(); }));
  const auto presses_before = ask_screen.presses.size();
  const auto target = shown->view_point(500, 380);
  view_screen.click(target.first, target.second);
  pump_for(1s);
  settings.editing = false;
  ASSERT_TRUE(pump_until([&] { return viewer->bmp->IsEnabled(); }));
  ask_screen.poll();
  EXPECT_EQ(ask_screen.presses.size(), presses_before) << "a click while disabled was forwarded";

  // Closing the viewer ends its threads and stops the session.
  viewer->Close();
  ASSERT_TRUE(pump_until([&] { return !viewer && bridge->stopped(); }));
  ask->stop();
  ask->join();
  ask.reset();
  bridge.reset();
  EXPECT_TRUE(pump_until([&] { return thread_names().size() <= threads_before.size(); }, 10s))
      << "threads now: " << joined(thread_names()) << "; before: " << joined(threads_before);
}

}  // namespace
}  // namespace kv::viewer

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kvtest::run_two_screen_tests(argc, argv, {kv::viewer::kAskW, kv::viewer::kAskH}, {kv::viewer::kViewW, kv::viewer::kViewH});
}
