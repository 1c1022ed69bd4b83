#pragma once
// Test helper: one wx GUI application per test process, on a private Xvfb server, with
// the per-user data directory moved into a temporary folder. Also pumps the event loop
// and answers modal dialogs from a queue of steps, so that a test can drive code that
// opens one (the steps run inside the dialog's own modal loop).
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class wxDialog;

namespace kvtest {

class GuiApp {
 public:
  GuiApp();
  ~GuiApp();
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  // Handles pending and idle events for about this long.
  void pump(std::chrono::milliseconds duration = std::chrono::milliseconds(200));
  // Pumps until done() or the time-out; returns done().
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next modal dialog that opens is handed to step, inside its modal loop.
  void on_next_modal(std::function<void(wxDialog&)> step);
  std::size_t pending_modal_steps() const;

  const TempDir& home() const { return home_; }
  std::string user_settings_file() const;

 private:
  struct Impl;
  TempDir home_;
  Xvfb xvfb_;
  std::unique_ptr<ScopedDisplay> display_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvtest
