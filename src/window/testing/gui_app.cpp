/*
 * Starts one wx application per test process on a private Xvfb display, with HOME and
 * XDG_DATA_HOME pointed into a temporary folder, and lets tests pump events and queue handlers for
 * modal dialogs. The environment is set before wxEntryStart so that the toolkit sees it at
 * startup. Impl is a 30 ms timer: on each tick it hands the oldest queued step to the first modal
 * dialog it has not handled yet. The destructor stops that timer, destroys every top-level window
 * and pumps once more before wx is torn down.
 */
#include "window/testing/gui_app.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

namespace kvtest {

namespace {

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

}  // namespace

// Polls for modal dialogs on a timer, which keeps firing inside a dialog's modal loop.
struct GuiApp::Impl : wxTimer {
  // Consumed first in, first out, one step per newly found modal dialog.
  std::deque<std::function<void(wxDialog&)>> steps;
  // Dialogs already given a step, so a dialog that stays modal over several ticks gets only one.
  std::set<wxDialog*> seen;
  void Notify() override {
    // With no step queued, nothing is marked seen, so a dialog that opened before its step was
    // queued is still taken by the next step.
    if (steps.empty()) return;
    for (wxWindow* w : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<wxDialog*>(w);
      if (!dialog || !dialog->IsModal() || seen.count(dialog)) continue;
      seen.insert(dialog);
      // The step leaves the queue before it runs, so pending_modal_steps no longer counts it and
      // any step it queues goes behind the others.
      auto step = std::move(steps.front());
      steps.pop_front();
      step(*dialog);
      // At most one dialog is handled per tick.
      return;
    }
  }
};

GuiApp::GuiApp() : xvfb_(1280, 800, 24) {
  display_ = std::make_unique<ScopedDisplay>(xvfb_.display());
  ::setenv("XDG_DATA_HOME", (home_.path() + "/data").c_str(), 1);
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // A failed wx assertion would open a modal report and hang the test: fail loudly instead.
  wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    std::fprintf(stderr, "wx assertion failed: %s:%d %s: %s %s\n", file.utf8_str().data(), line,
                 func.utf8_str().data(), cond.utf8_str().data(), msg.utf8_str().data());
    std::abort();
  });
  // Installed before wxEntryStart, so that start-up uses TestApp.
  wxApp::SetInstance(new TestApp);
  // Static so that the strings outlive the constructor, since the app may keep argv.
  static char name[] = "window_gui_test";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) throw std::runtime_error("wx could not start");
  impl_ = std::make_unique<Impl>();
  // 30 ms between polls.
  impl_->Start(30);
}

GuiApp::~GuiApp() {
  // Stopped first so that no step runs on windows that are being destroyed.
  impl_->Stop();
  for (wxWindow* w : wxTopLevelWindows) w->Destroy();
  // Destroy only schedules deletion, and these pumps carry it out before cleanup.
  pump(std::chrono::milliseconds(100));
  // The timer is a wx object, so it goes before wxEntryCleanup.
  impl_.reset();
  wxTheApp->OnExit();
  wxEntryCleanup();
}

void GuiApp::pump(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // A local loop is activated so that Pending and Dispatch work without the application's main
  // loop.
  wxEventLoop loop;
  wxEventLoopActivator activate(&loop);
  while (std::chrono::steady_clock::now() < end) {
    wxTheApp->ProcessPendingEvents();
    while (loop.Pending()) loop.Dispatch();
    wxTheApp->ProcessIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool GuiApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < end) pump(std::chrono::milliseconds(20));
  // Evaluated once more, so a condition that became true during the last pump still counts.
  return done();
}

void GuiApp::on_next_modal(std::function<void(wxDialog&)> step) { impl_->steps.push_back(std::move(step)); }

std::size_t GuiApp::pending_modal_steps() const { return impl_->steps.size(); }

// The data part of the path is the XDG_DATA_HOME set in the constructor.
std::string GuiApp::user_settings_file() const { return home_.path() + "/data/kestrelview/settings.ini"; }

}  // namespace kvtest
