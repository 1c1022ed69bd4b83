// The main window and the settings dialog on a private X server. Each test case runs in
// its own process (one wx application per process). The incoming session is kept out of
// these tests by running as a Wayland session (no screen capture); sessions through a
// relay are covered by the session tests.
#include "window/connection_window.h"

#include "settings/settings.h"
#include "support/temp_dir.h"
#include "window/settings_window.h"
#include "window/testing/gui_app.h"
#include "window/testing/http_server.h"
#include "window/testing/log_records.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

// Every test passes the same loopback download address on port 9; the construction-time update
// check fails there, which is where the warnings in the first test come from.
std::string settings_text(const std::string& download) {
  return "[auth_server]\nhost = ws://127.0.0.1:9/\ndownload = " + download +
         "\n\n[proxy]\nuse_proxy = False\nhost = None\nport = None\n\n"
         "[local]\ncolor_mode = P\ncolors = 8\nformat = PNG\nsafe_mode = False\nauto_adapt = True\n";
}

class WindowTest : public ::testing::Test {
 protected:
  // Each test runs as a Wayland session, so the window finds no capture backend and the incoming
  // side stays disabled; the value overwrites any inherited one, and the destructor removes it
  // again.
  WindowTest() { ::setenv("XDG_SESSION_TYPE", "wayland", 1); }
  ~WindowTest() override { ::unsetenv("XDG_SESSION_TYPE"); }

  // Writes the text into the test's temporary directory and parses it with init; an unreadable
  // local section makes init set force_restart, which the forced-dialog tests rely on.
  std::shared_ptr<kv::Settings> load(const std::string& text) {
    const std::string path = files.write("settings.ini", text);
    auto s = std::make_shared<kv::Settings>(path);
    s->init();
    return s;
  }
  // The test never deletes the frame. The pump lets queued posts run, such as the "Idle" status,
  // which set_status only posts.
  kv::ConnectionWindow* open_window(std::shared_ptr<kv::Settings> s) {
    auto* w = new kv::ConnectionWindow(nullptr, -1, "Kestrelview", std::move(s));
    app.pump();
    return w;
  }
  // Processes the event directly on the button, so the bound handler runs synchronously and its
  // effects can be checked right after the call returns.
  void click(wxButton* button) {
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->ProcessWindowEvent(e);
  }
  // Sets the control value and the event integer, so a handler that reads either one sees the new
  // state.
  void toggle(wxCheckBox* box, bool value) {
    box->SetValue(value);
    wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
    e.SetEventObject(box);
    e.SetInt(value);
    box->ProcessWindowEvent(e);
  }

  kvtest::GuiApp app;
  kvtest::TempDir files;
  kvtest::LogRecords logs;
};

TEST_F(WindowTest, FreshWindowShowsIdleStateAndHiddenConsole) {
  auto* w = open_window(load(settings_text("http://127.0.0.1:9")));
  ASSERT_TRUE(w->constructed());
  EXPECT_TRUE(w->IsShown());
  EXPECT_EQ(w->GetTitle(), "Kestrelview");
  EXPECT_EQ(w->status_bar->GetStatusText(), "Idle");
  // The window has neither a resize border nor a maximize box, so its size comes only from resize.
  EXPECT_FALSE(w->GetWindowStyleFlag() & wxRESIZE_BORDER);
  EXPECT_FALSE(w->GetWindowStyleFlag() & wxMAXIMIZE_BOX);
  // No capture on this session type: the incoming panel says so and stays that way.
  EXPECT_EQ(w->ask_support_connect_btn->GetLabel(), "Your system is unsupported");
  EXPECT_FALSE(w->ask_support_connect_btn->IsEnabled());
  EXPECT_FALSE(w->ask_support_disconnect_btn->IsShown());
  EXPECT_TRUE(w->give_support_connect_btn->IsEnabled());
  EXPECT_FALSE(w->give_support_disconnect_btn->IsEnabled());
  EXPECT_FALSE(w->show_errors->GetValue());
  EXPECT_FALSE(w->logs_field->IsShown());
  EXPECT_FALSE(w->debug_mode_checkbox->IsShown());
  EXPECT_TRUE(w->give_support_pwd_field->GetWindowStyleFlag() & wxTE_PASSWORD);
  // The screen size is measured during construction and later passed to the stream server.
  EXPECT_GT(w->screen_width, 0);
  // Menus with their accelerators.
  wxMenuBar* bar = w->GetMenuBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->GetMenuCount(), 2u);
  EXPECT_EQ(bar->FindItem(wxID_PREFERENCES)->GetItemLabel(), "&Settings\tCtrl+P");
  EXPECT_EQ(bar->FindItem(wxID_EXIT)->GetItemLabel(), "&Quit\tCtrl+Q");
  EXPECT_TRUE(bar->FindItem(wxID_ABOUT)->GetBitmap().IsOk());
  // The update check ran during construction and failed on the closed port.
  const auto warnings = logs.messages(spdlog::level::warn);
  // Exactly two warnings are expected; only the second is pinned down, as the failed update
  // lookup.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "Unable to find latest version");
  EXPECT_EQ(logs.messages(spdlog::level::info).back(), "Idle");
}

TEST_F(WindowTest, AskKeyFieldIsGroupedByThree) {
  auto* w = open_window(load(settings_text("http://127.0.0.1:9")));
  // Digits are grouped in threes from the left, with any remainder at the end: "1234567" shows as
  // "123 456 7". Empty input and inputs of up to three digits are shown unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"123456789", "123 456 789"}, {"1234567", "123 456 7"}, {"", ""}, {"12", "12"}, {"123", "123"}};
  for (const auto& [in, shown] : cases) {
    w->set_ask_key_field(in);
    EXPECT_EQ(w->ask_support_id_field->GetValue(), shown) << in;
  }
  w->set_ask_password_field("s3cr3t");
  w->set_empty_fields();
  EXPECT_TRUE(w->ask_support_id_field->GetValue().empty());
  EXPECT_TRUE(w->ask_support_pwd_field->GetValue().empty());
}

TEST_F(WindowTest, StatusesSetInOneHandlerShowAfterItReturns) {
  auto* w = open_window(load(settings_text("http://127.0.0.1:9")));
  bool ran = false;
  wxString during;
  // The three calls run inside one queued handler, so their posts wait behind it; the status bar
  // still reads "Idle" when it is sampled, and shows "third" only after the handler returns.
  wxTheApp->CallAfter([&] {
    w->set_status("first");
    w->set_status("second");
    w->set_status("third");
    during = w->status_bar->GetStatusText();
    ran = true;
  });
  ASSERT_TRUE(app.pump_until([&] { return ran && w->status_bar->GetStatusText() == "third"; }));
  EXPECT_EQ(during, "Idle");
  auto infos = logs.messages(spdlog::level::info);
  ASSERT_GE(infos.size(), 3u);
  // All three messages reach the info log, in call order.
  EXPECT_EQ(std::vector<std::string>(infos.end() - 3, infos.end()),
            (std::vector<std::string>{"first", "second", "third"}));
  // From another thread too.
  std::thread([w] { w->set_status("from a thread"); }).join();
  EXPECT_TRUE(app.pump_until([&] { return w->status_bar->GetStatusText() == "from a thread"; }));
}

TEST_F(WindowTest, ConsoleToggleGrowsAndShrinksTheWindow) {
  auto* w = open_window(load(settings_text("http://127.0.0.1:9")));
  const wxSize before = w->GetSize();
  toggle(w->show_errors, true);
  app.pump();
  EXPECT_TRUE(w->logs_field->IsShown());
  EXPECT_TRUE(w->debug_mode_checkbox->IsShown());
  // The console needs at least 200 pixels of height, and its minimum width matches the main
  // sizer's.
  EXPECT_GE(w->logs_field->GetSize().GetHeight(), 200);
  EXPECT_EQ(w->logs_field->GetMinSize().GetWidth(), w->main_box->GetMinSize().GetWidth());
  // Using "greater than" with 200 - 1 means the window grew by at least the console's 200 pixels.
  EXPECT_GT(w->GetSize().GetHeight(), before.GetHeight() + 200 - 1);
  EXPECT_GT(w->debug_mode_checkbox->GetPosition().y, w->logs_field->GetPosition().y);
  // Log lines reach the console, the last one kept in view.
  KV_LOG_INFO("a line for the console");
  EXPECT_TRUE(app.pump_until([&] { return w->logs_field->GetValue().Contains("a line for the console\n"); }));
  toggle(w->show_errors, false);
  app.pump();
  EXPECT_FALSE(w->logs_field->IsShown());
  // Hiding the console restores the exact earlier size, not merely a smaller one.
  EXPECT_EQ(w->GetSize(), before);
}

TEST_F(WindowTest, DebugModeOnlyEverRaisesTheLevel) {
  auto* w = open_window(load(settings_text("http://127.0.0.1:9")));
  // Starts from info, so the check shows that ticking the box raised the level and unticking it
  // left the level at debug.
  kv::logger().set_level(spdlog::level::info);
  toggle(w->debug_mode_checkbox, true);
  EXPECT_EQ(kv::logger().level(), spdlog::level::debug);
  toggle(w->debug_mode_checkbox, false);
  EXPECT_EQ(kv::logger().level(), spdlog::level::debug);
}

// Opens the dialog from the menu (as Ctrl+P does) and runs steps inside it.
void open_settings_from_menu(kv::ConnectionWindow* w) {
  wxCommandEvent e(wxEVT_MENU, wxID_PREFERENCES);
  w->ProcessWindowEvent(e);
}

TEST_F(WindowTest, SettingsServerUrlRuleAndSavedFile) {
  auto* w = open_window(load(settings_text("http://127.0.0.1:9")));
  const auto before = w->current_settings();
  bool stayed_open = false;
  bool stayed_red = false;
  app.on_next_modal([&](wxDialog& d) {
    auto& s = dynamic_cast<kv::SettingsWindow&>(d);
    EXPECT_EQ(s.server_field->GetValue(), "ws://127.0.0.1:9/");
    EXPECT_EQ(s.color_mode_field->GetValue(), "P");
    EXPECT_EQ(s.colors_depth_field->GetValue(), "8");
    EXPECT_EQ(s.format_field->GetValue(), "PNG");
    EXPECT_FALSE(s.safe_mode_field->GetValue());
    EXPECT_TRUE(s.auto_adapt_field->GetValue());
    // The file says port None, yet the dialog shows 3128, and the host field is disabled while the
    // proxy is off.
    EXPECT_EQ(s.proxy_port_field->GetValue(), 3128);
    EXPECT_FALSE(s.proxy_host_field->IsEnabled());
    // The instance being edited is flagged while the dialog is open.
    EXPECT_TRUE(before->editing);
    const wxColour normal = s.server_field->GetBackgroundColour();
    // A URL without a scheme and an empty URL are both refused: the dialog stays modal and the
    // field turns red.
    for (const char* bad : {"127.0.0.1:8080", ""}) {
      s.server_field->SetValue(bad);
      click(s.ok_button);
      EXPECT_TRUE(s.IsModal()) << bad;
      EXPECT_EQ(s.server_field->GetBackgroundColour(), *wxRED) << bad;
    }
    stayed_open = s.IsModal();
    s.server_field->SetValue("ws://127.0.0.1:8080/path");
    // Typing a valid value does not clear the red background; the field is checked again only on
    // the next OK.
    stayed_red = s.server_field->GetBackgroundColour() == *wxRED && normal != *wxRED;
    click(s.ok_button);
  });
  open_settings_from_menu(w);
  EXPECT_TRUE(stayed_open);
  EXPECT_TRUE(stayed_red);
  // The saved file has the same sections and keys as the input, plus one trailing blank line.
  const std::string saved = kvtest::read_file(app.user_settings_file());
  EXPECT_EQ(saved,
            "[auth_server]\nhost = ws://127.0.0.1:8080/path\ndownload = http://127.0.0.1:9\n\n"
            "[proxy]\nuse_proxy = False\nhost = None\nport = None\n\n"
            "[local]\ncolor_mode = P\ncolors = 8\nformat = PNG\nsafe_mode = False\nauto_adapt = True\n\n");
  EXPECT_TRUE(logs.contains("Config saved to " + app.user_settings_file()));
  // The old instance (running sessions keep it) got the values and the reset; the window
  // now holds a fresh instance read from the saved file.
  EXPECT_TRUE(before->reset);
  EXPECT_FALSE(before->editing);
  EXPECT_NE(w->current_settings(), before);
  EXPECT_EQ(w->current_settings()->config_uri, app.user_settings_file());
  EXPECT_EQ(w->current_settings()->auth_server_host.get(), "ws://127.0.0.1:8080/path");
}

TEST_F(WindowTest, SettingsProxyHostIsRequiredWhenTheProxyIsOn) {
  auto* w = open_window(load(settings_text("http://127.0.0.1:9")));
  bool empty_refused = false;
  app.on_next_modal([&](wxDialog& d) {
    auto& s = dynamic_cast<kv::SettingsWindow&>(d);
    toggle(s.proxy_field, true);
    EXPECT_TRUE(s.proxy_host_field->IsEnabled());
    EXPECT_TRUE(s.proxy_port_field->IsEnabled());
    click(s.ok_button);
    // Only the offending field is marked: the empty proxy host turns red while the valid server
    // field does not.
    empty_refused = s.IsModal() && s.proxy_host_field->GetBackgroundColour() == *wxRED &&
                    s.server_field->GetBackgroundColour() != *wxRED;
    // A single space counts as a host and is written as it is, hence the two spaces after "host ="
    // below.
    s.proxy_host_field->SetValue(" ");
    s.proxy_port_field->SetValue(8888);
    click(s.ok_button);
  });
  open_settings_from_menu(w);
  EXPECT_TRUE(empty_refused);
  EXPECT_NE(kvtest::read_file(app.user_settings_file()).find("[proxy]\nuse_proxy = True\nhost =  \nport = 8888\n"),
            std::string::npos);
}

TEST_F(WindowTest, LoadDefaultsThenCancelWritesNothing) {
  auto* w = open_window(load(settings_text("http://127.0.0.1:9")));
  const auto edited = w->current_settings();
  std::string shown_server;
  bool editing_after_reset = true;
  app.on_next_modal([&](wxDialog& d) {
    auto& s = dynamic_cast<kv::SettingsWindow&>(d);
    // Load defaults writes the shipped values into the edited instance at once and ends its
    // editing flag, before the dialog closes.
    click(s.reset_button);
    shown_server = s.server_field->GetValue().utf8_string();
    editing_after_reset = edited->editing;
    EXPECT_TRUE(s.IsModal());
    click(s.cancel_button);
  });
  open_settings_from_menu(w);
  // Cancel writes no file, even after defaults were loaded.
  EXPECT_FALSE(std::filesystem::exists(app.user_settings_file()));
  // The shipped default is in the edited instance until the file is read again.
  EXPECT_NE(shown_server, "ws://127.0.0.1:9/");
  EXPECT_EQ(edited->auth_server_host.get(), shown_server);
  EXPECT_FALSE(editing_after_reset);
  EXPECT_TRUE(edited->reset);
  EXPECT_FALSE(edited->editing);
  EXPECT_EQ(w->current_settings(), edited);
  EXPECT_FALSE(logs.contains("Config saved to"));
}

TEST_F(WindowTest, CancelledForcedRestartEndsWithoutAWindow) {
  // A file whose local section cannot be read forces the dialog.
  auto s = load("[auth_server]\nhost = ws://127.0.0.1:9/\ndownload = http://127.0.0.1:9\n[local]\ncolors = many\n");
  ASSERT_TRUE(s->force_restart);
  std::string infos_text;
  // An info box titled "Infos" comes first, and the settings dialog follows it.
  app.on_next_modal([&](wxDialog& d) {
    infos_text = d.GetTitle().utf8_string();
    d.EndModal(wxID_OK);
  });
  app.on_next_modal([&](wxDialog& d) {
    auto& dialog = dynamic_cast<kv::SettingsWindow&>(d);
    EXPECT_EQ(dialog.color_mode_field->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(dialog.proxy_port_field->GetValue(), 3128);
    // Closing the dialog acts as cancel. The constructor then stops early, leaves constructed
    // false, and the frame destroys itself without ever being shown.
    dialog.Close();
  });
  auto* w = new kv::ConnectionWindow(nullptr, -1, "Kestrelview", s);
  EXPECT_EQ(infos_text, "Infos");
  EXPECT_EQ(app.pending_modal_steps(), 0u);
  EXPECT_FALSE(w->constructed());
  EXPECT_FALSE(w->IsShown());
  EXPECT_TRUE(app.pump_until([] { return wxTopLevelWindows.empty(); }));
  EXPECT_FALSE(std::filesystem::exists(app.user_settings_file()));
  // No update check runs when construction stops early.
  EXPECT_FALSE(logs.contains("Check for update"));
}

TEST_F(WindowTest, ForcedRestartAcceptedSavesAndBuildsTheWindow) {
  auto s = load("[auth_server]\nhost = ws://127.0.0.1:9/\ndownload = http://127.0.0.1:9\n[local]\ncolors = many\n");
  app.on_next_modal([](wxDialog& d) { d.EndModal(wxID_OK); });
  bool no_selection_refused = false;
  app.on_next_modal([&](wxDialog& d) {
    auto& dialog = dynamic_cast<kv::SettingsWindow&>(d);
    // Lists without a selection must be chosen rather than silently filled in.
    click(dialog.ok_button);
    no_selection_refused = dialog.IsModal() && dialog.format_field->GetBackgroundColour() == *wxRED;
    // These indexes are the entries the saved file shows as RGB, 32 and BMP.
    dialog.color_mode_field->SetSelection(2);
    dialog.colors_depth_field->SetSelection(4);
    dialog.format_field->SetSelection(0);
    click(dialog.ok_button);
  });
  auto* w = new kv::ConnectionWindow(nullptr, -1, "Kestrelview", s);
  app.pump();
  EXPECT_TRUE(no_selection_refused);
  EXPECT_TRUE(w->constructed());
  EXPECT_TRUE(w->IsShown());
  const std::string saved = kvtest::read_file(app.user_settings_file());
  EXPECT_NE(saved.find("[local]\ncolor_mode = RGB\ncolors = 32\nformat = BMP\n"), std::string::npos) << saved;
  EXPECT_FALSE(w->current_settings()->force_restart);
}

TEST_F(WindowTest, QuitDestroysTheWindowAndLogsTheClosing) {
  auto* w = open_window(load(settings_text("http://127.0.0.1:9")));
  // The Quit menu item closes both sessions through kill_processes with no mode, which logs the
  // two closing messages.
  wxCommandEvent quit(wxEVT_MENU, wxID_EXIT);
  w->ProcessWindowEvent(quit);
  EXPECT_TRUE(app.pump_until([] { return wxTopLevelWindows.empty(); }));
  EXPECT_TRUE(logs.contains("Closing connections"));
  EXPECT_TRUE(logs.contains("Connections closed"));
}

}  // namespace
