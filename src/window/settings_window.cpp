/*
 * Builds the modal settings dialog, fills it from the shared Settings object and writes changes
 * back to it. The constructor lays the fields out in a grid, loads the current values and binds
 * the handlers. on_ok checks the fields, writes every value and leaves with wxID_OK, while Cancel
 * and the close box leave with wxID_CANCEL. on_reset loads the packaged default settings.ini into
 * a second Settings object kept by the dialog, copies it into the shared one at once and refreshes
 * the fields. Every exit goes through leave.
 */
#include "window/settings_window.h"

#include "common/data_files.h"
#include "common/logger.h"
#include "common/translate.h"
#include "settings/settings.h"
#include "window/url_rule.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/gbsizer.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace kv {

namespace {

// Converts from pointer and length, so a string_view that has no terminating null still converts
// correctly.
wxString ws(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }
wxString tr(std::string_view text) { return wxString::FromUTF8(_(text)); }

// Keeps the list order, so a combo box index equals the index into the list, which select_entry
// and chosen rely on.
template <std::size_t N>
wxArrayString choices(const std::array<std::string_view, N>& list) {
  wxArrayString out;
  for (auto item : list) out.Add(ws(item));
  return out;
}

// Selects the entry whose text equals value; a value in no entry (or unset) leaves the
// list without a selection rather than picking some other entry.
template <std::size_t N>
void select_entry(wxComboBox* box, const std::array<std::string_view, N>& list, const std::optional<std::string>& value) {
  // Clears the selection first so that an unmatched value shows none. The loop does not stop at a
  // match, so with repeated entries the last one would win.
  box->SetSelection(wxNOT_FOUND);
  if (!value) return;
  for (std::size_t i = 0; i < N; ++i)
    if (list[i] == *value) box->SetSelection(static_cast<int>(i));
}

// Load defaults values keeps a list as it was when the default is in no entry.
template <std::size_t N>
void select_if_found(wxComboBox* box, const std::array<std::string_view, N>& list,
                     const std::optional<std::string>& value) {
  // Unlike select_entry, nothing is cleared, so an unset default also leaves the current choice in
  // place.
  if (!value) return;
  for (std::size_t i = 0; i < N; ++i)
    if (list[i] == *value) box->SetSelection(static_cast<int>(i));
}

// Colors is stored as an int but listed as text, so 32 becomes "32" before it is matched against
// colors_depth.
std::optional<std::string> as_decimal(const std::optional<int>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Returns the entry's text, not its index, and nullopt when nothing is selected.
std::optional<std::string> chosen(wxComboBox* box) {
  const int i = box->GetSelection();
  if (i == wxNOT_FOUND) return std::nullopt;
  return box->GetString(static_cast<unsigned>(i)).utf8_string();
}

}  // namespace

SettingsWindow::SettingsWindow(std::shared_ptr<Settings> settings, wxWindow* parent)
    : settings_(std::move(settings)) {
  // This static call turns layout adaptation on for all dialogs, letting wx rearrange a dialog,
  // for example into a scrolled area, when it does not fit the screen.
  wxDialog::EnableLayoutAdaptation(true);
  Create(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE);
  SetLayoutAdaptationMode(wxDIALOG_ADAPTATION_MODE_ENABLED);

  auto* panel = new wxPanel(this);
  // Buttons first so that Tab visits them before the fields. None of them is the default
  // button: Enter in a field must not save half-typed settings.
  ok_button = new wxButton(panel, wxID_ANY, tr("OK"));
  cancel_button = new wxButton(panel, wxID_CANCEL, tr("Cancel"));
  reset_button = new wxButton(panel, wxID_ANY, tr("Load defaults values"));

  wxFont heading_font(11, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD);
  auto heading = [&](std::string_view text) {
    auto* t = new wxStaticText(panel, wxID_ANY, tr(text));
    t->SetFont(heading_font);
    return t;
  };
  auto label = [&](std::string_view text) { return new wxStaticText(panel, wxID_ANY, tr(text)); };

  // Rows are 10 pixels apart and columns 3. Column 0 holds headings and labels, column 1 the
  // fields, and row 11 spreads the three buttons over columns 0 to 2.
  auto* grid = new wxGridBagSizer(10, 3);
  grid->Add(heading("Connection settings"), wxGBPosition(0, 0));
  grid->Add(label("Server: (ws://servername:port/path)"), wxGBPosition(1, 0));
  server_field = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(300, -1));
  grid->Add(server_field, wxGBPosition(1, 1));
  grid->Add(label("Proxy settings:"), wxGBPosition(2, 0));
  proxy_field = new wxCheckBox(panel, wxID_ANY, tr("Use proxy"));
  grid->Add(proxy_field, wxGBPosition(2, 1));
  grid->Add(label("Host:"), wxGBPosition(3, 0));
  proxy_host_field = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(300, -1));
  grid->Add(proxy_host_field, wxGBPosition(3, 1));
  grid->Add(label("Port:"), wxGBPosition(4, 0));
  // The range is 1 to 65535, starting at 3128. A port of 0 cannot be held, so a stored 0 is shown
  // as 3128 below.
  proxy_port_field = new wxSpinCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    wxSP_ARROW_KEYS, 1, 65535, 3128);
  grid->Add(proxy_port_field, wxGBPosition(4, 1));
  grid->Add(heading("Quality settings (Incoming side)"), wxGBPosition(5, 0));
  grid->Add(label("Color mode:"), wxGBPosition(6, 0));
  // A read-only combo box accepts only its listed entries, so its selection is either an index
  // into colors_modes or wxNOT_FOUND.
  color_mode_field = new wxComboBox(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    choices(colors_modes), wxCB_READONLY);
  grid->Add(color_mode_field, wxGBPosition(6, 1));
  grid->Add(label("Colors depth:"), wxGBPosition(7, 0));
  colors_depth_field = new wxComboBox(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                      choices(colors_depth), wxCB_READONLY);
  grid->Add(colors_depth_field, wxGBPosition(7, 1));
  grid->Add(label("Format:"), wxGBPosition(8, 0));
  format_field = new wxComboBox(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, choices(formats),
                                wxCB_READONLY);
  grid->Add(format_field, wxGBPosition(8, 1));
  grid->Add(label("Safe mode (recommanded):"), wxGBPosition(9, 0));
  safe_mode_field = new wxCheckBox(panel, wxID_ANY, tr("Wait response before send frame"));
  grid->Add(safe_mode_field, wxGBPosition(9, 1));
  grid->Add(label("Auto adapt:"), wxGBPosition(10, 0));
  auto_adapt_field = new wxCheckBox(panel, wxID_ANY, tr("Decrease colors depth if timeout is detected"));
  grid->Add(auto_adapt_field, wxGBPosition(10, 1));
  grid->Add(ok_button, wxGBPosition(11, 0));
  grid->Add(reset_button, wxGBPosition(11, 1));
  grid->Add(cancel_button, wxGBPosition(11, 2));

  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(grid, 0, wxALL, 10);
  panel->SetSizer(box);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(panel, 1, wxEXPAND);
  SetSizerAndFit(outer);

  // Initial values.
  server_field->ChangeValue(ws(settings_->auth_server_host.get().value_or("")));
  const ProxySettings proxy = settings_->proxy.get();
  proxy_field->SetValue(proxy.use_proxy);
  proxy_host_field->ChangeValue(ws(proxy.host.value_or("")));
  // An unset or zero port shows 3128: port 0 gives 3128, and port 8080 gives 8080.
  proxy_port_field->SetValue(proxy.port && *proxy.port != 0 ? *proxy.port : 3128);
  select_entry(color_mode_field, colors_modes, settings_->color_mode.get());
  // A stored depth that no entry holds leaves this list unselected, and OK then refuses to save
  // until an entry is picked.
  select_entry(colors_depth_field, colors_depth, as_decimal(settings_->colors.get()));
  select_entry(format_field, formats, settings_->format.get());
  // An unset flag shows as unchecked, and OK then writes it as false, not as unset.
  safe_mode_field->SetValue(settings_->safe_mode.get().value_or(false));
  auto_adapt_field->SetValue(settings_->auto_adapt.get().value_or(false));

  proxy_field->Bind(wxEVT_CHECKBOX, &SettingsWindow::on_check_proxy_field, this);
  ok_button->Bind(wxEVT_BUTTON, &SettingsWindow::on_ok, this);
  reset_button->Bind(wxEVT_BUTTON, &SettingsWindow::on_reset, this);
  cancel_button->Bind(wxEVT_BUTTON, &SettingsWindow::on_cancel, this);
  // Bound on the dialog itself so that closing from the title bar also goes through leave.
  Bind(wxEVT_CLOSE_WINDOW, &SettingsWindow::on_close, this);

  wxCommandEvent none;
  // Called once by hand with an empty event, so the host and port fields start enabled or disabled
  // to match the stored use_proxy.
  on_check_proxy_field(none);
}

void SettingsWindow::on_check_proxy_field(wxCommandEvent&) {
  const bool on = proxy_field->GetValue();
  proxy_host_field->Enable(on);
  proxy_port_field->Enable(on);
}

void SettingsWindow::on_ok(wxCommandEvent&) {
  const std::string server = server_field->GetValue().utf8_string();
  bool error = false;
  auto mark = [&error](wxWindow* field) {
    // Stays red until the dialog closes, even once corrected: the user sees what was wrong.
    field->SetBackgroundColour(*wxRED);
    field->Refresh();
    error = true;
  };
  // Every check runs before the return, so all wrong fields are marked at once, not only the
  // first.
  if (!server_url_has_scheme(server)) mark(server_field);
  // A host made only of blanks is not empty and passes.
  if (proxy_field->GetValue() && proxy_host_field->GetValue().empty()) mark(proxy_host_field);
  // A list left without a selection (a value that was unset or unknown) is asked for
  // rather than silently replaced by some entry.
  for (wxComboBox* list : {color_mode_field, colors_depth_field, format_field})
    if (list->GetSelection() == wxNOT_FOUND) mark(list);
  // Nothing is written unless every check passed, so a refused OK leaves the shared Settings as it
  // was.
  if (error) return;

  settings_->auth_server_host.set(server);
  settings_->color_mode.set(chosen(color_mode_field));
  // The dereference relies on the check above, which refuses an unselected depth list; stoi turns
  // the entry text back into the stored int.
  settings_->colors.set(std::stoi(*chosen(colors_depth_field)));
  settings_->format.set(chosen(format_field));
  settings_->safe_mode.set(safe_mode_field->GetValue());
  settings_->auto_adapt.set(auto_adapt_field->GetValue());
  // Starts from the stored proxy, so when use_proxy is off the earlier host and port are kept and
  // only the flag changes.
  ProxySettings proxy = settings_->proxy.get();
  proxy.use_proxy = proxy_field->GetValue();
  if (proxy.use_proxy) {
    proxy.host = proxy_host_field->GetValue().utf8_string();
    proxy.port = proxy_port_field->GetValue();
  }
  settings_->proxy.set(proxy);
  leave(wxID_OK);
}

void SettingsWindow::on_cancel(wxCommandEvent&) { leave(wxID_CANCEL); }

void SettingsWindow::on_close(wxCloseEvent&) { leave(wxID_CANCEL); }

// The shared exit for OK, Cancel and close: reset is set and editing cleared on every path,
// whether or not anything was saved.
void SettingsWindow::leave(int result) {
  settings_->reset = true;
  settings_->editing = false;
  EndModal(result);
}

void SettingsWindow::on_reset(wxCommandEvent&) {
  // Without the packaged file the handler only logs a warning, so the fields and the shared
  // Settings stay as they were.
  const auto path = get_data_file_path("config", "settings.ini");
  if (!path) {
    KV_LOG_WARNING("The default settings file cannot be found");
    return;
  }
  // Kept in a member, replacing any earlier one, so the defaults object outlives this call.
  default_settings_ = std::make_unique<Settings>(*path);
  default_settings_->init();
  const Settings& d = *default_settings_;
  // Written into the shared Settings at once, so the defaults remain even if the dialog is then
  // cancelled; download is copied too, though no field shows it.
  settings_->auth_server_host.set(d.auth_server_host.get());
  settings_->download.set(d.download.get());
  settings_->color_mode.set(d.color_mode.get());
  settings_->colors.set(d.colors.get());
  settings_->format.set(d.format.get());
  settings_->safe_mode.set(d.safe_mode.get());
  settings_->auto_adapt.set(d.auto_adapt.get());
  settings_->proxy.set(d.proxy.get());

  server_field->ChangeValue(ws(settings_->auth_server_host.get().value_or("")));
  select_if_found(color_mode_field, colors_modes, settings_->color_mode.get());
  select_if_found(colors_depth_field, colors_depth, as_decimal(settings_->colors.get()));
  select_if_found(format_field, formats, settings_->format.get());
  safe_mode_field->SetValue(settings_->safe_mode.get().value_or(false));
  auto_adapt_field->SetValue(settings_->auto_adapt.get().value_or(false));
  const ProxySettings proxy = settings_->proxy.get();
  proxy_field->SetValue(proxy.use_proxy);
  // With the default proxy off, the host and port fields keep what they showed and are only
  // disabled by the call below.
  if (proxy.use_proxy) {
    proxy_host_field->ChangeValue(ws(proxy.host.value_or("")));
    if (proxy.port) proxy_port_field->SetValue(*proxy.port);
  }
  wxCommandEvent none;
  on_check_proxy_field(none);
  // Sets the same flags as leave but keeps the dialog open.
  settings_->reset = true;
  settings_->editing = false;
}

}  // namespace kv
