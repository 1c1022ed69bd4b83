// Session control through a real relay, on a private X server: the incoming session
// started by the window, an outgoing session joining it from the same window (the viewer
// shows this display), the closing paths and their boxes. Each case is its own process.
#include "window/connection_window.h"

#include "settings/settings.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "window/testing/gui_app.h"
#include "window/testing/log_records.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

struct Box {
  std::string title;
  std::string message;
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : relay({"--latest-version", "0.1"}) { ::setenv("XDG_SESSION_TYPE", "x11", 1); }

  kv::ConnectionWindow* open_window() {
    const std::string path = files.write(
        "settings.ini", "[auth_server]\nhost = " + relay.ws_url() + "\ndownload = " + relay.http_url() +
                            "\n\n[proxy]\nuse_proxy = False\nhost = None\nport = None\n\n"
                            "[local]\ncolor_mode = RGB\ncolors = 32\nformat = BMP\nsafe_mode = True\nauto_adapt = False\n");
    auto s = std::make_shared<kv::Settings>(path);
    s->init();
    auto* w = new kv::ConnectionWindow(nullptr, -1, "Kestrelview", s);
    app.pump();
    return w;
  }
  void click(wxButton* button) {
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->ProcessWindowEvent(e);
  }
  // Records every message box and answers it with OK.
  void answer_boxes(int count) {
    for (int i = 0; i < count; ++i)
      app.on_next_modal([this](wxDialog& d) {
        auto* box = dynamic_cast<wxGenericMessageDialog*>(&d);
        boxes.push_back({d.GetTitle().utf8_string(), box ? box->GetMessage().utf8_string() : ""});
        d.EndModal(wxID_OK);
      });
  }
  std::size_t count_logged(const std::string& text) {
    const auto all = logs.messages(spdlog::level::info);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }

  kvtest::GuiApp app;
  kvtest::TempDir files;
  kvtest::RelayProcess relay;
  kvtest::LogRecords logs;
  std::vector<Box> boxes;
};

TEST_F(SessionTest, IncomingSessionShowsIdAndPasswordAndOutgoingJoinsIt) {
  auto* w = open_window();
  ASSERT_TRUE(w->constructed());
  const std::string id = w->ask_support_id_field->GetValue().utf8_string();
  const std::string pwd = w->ask_support_pwd_field->GetValue().utf8_string();
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(pwd.empty());
  EXPECT_EQ(id[3], ' ');  // grouped by three
  EXPECT_FALSE(w->ask_support_connect_btn->IsEnabled());
  EXPECT_TRUE(w->ask_support_disconnect_btn->IsEnabled());
  EXPECT_EQ(w->status_bar->GetStatusText(), "Waiting for connection ...");
  EXPECT_FALSE(logs.contains(pwd));

  // The helper types the grouped ID as shown, with its blanks.
  w->give_support_id_field->SetValue(wxString::FromUTF8(id));
  w->give_support_pwd_field->SetValue(wxString::FromUTF8(pwd));
  click(w->give_support_connect_btn);
  EXPECT_FALSE(w->give_support_connect_btn->IsEnabled());
  EXPECT_TRUE(w->give_support_disconnect_btn->IsEnabled());
  EXPECT_TRUE(app.pump_until([&] { return count_logged("Remote user is helping you...") == 1; }, 30s));

  // Quit with both sessions running: no box, both closing lines, no thread left.
  wxCommandEvent quit(wxEVT_MENU, wxID_EXIT);
  w->ProcessWindowEvent(quit);
  EXPECT_TRUE(app.pump_until([] { return wxTopLevelWindows.empty(); }, 20s));
  EXPECT_EQ(count_logged("Closing connections"), 1u);
  EXPECT_EQ(count_logged("Connections closed"), 1u);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(count_logged("Remote user is helping you..."), 1u);
}

TEST_F(SessionTest, WrongPasswordGivesErrorThenInfoAndStopsTheOutgoingPanel) {
  auto* w = open_window();
  const std::string id = w->ask_support_id_field->GetValue().utf8_string();
  ASSERT_FALSE(id.empty());
  // A third box is answered too: when the relay also drops the incoming session at that
  // moment, its "Info" box must not be left open and hold the test.
  answer_boxes(3);
  w->give_support_id_field->SetValue(wxString::FromUTF8(id));
  w->give_support_pwd_field->SetValue("not-the-password");
  click(w->give_support_connect_btn);
  ASSERT_TRUE(app.pump_until([&] { return boxes.size() >= 2; }, 30s));
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(boxes[0].message, "Session not found");
  const auto outgoing = std::find_if(boxes.begin() + 1, boxes.end(), [](const auto& b) {
    return b.title == "Info" && b.message == "Connection OUTGOING closed";
  });
  EXPECT_NE(outgoing, boxes.end());
  EXPECT_TRUE(w->give_support_connect_btn->IsEnabled());
  EXPECT_FALSE(w->give_support_disconnect_btn->IsEnabled());
}

TEST_F(SessionTest, IncomingDisconnectEmptiesFieldsAndReconnectGetsANewSession) {
  auto* w = open_window();
  const wxString first = w->ask_support_id_field->GetValue();
  ASSERT_FALSE(first.empty());
  answer_boxes(1);
  click(w->ask_support_disconnect_btn);
  EXPECT_TRUE(w->ask_support_id_field->GetValue().empty());
  EXPECT_TRUE(w->ask_support_pwd_field->GetValue().empty());
  EXPECT_TRUE(w->ask_support_connect_btn->IsEnabled());
  ASSERT_TRUE(app.pump_until([&] { return boxes.size() == 1; }, 20s));
  EXPECT_EQ(boxes[0].message, "Connection INCOMING closed");
  click(w->ask_support_connect_btn);
  EXPECT_FALSE(w->ask_support_id_field->GetValue().empty());
  EXPECT_NE(w->ask_support_id_field->GetValue(), first);
}

// A click on the incoming ID or password puts the text as shown on the clipboard and in
// the status bar; only the ID reaches the log.
TEST_F(SessionTest, ClickingIdOrPasswordCopiesItAndOnlyTheIdIsLogged) {
  auto* w = open_window();
  const std::string id = w->ask_support_id_field->GetValue().utf8_string();
  const std::string pwd = w->ask_support_pwd_field->GetValue().utf8_string();
  ASSERT_EQ(id.size(), 11u);
  ASSERT_FALSE(pwd.empty());
  auto press = [&](wxTextCtrl* field) {
    wxMouseEvent e(wxEVT_LEFT_DOWN);
    e.SetEventObject(field);
    field->ProcessWindowEvent(e);
    app.pump();
  };
  auto clipboard = [] {
    wxTextDataObject data;
    if (!wxTheClipboard->Open()) return std::string("(clipboard not open)");
    wxTheClipboard->GetData(data);
    wxTheClipboard->Close();
    return data.GetText().utf8_string();
  };
  struct Case {
    wxTextCtrl* field;
    std::string text;
    bool logged;
  };
  for (const Case& c : {Case{w->ask_support_id_field, id, true}, Case{w->ask_support_pwd_field, pwd, false}}) {
    SCOPED_TRACE(c.logged ? "ID" : "password");
    press(c.field);
    const std::string status = "Copied " + c.text + " into clipboard";
    EXPECT_TRUE(app.pump_until([&] { return w->status_bar->GetStatusText().utf8_string() == status; }, 5s))
        << w->status_bar->GetStatusText();
    EXPECT_EQ(clipboard(), c.text);
    EXPECT_EQ(count_logged(status), c.logged ? 1u : 0u);
  }
  EXPECT_FALSE(logs.contains(pwd));
}

}  // namespace
