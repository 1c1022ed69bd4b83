#pragma once
// SettingsWindow: the modal dialog that edits the connection and quality settings of
// the main window's current Settings instance. It writes into that instance directly
// (it does not own it) and owns the temporary instance built by "Load defaults values".
// GUI thread only; the frame streamer reads the same instance meanwhile, which is why
// `editing` is cleared only after a whole set of values is in place.
#include <wx/dialog.h>

#include <array>
#include <memory>
#include <string_view>

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxSpinCtrl;
class wxTextCtrl;

namespace kv {

class Settings;

class SettingsWindow : public wxDialog {
 public:
  SettingsWindow(std::shared_ptr<Settings> settings, wxWindow* parent);

  static constexpr std::array<std::string_view, 3> colors_modes{"L", "P", "RGB"};
  static constexpr std::array<std::string_view, 5> colors_depth{"2", "4", "8", "16", "32"};
  static constexpr std::array<std::string_view, 9> formats{"BMP", "IM",  "JPEG", "JPEG2000", "PCX",
                                                           "PNG", "PPM", "TIFF", "WebP"};

  void on_check_proxy_field(wxCommandEvent& event);
  void on_ok(wxCommandEvent& event);
  void on_reset(wxCommandEvent& event);
  void on_cancel(wxCommandEvent& event);
  void on_close(wxCloseEvent& event);

  // The widgets, reachable by the main window's tests through the dialog.
  wxButton* ok_button = nullptr;
  wxButton* cancel_button = nullptr;
  wxButton* reset_button = nullptr;
  wxTextCtrl* server_field = nullptr;
  wxCheckBox* proxy_field = nullptr;
  wxTextCtrl* proxy_host_field = nullptr;
  wxSpinCtrl* proxy_port_field = nullptr;
  wxComboBox* color_mode_field = nullptr;
  wxComboBox* colors_depth_field = nullptr;
  wxComboBox* format_field = nullptr;
  wxCheckBox* safe_mode_field = nullptr;
  wxCheckBox* auto_adapt_field = nullptr;

 private:
  void leave(int result);
  std::shared_ptr<Settings> settings_;
  std::unique_ptr<Settings> default_settings_;
};

}  // namespace kv
