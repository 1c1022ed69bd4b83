/*
 * Drives a real wx GUI from tests on the main thread. pump handles pending events, yielded events
 * and idle work once, and pump_until and pump_for repeat it with 5 ms sleeps. The screen helpers
 * build on that, comparing what the ask screen records with the viewer's scale.
 * run_two_screen_tests starts two Xvfb servers, stores their displays for two_screens(), and hands
 * over to run_wx_tests, which sets wx up on the viewer display and runs all tests inside one
 * active event loop.
 */
#include "support/wx_test.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/statbmp.h>

#include <cstdlib>
#include <thread>

#include "support/xvfb.h"

namespace kvtest {

void pump() {
  wxTheApp->ProcessPendingEvents();
  // GetActive() returns a loop only while run_wx_tests' activator is in scope, so pump belongs
  // inside the tests.
  wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
  wxTheApp->ProcessIdle();
}

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // pred is checked first, so one that already holds returns true without pumping.
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

std::optional<ShownScreen> wait_for_scaled_picture(wxStaticBitmap* picture, int shared_w, int shared_h) {
  // The picture counts as scaled once its size differs from the shared size and it holds a bitmap.
  // The factors are shared size over shown size, e.g. 1280 shared on a 1024-wide picture gives
  // 1.25.
  if (!pump_until([&] { return picture->GetSize() != wxSize(shared_w, shared_h) && picture->GetBitmap().IsOk(); }))
    return std::nullopt;
  // A further 300 ms of pumping lets layout settle before the position and size are read.
  pump_for(std::chrono::milliseconds(300));
  const wxSize size = picture->GetSize();
  const wxPoint origin = picture->GetScreenPosition();
  return ShownScreen{origin.x, origin.y, static_cast<double>(shared_w) / size.x, static_cast<double>(shared_h) / size.y};
}

std::optional<std::string> click_lands(ViewScreen& view, AskScreen& ask, const ShownScreen& shown, int sx, int sy) {
  const std::size_t before = ask.presses.size();
  const auto [vx, vy] = shown.view_point(sx, sy);
  view.click(vx, vy);
  if (!pump_until([&] {
        ask.poll();
        return ask.presses.size() > before;
      }))
    return "no press arrived";
  const auto [px, py] = ask.presses[before];
  const auto [ex, ey] = shown.shared_point(vx, vy);
  // One pixel of tolerance on each axis absorbs rounding through the scale in both directions.
  if (std::abs(px - ex) > 1 || std::abs(py - ey) > 1)
    return "pressed at " + std::to_string(px) + "," + std::to_string(py) + " instead of " + std::to_string(ex) + "," +
           std::to_string(ey);
  return std::nullopt;
}

std::string type_through(ViewScreen& view, AskScreen& ask, wxWindow* target, const std::string& text) {
  // Returns empty when the viewer's top-level window cannot be focused.
  if (!view.focus("Kestrelview")) return {};
  target->SetFocus();
  pump_for(std::chrono::milliseconds(200));
  const std::size_t before = ask.typed.size();
  // Latin-1 letters and digits have keysyms equal to their codes.
  for (char c : text) view.type(static_cast<unsigned char>(c));
  // The wait's result is ignored, so after a time-out the caller gets whatever arrived, possibly
  // shorter than text.
  pump_until([&] {
    ask.poll();
    return ask.typed.size() >= before + text.size();
  });
  return ask.typed.substr(before);
}

int run_wx_tests(int argc, char** argv, const std::string& display) {
  ScopedDisplay scoped(display);
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) return 1;
  wxTheApp->CallOnInit();
  // The loop and its activator are scoped so both are gone before wxEntryCleanup.
  int rc;
  {
    wxEventLoop loop;
    wxEventLoopActivator active(&loop);
    rc = RUN_ALL_TESTS();
  }
  wxEntryCleanup();
  return rc;
}

namespace {
TwoScreens g_two_screens;
}  // namespace

int run_two_screen_tests(int argc, char** argv, std::pair<int, int> ask_size, std::pair<int, int> view_size) {
  // Both Xvfb objects live until the tests return, so both servers stay up for the whole run.
  Xvfb ask(ask_size.first, ask_size.second);
  Xvfb view(view_size.first, view_size.second);
  g_two_screens = {ask.display(), view.display()};
  return run_wx_tests(argc, argv, view.display());
}

const TwoScreens& two_screens() { return g_two_screens; }

}  // namespace kvtest
