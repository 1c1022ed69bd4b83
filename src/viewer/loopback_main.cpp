// kestrelview-loopback: a developer's command that shares one X display and views it in
// a viewer window on the current display, through a direct loopback bridge instead of
// the relay. Usage: kestrelview-loopback ASK_DISPLAY [--safe-mode] [--color-mode L|P|RGB]
#include <wx/app.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "common/logger.h"
#include "sharing/client_ask_thread.h"
#include "settings/settings.h"
#include "support/x_screens.h"
#include "viewer/loopback_bridge.h"
#include "viewer/show_capture.h"

namespace {

struct Options {
  std::string ask_display;
  bool safe_mode = false;
  std::string color_mode = "RGB";
};
Options g_options;

class LoopbackApp : public wxApp {
 public:
  bool OnInit() override {
    // The shipped configuration, with the choices of the command line on top.
    settings_ = std::make_unique<kv::Settings>(std::nullopt);
    settings_->init();
    settings_->colors.set(32);
    settings_->color_mode.set(g_options.color_mode);
    settings_->format.set("BMP");
    settings_->safe_mode.set(g_options.safe_mode);
    settings_->auto_adapt.set(false);
    settings_->backend_capture.set("fullscreen");
    kv::sharing::AskPlatform platform;
    platform.display = g_options.ask_display;
    try {
      const auto [width, height] = kvtest::display_size(g_options.ask_display);
      bridge_ = std::make_shared<kv::viewer::LoopbackBridge>();
      ask_ = std::make_unique<kv::sharing::ClientAskThread>(*bridge_, "127.0.0.1", 0, width, height, *settings_, platform);
      ask_->start();
      bridge_->connect_ask(ask_->port());
      auto* viewer = new kv::viewer::ShowCapture(bridge_, "127.0.0.1", bridge_->viewer_port(), settings_.get());
      viewer->Show();
    } catch (const std::exception& e) {
      KV_LOG_ERROR("{}", e.what());
      return false;
    }
    return true;
  }

  int OnExit() override {
    if (ask_) {
      ask_->stop();
      ask_->join();
    }
    return wxApp::OnExit();
  }

 private:
  std::unique_ptr<kv::Settings> settings_;
  std::shared_ptr<kv::viewer::LoopbackBridge> bridge_;
  std::unique_ptr<kv::sharing::ClientAskThread> ask_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Share one X display and view it here, without a relay"};
  cli.add_option("ask_display", g_options.ask_display, "the display to share, e.g. :5")->required();
  cli.add_flag("--safe-mode", g_options.safe_mode, "acknowledge frames as in safe mode");
  cli.add_option("--color-mode", g_options.color_mode, "L, P or RGB")->check(CLI::IsMember({"L", "P", "RGB"}));
  CLI11_PARSE(cli, argc, argv);
  kv::logging_setup(false);
  wxApp::SetInstance(new LoopbackApp);
  return wxEntry(argc, argv);
}
