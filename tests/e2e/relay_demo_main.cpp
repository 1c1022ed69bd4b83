// kestrelview-relay-demo: a developer's command that shares one X display and views it
// in a viewer window on the current display, the two sides joined through a relay (a
// running kestrelview-relay at the given URL), exactly as two machines would be.
// Usage: kestrelview-relay-demo ASK_DISPLAY RELAY_URL
#include <wx/app.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "common/logger.h"
#include "settings/settings.h"
#include "sharing/client_ask_thread.h"
#include "support/x_screens.h"
#include "tunnel/ask_tunnel_view.h"
#include "tunnel/give_session_view.h"
#include "tunnel/processes.h"
#include "viewer/show_capture.h"

namespace {

// Global so that OnInit, which takes no arguments, can read what main parsed.
struct Options {
  std::string ask_display;
  std::string relay_url;
};
Options g_options;

class RelayDemoApp : public wxApp {
 public:
  bool OnInit() override {
    // Settings come from std::nullopt and init(), then two values are overridden in memory: the
    // relay URL as auth_server_host, and fullscreen capture.
    settings_ = std::make_unique<kv::Settings>(std::nullopt);
    settings_->init();
    settings_->auth_server_host.set(g_options.relay_url);
    settings_->backend_capture.set("fullscreen");
    kv::sharing::AskPlatform platform;
    platform.display = g_options.ask_display;
    try {
      // The shared display's size sets the streamer's frame size. Any exception thrown from here
      // on is logged, and OnInit returns false.
      const auto [width, height] = kvtest::display_size(g_options.ask_display);
      ask_ = std::make_shared<kv::tunnel::Ask>(*settings_);
      // A failed start shows in running and error rather than as an exception. Returning false
      // from OnInit makes wx exit.
      if (!ask_->running) {
        KV_LOG_ERROR("{}", ask_->error.get().value_or(""));
        return false;
      }
      // Order matters: the ask side starts and the streamer connects to its local port before the
      // session is read. value() on an empty session throws std::bad_optional_access, which the
      // catch below handles.
      ask_->start();
      ask_view_ = std::make_unique<kv::tunnel::AskTunnelView>(ask_);
      streamer_ = std::make_unique<kv::sharing::ClientAskThread>(*ask_view_, "127.0.0.1", ask_->local_port, width,
                                                                 height, *settings_, platform);
      streamer_->start();
      const auto session = ask_->tunnel->session.get().value();
      KV_LOG_INFO("Session {} on the relay; joining it as the helper", session.id);

      // The helper side joins that same session with its ID and password, as a second machine
      // would.
      give_ = std::make_shared<kv::tunnel::Give>(*settings_, session.id, session.pwd);
      if (!give_->running) {
        KV_LOG_ERROR("{}", give_->error.get().value_or(""));
        return false;
      }
      give_->start();
      // The viewer connects to the Give tunnel's local port and is not kept in a member.
      auto* viewer = new kv::viewer::ShowCapture(std::make_shared<kv::tunnel::GiveSessionView>(give_), "127.0.0.1",
                                                 give_->local_port, settings_.get());
      viewer->Show();
    } catch (const std::exception& e) {
      KV_LOG_ERROR("{}", e.what());
      return false;
    }
    return true;
  }

  // Tears down in reverse order of starting: the streamer is stopped and joined, then give, then
  // ask. Each member is checked because OnInit may have failed before creating it.
  int OnExit() override {
    if (streamer_) {
      streamer_->stop();
      streamer_->join();
    }
    if (give_) give_->stop();
    if (ask_) ask_->stop();
    return wxApp::OnExit();
  }

 private:
  std::unique_ptr<kv::Settings> settings_;
  std::shared_ptr<kv::tunnel::Ask> ask_;
  std::unique_ptr<kv::tunnel::AskTunnelView> ask_view_;
  std::unique_ptr<kv::sharing::ClientAskThread> streamer_;
  std::shared_ptr<kv::tunnel::Give> give_;
};

}  // namespace

// Both arguments are required. CLI11_PARSE returns from main on a parse error or --help, before
// logging or wx is set up.
int main(int argc, char** argv) {
  CLI::App cli{"Share one X display and view it here, through a relay"};
  cli.add_option("ask_display", g_options.ask_display, "the display to share, e.g. :5")->required();
  cli.add_option("relay_url", g_options.relay_url, "the relay, e.g. ws://127.0.0.1:8765/")->required();
  CLI11_PARSE(cli, argc, argv);
  kv::logging_setup(false);
  wxApp::SetInstance(new RelayDemoApp);
  return wxEntry(argc, argv);
}
