/*
 * Checks the two routes of CustomConsoleHandler. With no application object, records go straight
 * to standard output. With a real application on a private X server, records are only posted, so
 * the console stays empty until the GUI thread processes pending events. A post that arrives after
 * its control was deleted is dropped.
 */
#include "common/console_handler.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/textctrl.h>

#include <chrono>
#include <thread>

#include "common/logger.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

TEST(CustomConsoleHandlerTest, WithoutApplicationWritesMessageToStdout) {
  // The standard-output route is only taken while no application object exists, so this check
  // needs a process with none set up yet.
  ASSERT_EQ(wxTheApp, nullptr);
  spdlog::logger log("t", std::make_shared<kv::CustomConsoleHandler>(nullptr));
  testing::internal::CaptureStdout();
  log.info("plain {}", 1);
  // Only one newline is appended to each payload, and newlines inside it pass through unchanged:
  // "plain 1\n" followed by "two\nlines\n".
  log.warn("two\nlines");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain 1\ntwo\nlines\n");
}

// A real application on a private X server: records from any thread reach the console
// only once the GUI thread runs its pending calls, and a destroyed console is skipped.
TEST(CustomConsoleHandlerTest, AppendsThroughTheGuiThreadOnly) {
  kvtest::Xvfb xvfb;
  kvtest::ScopedDisplay display(xvfb.display());
  int argc = 1;
  char arg0[] = "console_test";
  char* argv[] = {arg0, nullptr};
  wxApp::SetInstance(new wxApp());
  ASSERT_TRUE(wxEntryStart(argc, argv));
  ASSERT_TRUE(wxTheApp->CallOnInit());

  auto* frame = new wxFrame(nullptr, wxID_ANY, "t");
  auto* console = new wxTextCtrl(frame, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE | wxTE_RICH2);
  auto sink = std::make_shared<kv::CustomConsoleHandler>(console);
  kv::logger().sinks().push_back(sink);

  std::thread worker([] {
    for (int i = 0; i < 20; ++i) KV_LOG_INFO("line {}", i);
    KV_LOG_WARNING("multi\nline");
  });
  worker.join();
  // The worker has finished logging, but its appends are still queued as pending calls that
  // nothing has run yet.
  EXPECT_EQ(console->GetValue(), "") << "nothing is appended outside the GUI thread's event handling";

  // Pending events are pumped until the last record shows up, with a 20-second limit so a lost
  // post fails the check instead of hanging.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !console->GetValue().EndsWith("multi\nline\n") && std::chrono::steady_clock::now() < until;) {
    wxTheApp->ProcessPendingEvents();
    std::this_thread::sleep_for(1ms);
  }
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "multi\nline\n";
  EXPECT_EQ(console->GetValue().utf8_string(), expected);

  // This record is posted while the control is alive, and the control is deleted before the call
  // runs, so the weak reference is empty when it does.
  KV_LOG_INFO("after the console is gone");
  delete console;
  wxTheApp->ProcessPendingEvents();  // must not touch the deleted control

  // The sink is removed before the frame goes, so later logging cannot post to it.
  kv::logger().sinks().pop_back();
  frame->Destroy();
  wxTheApp->ProcessPendingEvents();
  wxEntryCleanup();
}

}  // namespace
