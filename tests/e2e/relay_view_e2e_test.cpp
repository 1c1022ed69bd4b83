// Both sides end to end through the real relay program: the ask side's supervisor and
// stream server capture one private X server, the viewer window runs on a second one,
// and the two tunnels meet in a kestrelview-relay started on a free port. Then the relay
// is killed mid-session, with a button held down through the viewer: the ask side ends
// and lets the button go. wx is set up once,
// on the viewer's display.
#include <gtest/gtest.h>
#include <wx/weakref.h>

#include <chrono>

#include "settings/settings.h"
#include "sharing/client_ask_thread.h"
#include "support/relay_process.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "support/wx_test.h"
#include "support/x_screens.h"
#include "tunnel/ask_tunnel_view.h"
#include "tunnel/give_session_view.h"
#include "tunnel/processes.h"
#include "viewer/show_capture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using kvtest::joined;
using kvtest::pump_for;
using kvtest::pump_until;
using kvtest::thread_names;

constexpr int kAskW = 1280, kAskH = 720;
constexpr int kViewW = 1024, kViewH = 768;

TEST(RelayEndToEnd, ViewClickTypeThenTheRelayStops) {
  const auto threads_before = thread_names();
  kvtest::AskScreen ask_screen(kvtest::two_screens().ask_display);
  kvtest::ViewScreen view_screen(kvtest::two_screens().view_display);

  kvtest::RelayProcess relay;

  kvtest::TempDir dir;
  kv::Settings settings(dir.write("settings.ini", kvtest::settings_ini({.relay_url = relay.ws_url()})));
  settings.init();
  ASSERT_FALSE(settings.force_restart);
  settings.backend_capture.set("fullscreen");

  // The person asking for help: a session on the relay and the stream server behind it.
  auto ask = std::make_shared<tunnel::Ask>(settings);
  ASSERT_TRUE(ask->running) << ask->error.get().value_or("");
  ask->start();
  auto ask_view = std::make_unique<tunnel::AskTunnelView>(ask);
  sharing::AskPlatform platform;
  platform.display = kvtest::two_screens().ask_display;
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
  const auto shown = kvtest::wait_for_scaled_picture(viewer->bmp, kAskW, kAskH);
  ASSERT_TRUE(shown);
  EXPECT_EQ(view_screen.pattern_mismatches(*shown), std::vector<std::string>{});

  // A click in the viewer lands at the corresponding point of the ask screen.
  ask_screen.open_window(400, 300, 300, 200);
  EXPECT_EQ(kvtest::click_lands(view_screen, ask_screen, *shown, 500, 380), std::nullopt);

  // Typed text arrives in the window under the ask side's pointer.
  EXPECT_EQ(kvtest::type_through(view_screen, ask_screen, viewer->scrollWin, "hi"), "hi");

  // The helper holds the button down (a drag), then the relay goes away mid-session.
  const auto target = shown->view_point(500, 380);
  view_screen.move(target.first + 20, target.second + 10);
  view_screen.button(true);
  pump_for(100ms);
  view_screen.move(target.first + 40, target.second + 20);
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
  return kvtest::run_two_screen_tests(argc, argv, {kv::kAskW, kv::kAskH}, {kv::kViewW, kv::kViewH});
}
