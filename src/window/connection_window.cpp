/*
 * Builds the main window: an incoming (ask) panel showing this machine's ID and password, an
 * outgoing (give) panel for a remote ID and password, menus, a status bar and a console that the
 * logger feeds. Handlers bind the buttons, checkboxes and menu items to actions, and set_status
 * and the helpers near it hand lambdas to post, each run later with the window. The constructor
 * stops early when a forced settings dialog or the startup ask connection sets quitting_.
 * quit_action then kills the processes, shuts down the sessions and destroys the window, once.
 */
#include "window/connection_window.h"

#include "common/console_handler.h"
#include "common/data_files.h"
#include "common/logger.h"
#include "common/translate.h"
#include "common/translation_setup.h"
#include "settings/settings.h"
#include "window/about.h"
#include "window/settings_window.h"
#include "window/update_check.h"

#include <algorithm>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <fmt/format.h>

#include <system_error>

namespace kv {

namespace {

// FromUTF8 is given the explicit length, so a string_view without a terminating NUL still converts
// correctly. tr translates first.
wxString ws(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }
wxString tr(std::string_view text) { return wxString::FromUTF8(_(text)); }

// Message boxes are wx's own dialogs rather than the native GTK ones, so that they are
// ordinary top-level windows with their caption as title, found and answered like any
// other window (also by accessibility tools and our tests).
void message_box(wxWindow* parent, const wxString& text, const wxString& caption, long style) {
  wxGenericMessageDialog box(parent, text, caption, style);
  box.ShowModal();
}

// A missing image is logged and gives an invalid bitmap, so menus and the logo are still built
// without it.
wxBitmap image_bitmap(const char* file) {
  const auto path = get_data_file_path("images", file);
  if (!path) {
    KV_LOG_ERROR("Image {} not found", file);
    return wxBitmap();
  }
  return wxBitmap(wxString::FromUTF8(*path), wxBITMAP_TYPE_PNG);
}

}  // namespace

ConnectionWindow::ConnectionWindow(wxWindow* parent, int, const wxString& title, std::shared_ptr<Settings> settings_in)
    : handle_(std::make_shared<Handle>()) {
  // The shared handle points back to this window; the destructor resets it to null.
  handle_->window = this;
  // 1. A window that only ever takes the size of its content.
  Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
         wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX));
  // 2-3.
  setup_translation();
  settings = std::move(settings_in);
  sessions_.reset(make_sessions());

  // 4. A damaged configuration is answered before any widget exists.
  if (settings->force_restart) {
    // force_restart opens settings with exit_on_cancel set. A cancel runs quit_action, which sets
    // quitting_ and calls Destroy, so nothing more is built.
    force_restart();
    if (quitting_) return;
  }

  // Each handler is added only when it is absent, so building the window again registers no
  // duplicates. PNG serves the menu images and the logo, ICO the icon.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO)) wxImage::AddHandler(new wxICOHandler);

  // 5. Fonts.
  const wxFont title_font(12, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);
  const wxFont ids_font(11, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_LIGHT);
  const wxFont label_font(11, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);
  const wxFont log_font(8, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);

  // 6. Menus.
  auto* menu_bar = new wxMenuBar;
  auto* file_menu = new wxMenu;
  auto* about_menu = new wxMenu;
  auto add_item = [](wxMenu* menu, int id, std::string_view text, std::string_view help, const char* bitmap) {
    auto* item = new wxMenuItem(menu, id, tr(text), tr(help));
    item->SetBitmap(image_bitmap(bitmap));
    menu->Append(item);
  };
  add_item(file_menu, wxID_PREFERENCES, "&Settings\tCtrl+P", "Settings dialog", "preferences_system-mini.png");
  add_item(file_menu, wxID_EXIT, "&Quit\tCtrl+Q", "Quit application", "exit-mini.png");
  add_item(about_menu, wxID_ABOUT, "&About", "About application", "get_info-mini.png");
  // A lambda is needed because open_settings takes an extra flag. false means a cancel only closes
  // the dialog.
  Bind(wxEVT_MENU, [this](wxCommandEvent& e) { open_settings(e, false); }, wxID_PREFERENCES);
  Bind(wxEVT_MENU, &ConnectionWindow::quit_action, this, wxID_EXIT);
  Bind(wxEVT_MENU, &ConnectionWindow::open_about, this, wxID_ABOUT);
  menu_bar->Append(file_menu, tr("&File"));
  menu_bar->Append(about_menu, tr("&Help"));
  SetMenuBar(menu_bar);

  // 7-8. Icon and logo.
  if (const auto icon_path = get_data_file_path("images", "kvw.ico")) {
    wxIcon icon;
    // The icon is set only when the file is found and loads.
    if (icon.LoadFile(wxString::FromUTF8(*icon_path), wxBITMAP_TYPE_ICO)) SetIcon(icon);
  }
  const wxBitmap logo = image_bitmap("logo-medium.png");

  // 9.
  panel = new wxPanel(this);
  status_bar = CreateStatusBar(1);
  // set_status logs the text and also posts it to the status bar, which exists from here on.
  set_status(_("Idle"));

  // 10.
  header_panel = new wxPanel(panel);
  ask_panel = new wxPanel(panel);
  ask_panel_fields = new wxPanel(ask_panel);
  ask_panel_fields->SetBackgroundColour(*wxWHITE);
  give_panel = new wxPanel(panel);
  give_panel->SetBackgroundColour(*wxWHITE);
  show_errors_panel = new wxPanel(panel);
  log_panel = new wxPanel(panel);
  main_box = new wxBoxSizer(wxVERTICAL);
  auto* header_box = new wxBoxSizer(wxHORIZONTAL);
  auto* ask_give_box = new wxBoxSizer(wxHORIZONTAL);
  auto* ask_box = new wxBoxSizer(wxVERTICAL);
  auto* ask_box_fields = new wxBoxSizer(wxVERTICAL);
  auto* ask_box_buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* give_box = new wxBoxSizer(wxVERTICAL);
  auto* give_box_fields = new wxBoxSizer(wxVERTICAL);
  auto* give_box_buttons = new wxBoxSizer(wxHORIZONTAL);
  show_errors_box = new wxBoxSizer(wxHORIZONTAL);
  log_box = new wxBoxSizer(wxVERTICAL);

  // 11.
  show_errors = new wxCheckBox(show_errors_panel, wxID_ANY, tr("Show console"));
  show_errors_box->Add(show_errors, 1);
  header_logo = new wxStaticBitmap(header_panel, wxID_ANY, logo);
  header_box->Add(header_logo, 0, wxALL | wxALIGN_CENTER);

  // 12. Incoming panel.
  ask_support_title = new wxStaticText(ask_panel, wxID_ANY, tr("Allow remote connexion"));
  ask_support_id_label = new wxStaticText(ask_panel_fields, wxID_ANY, tr("Your ID :"));
  ask_support_id_field = new wxTextCtrl(ask_panel_fields, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                        wxTE_CENTRE | wxTE_READONLY);
  ask_support_pwd_label = new wxStaticText(ask_panel_fields, wxID_ANY, tr("Your password :"));
  ask_support_pwd_field = new wxTextCtrl(ask_panel_fields, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                         wxDefaultSize, wxTE_CENTRE | wxTE_READONLY);
  ask_support_connect_btn = new wxButton(ask_panel, wxID_ANY, tr("Connect"));
  ask_support_disconnect_btn = new wxButton(ask_panel, wxID_ANY, tr("Disconnect"));
  ask_box_fields->Add(200, 20);
  ask_box_fields->Add(ask_support_id_label, 0, wxALIGN_CENTER_HORIZONTAL);
  ask_box_fields->Add(ask_support_id_field, 0, wxALIGN_CENTER_HORIZONTAL);
  ask_box_fields->Add(200, 10);
  ask_box_fields->Add(ask_support_pwd_label, 0, wxALIGN_CENTER_HORIZONTAL);
  ask_box_fields->Add(ask_support_pwd_field, 0, wxALIGN_CENTER_HORIZONTAL);
  ask_box_fields->Add(200, 20);
  ask_box_buttons->Add(ask_support_connect_btn, 0, wxALL, 10);
  ask_box_buttons->Add(ask_support_disconnect_btn, 0, wxALL, 10);
  ask_box->AddStretchSpacer();
  ask_box->Add(10, 10);
  ask_box->Add(ask_support_title, 0, wxALIGN_CENTER);
  ask_box->Add(20, 20);
  ask_box->Add(ask_panel_fields, 0, wxALIGN_CENTER);
  ask_box->Add(20, 20);
  ask_box->Add(ask_box_buttons, 0, wxALIGN_CENTER);
  ask_box->AddStretchSpacer();

  // 13. Outgoing panel.
  give_support_title = new wxStaticText(give_panel, wxID_ANY, tr("Connect on remote desktop"));
  give_support_id_label = new wxStaticText(give_panel, wxID_ANY, tr("Type the remote ID :"));
  give_support_id_field =
      new wxTextCtrl(give_panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_CENTRE);
  give_support_pwd_label = new wxStaticText(give_panel, wxID_ANY, tr("Type the password :"));
  give_support_pwd_field = new wxTextCtrl(give_panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                          wxTE_CENTRE | wxTE_PASSWORD);
  give_support_connect_btn = new wxButton(give_panel, wxID_ANY, tr("Connect"));
  give_support_disconnect_btn = new wxButton(give_panel, wxID_ANY, tr("Disconnect"));
  give_box_fields->Add(300, 20);
  give_box_fields->Add(give_support_id_label, 0, wxALIGN_CENTER);
  give_box_fields->Add(give_support_id_field, 0, wxALIGN_CENTER);
  give_box_fields->Add(300, 10);
  give_box_fields->Add(give_support_pwd_label, 0, wxALIGN_CENTER);
  give_box_fields->Add(give_support_pwd_field, 0, wxALIGN_CENTER);
  give_box_fields->Add(300, 20);
  give_box_buttons->Add(give_support_connect_btn, 0, wxALL, 10);
  give_box_buttons->Add(give_support_disconnect_btn, 0, wxALL, 10);
  give_box->AddStretchSpacer();
  give_box->Add(10, 10);
  give_box->Add(give_support_title, 0, wxALIGN_CENTER);
  give_box->Add(20, 20);
  give_box->Add(give_box_fields, 0, wxALIGN_CENTER);
  give_box->Add(20, 20);
  give_box->Add(give_box_buttons, 0, wxALIGN_CENTER);
  give_box->AddStretchSpacer();

  // 14. The console, fed by the log from now on.
  logs_field = new wxTextCtrl(log_panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_RICH2);
  // From here on, every log record is also written to logs_field by the console handler added to
  // the logger's sinks.
  logger().sinks().push_back(std::make_shared<CustomConsoleHandler>(logs_field));
  log_box->Add(logs_field, 15, wxALIGN_CENTER);
  debug_mode_checkbox = new wxCheckBox(log_panel, wxID_ANY, tr("Debug mode"));
  log_box->Add(debug_mode_checkbox, 0);

  // 15.
  ask_support_title->SetFont(title_font);
  give_support_title->SetFont(title_font);
  ask_support_id_field->SetFont(ids_font);
  ask_support_pwd_field->SetFont(ids_font);
  give_support_id_field->SetFont(ids_font);
  for (wxStaticText* label : {ask_support_id_label, ask_support_pwd_label, give_support_id_label,
                              give_support_pwd_label})
    label->SetFont(label_font);
  logs_field->SetFont(log_font);
  // The toolkit's default entry width cuts a grouped ID or a password short, and the user
  // has to read both out to the helper: make room for four groups of three.
  for (wxTextCtrl* field : {ask_support_id_field, ask_support_pwd_field}) {
    // The minimum width is the larger of the best width and the width needed for "000 000 000
    // 000"; -1 keeps the default height.
    const wxSize fit = field->GetSizeFromTextSize(field->GetTextExtent("000 000 000 000").x);
    field->SetMinSize(wxSize(std::max(fit.x, field->GetBestSize().x), -1));
  }

  // 16.
  ask_support_id_field->Bind(wxEVT_LEFT_DOWN, &ConnectionWindow::ask_support_id_field_copy, this);
  ask_support_pwd_field->Bind(wxEVT_LEFT_DOWN, &ConnectionWindow::ask_support_pwd_field_copy, this);
  ask_support_connect_btn->Bind(wxEVT_BUTTON, &ConnectionWindow::ask_connect_action, this);
  ask_support_disconnect_btn->Bind(wxEVT_BUTTON, &ConnectionWindow::ask_disconnect_action, this);
  give_support_connect_btn->Bind(wxEVT_BUTTON, &ConnectionWindow::give_connect_action, this);
  give_support_disconnect_btn->Bind(wxEVT_BUTTON, &ConnectionWindow::give_disconnect_action, this);
  Bind(wxEVT_CHECKBOX, &ConnectionWindow::show_error_toggle, this, show_errors->GetId());
  Bind(wxEVT_CHECKBOX, &ConnectionWindow::debug_mode, this, debug_mode_checkbox->GetId());
  // Closing the frame goes through quit_action instead of the default close. The processes and
  // sessions are therefore stopped before Destroy, and the guard in quit_action keeps it to a
  // single run.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
    wxCommandEvent none;
    quit_action(none);
  });
  // GTK keeps the caret where it was when text is appended; the console follows the
  // newest line instead.
  logs_field->Bind(wxEVT_TEXT, [this](wxCommandEvent& e) {
    logs_field->ShowPosition(logs_field->GetLastPosition());
    e.Skip();
  });

  // 17-18.
  set_disable_ask_connect_disconnect_buttons();
  set_ask_connect_button();
  set_disable_give_connect_disconnect_buttons();
  set_give_connect_button();
  SetTitle("Kestrelview");

  // 19. (wxEXPAND already centres an item across a box sizer; wx 3.2 refuses the two
  // together, so the centring flag is left out where the item is expanded.)
  main_box->Add(header_panel, 0, wxEXPAND);
  main_box->Add(ask_give_box, 0, wxEXPAND);
  ask_give_box->AddStretchSpacer();
  ask_give_box->Add(ask_panel, 0, wxEXPAND);
  ask_give_box->AddStretchSpacer();
  ask_give_box->Add(give_panel, 0, wxEXPAND);
  main_box->Add(show_errors_panel, 0, wxEXPAND | wxALL, 0);
  main_box->Add(log_panel, 0, wxEXPAND | wxALL, 0);

  // 21.
  const wxRect primary = wxDisplay(0u).GetGeometry();
  screen_width = primary.GetWidth();
  screen_height = primary.GetHeight();

  // 22-23.
  check_update();
  wxCommandEvent none;
  // The ask connection is started once with a dummy event. If that leads to quitting, the
  // constructor returns before the sizers are set and the window is shown.
  ask_connect_action(none);
  if (quitting_) return;

  // 24-25.
  show_error_toggle(none);
  header_panel->SetSizer(header_box);
  ask_panel->SetSizer(ask_box);
  give_panel->SetSizer(give_box);
  ask_panel_fields->SetSizer(ask_box_fields);
  show_errors_panel->SetSizer(show_errors_box);
  log_panel->SetSizer(log_box);

  // 26.
  Show();
  Refresh();
  // resize(true) fits the frame to its content once shown. constructed_ is set only after every
  // step has run.
  resize(true);
  constructed_ = true;
}

ConnectionWindow::~ConnectionWindow() {
  // The handle is cleared before the sessions shut down, so anything still holding it no longer
  // sees this window.
  handle_->window = nullptr;
  shutdown_sessions();
}

void ConnectionWindow::resize(bool first_launch) {
  // main_box is attached only once. Fit and SetSizeHints make the panel's minimum size its
  // content, and the client size follows the panel.
  if (panel->GetSizer() != main_box) panel->SetSizer(main_box);
  main_box->Fit(panel);
  main_box->SetSizeHints(panel);
  SetClientSize(panel->GetSize());
  if (first_launch) {
#if !defined(__WXMSW__) && !defined(__WXOSX__)
    const wxString version = wxGetLibraryVersionInfo().GetVersionString();
    const bool series_3_0 = wxGetLibraryVersionInfo().GetMajor() == 3 && wxGetLibraryVersionInfo().GetMinor() == 0;
    // This runs only with a 3.0 wx outside Windows and macOS. If the frame's height differs from
    // the status bar plus the panel, the minimum size is raised by the heights of the status bar
    // and the menu bar.
    if (series_3_0 && GetSize().GetHeight() != status_bar->GetSize().GetHeight() + panel->GetSize().GetHeight()) {
      KV_LOG_WARNING("FIX");
      SetMinSize(wxSize(GetSize().GetWidth(), GetSize().GetHeight() + status_bar->GetSize().GetHeight() +
                                                  GetMenuBar()->GetSize().GetHeight()));
    }
    (void)version;
#endif
  }
}

void ConnectionWindow::set_message(const std::string& message) {
  // The log call runs inside the posted function, and through the console sink it writes into
  // logs_field.
  post([message](ConnectionWindow&) { KV_LOG_INFO("{}", message); });
}

// The status bar is skipped while status_bar is null.
void ConnectionWindow::set_status(const std::string& message) {
  set_message(message);
  post([message](ConnectionWindow& w) {
    if (w.status_bar) w.status_bar->SetStatusText(ws(message));
  });
}

// This is the same status update without the log record.
void ConnectionWindow::show_status_only(const std::string& message) {
  post([message](ConnectionWindow& w) {
    if (w.status_bar) w.status_bar->SetStatusText(ws(message));
  });
}

void ConnectionWindow::set_disable_ask_connect_disconnect_buttons() {
  ask_support_connect_btn->Disable();
  ask_support_disconnect_btn->Disable();
}
void ConnectionWindow::set_ask_connect_button() {
  ask_support_connect_btn->Enable();
  ask_support_disconnect_btn->Disable();
}
void ConnectionWindow::set_ask_disconnect_button() {
  ask_support_connect_btn->Disable();
  ask_support_disconnect_btn->Enable();
}
void ConnectionWindow::set_disable_give_connect_disconnect_buttons() {
  give_support_connect_btn->Disable();
  give_support_disconnect_btn->Disable();
}
void ConnectionWindow::set_give_connect_button() {
  give_support_connect_btn->Enable();
  give_support_disconnect_btn->Disable();
}
void ConnectionWindow::set_give_disconnect_button() {
  give_support_connect_btn->Disable();
  give_support_disconnect_btn->Enable();
}

// The key is grouped in threes: "123456789" becomes "123 456 789", and a length that is not a
// multiple of three leaves a short last group, as in "12345" becoming "123 45". ChangeValue sends
// no text event.
void ConnectionWindow::set_ask_key_field(const std::string& value) {
  std::string grouped;
  for (std::size_t i = 0; i < value.size(); i += 3) {
    if (i > 0) grouped.push_back(' ');
    grouped.append(value, i, 3);
  }
  ask_support_id_field->ChangeValue(ws(grouped));
}
void ConnectionWindow::set_ask_password_field(const std::string& value) { ask_support_pwd_field->ChangeValue(ws(value)); }
void ConnectionWindow::set_empty_fields() {
  ask_support_id_field->ChangeValue(wxEmptyString);
  ask_support_pwd_field->ChangeValue(wxEmptyString);
}
std::string ConnectionWindow::get_give_key_field() const { return give_support_id_field->GetValue().utf8_string(); }
std::string ConnectionWindow::get_give_password_field() const {
  return give_support_pwd_field->GetValue().utf8_string();
}

void ConnectionWindow::show_error_toggle(wxCommandEvent&) {
  // The console takes the main sizer's minimum width and a height of 200. Every item of log_box
  // then follows the checkbox, the two panels are refitted and the frame is resized.
  logs_field->SetMinSize(wxSize(main_box->GetMinSize().GetWidth(), 200));
  const bool shown = show_errors->GetValue();
  for (wxSizerItem* item : log_box->GetChildren()) item->Show(shown);
  logs_field->Show(shown);
  debug_mode_checkbox->Show(shown);
  show_errors_box->Fit(show_errors_panel);
  log_box->Fit(log_panel);
  resize();
}

void ConnectionWindow::debug_mode(wxCommandEvent&) { set_debug_level(); }

void ConnectionWindow::check_update() {
  // The check uses the stored update location. When no notice comes back, no box opens. The
  // measure uses the panel's font.
  const auto notice = check_for_update(settings->download.get());
  if (!notice) return;
  wxAboutBox(make_update_notice_info(*notice, [this](std::string_view text) {
    return panel->GetTextExtent(ws(text)).GetWidth();
  }), this);
}

void ConnectionWindow::open_about(wxCommandEvent&) {
  wxAboutBox(make_about_info([this](std::string_view text) { return panel->GetTextExtent(ws(text)).GetWidth(); }),
             this);
}

void ConnectionWindow::open_settings(wxCommandEvent&, bool exit_on_cancel) {
  // The update location is read before the dialog opens, so it can be written back even if the
  // dialog changes the settings. editing stays true from here on.
  settings->init();
  const std::optional<std::string> download = settings->download.get();
  auto* dialog = new SettingsWindow(settings, this);
  settings->editing = true;
  const int result = dialog->ShowModal();
  // In the forced case, anything other than OK quits the program.
  if (exit_on_cancel && result != wxID_OK) {
    dialog->Destroy();
    wxCommandEvent none;
    quit_action(none);
    return;
  }
  if (result == wxID_OK) {
    const std::filesystem::path path = user_settings_path();
    std::error_code ec;
    // A failure to create the directory is ignored here; write_settings_ini reporting false covers
    // it.
    std::filesystem::create_directories(path.parent_path(), ec);
    SettingsFileValues values = settings->file_values();
    // The dialog has no field for the update location: keep the one the file held when
    // the dialog opened; when that could not be read, the one now in the settings
    // (Load defaults values may have brought it back).
    if (download) values.download = download;
    if (!write_settings_ini(path, values)) {
      const std::string text = fmt::format("Unable to write {}", path.string());
      KV_LOG_ERROR("{}", text);
      show_error_box(text);
    } else {
      // After a good write, settings is replaced by a fresh object loaded from that file. After a
      // failed write, the old object is kept.
      auto fresh = std::make_shared<Settings>(path.string());
      fresh->init();
      settings = std::move(fresh);
      KV_LOG_INFO("Config saved to {}", path.string());
    }
  }
  dialog->Destroy();
}

void ConnectionWindow::force_restart() {
  message_box(this, tr("\n        Config file is corrupted or obsolete version found,\n        Please, fill settings window or "
                  "close the app.\n        "),
              tr("Infos"), wxOK | wxICON_INFORMATION);
  wxCommandEvent none;
  open_settings(none, true);
}

void ConnectionWindow::show_error_box(const std::string& text) {
  message_box(this, ws(text), tr("Error"), wxOK | wxICON_ERROR);
}

void ConnectionWindow::post_info_box(const std::string& text) {
  post([text](ConnectionWindow& w) { message_box(&w, ws(text), tr("Info"), wxOK | wxICON_INFORMATION); });
}

void ConnectionWindow::quit_action(wxCommandEvent&) {
  // The guard stops a second run, for example a close event that arrives after Quit.
  if (quitting_) return;
  quitting_ = true;
  kill_processes();
  shutdown_sessions();
  Destroy();
}

}  // namespace kv
