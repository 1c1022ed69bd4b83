#pragma once
// ConnectionWindow: the program's main window. It owns every widget of the window, the
// settings instance it hands to new sessions (replaced after the settings dialog is
// accepted), and the two sessions: the incoming one (supervisor, stream server, watcher)
// and the outgoing one (supervisor, viewer, watcher). Widgets are touched on the GUI
// thread only; set_status and set_message may be called from any thread because they only
// post. Session watchers run on their own threads and reach the window through posts that
// do nothing once the window is gone; every watcher is joined before the window dies.
#include <wx/app.h>
#include <wx/frame.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

class wxBoxSizer;
class wxButton;
class wxCheckBox;
class wxCommandEvent;
class wxMouseEvent;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;
class wxStatusBar;
class wxTextCtrl;

namespace kv {

class Settings;

class ConnectionWindow : public wxFrame {
 public:
  ConnectionWindow(wxWindow* parent, int id, const wxString& title, std::shared_ptr<Settings> settings);
  ~ConnectionWindow() override;

  // False when construction stopped early (the forced settings dialog was cancelled); the
  // window is then already on its way to destruction and is never shown.
  bool constructed() const { return constructed_; }

  void resize(bool first_launch = false);
  void set_status(const std::string& message);
  void set_message(const std::string& message);

  void set_disable_ask_connect_disconnect_buttons();
  void set_ask_connect_button();
  void set_ask_disconnect_button();
  void set_disable_give_connect_disconnect_buttons();
  void set_give_connect_button();
  void set_give_disconnect_button();
  void set_ask_key_field(const std::string& value);
  void set_ask_password_field(const std::string& value);
  void set_empty_fields();
  std::string get_give_key_field() const;
  std::string get_give_password_field() const;

  void show_error_toggle(wxCommandEvent& event);
  void debug_mode(wxCommandEvent& event);

  void check_update();
  void open_about(wxCommandEvent& event);
  void open_settings(wxCommandEvent& event, bool exit_on_cancel = false);
  void force_restart();

  // Session control.
  void ask_connect_action(wxCommandEvent& event);
  void ask_disconnect_action(wxCommandEvent& event);
  void give_connect_action(wxCommandEvent& event);
  void give_disconnect_action(wxCommandEvent& event);
  void ask_support_id_field_copy(wxMouseEvent& event);
  void ask_support_pwd_field_copy(wxMouseEvent& event);
  void quit_action(wxCommandEvent& event);
  void kill_processes(std::optional<std::string> mode = std::nullopt);
  void close_ask();
  void close_give();

  std::shared_ptr<Settings> current_settings() const { return settings; }

  // Widgets (GUI thread only), public for the window's own tests.
  wxStatusBar* status_bar = nullptr;
  wxPanel* panel = nullptr;
  wxPanel* header_panel = nullptr;
  wxStaticBitmap* header_logo = nullptr;
  wxPanel* ask_panel = nullptr;
  wxPanel* ask_panel_fields = nullptr;
  wxStaticText* ask_support_title = nullptr;
  wxStaticText* ask_support_id_label = nullptr;
  wxTextCtrl* ask_support_id_field = nullptr;
  wxStaticText* ask_support_pwd_label = nullptr;
  wxTextCtrl* ask_support_pwd_field = nullptr;
  wxButton* ask_support_connect_btn = nullptr;
  wxButton* ask_support_disconnect_btn = nullptr;
  wxPanel* give_panel = nullptr;
  wxStaticText* give_support_title = nullptr;
  wxStaticText* give_support_id_label = nullptr;
  wxTextCtrl* give_support_id_field = nullptr;
  wxStaticText* give_support_pwd_label = nullptr;
  wxTextCtrl* give_support_pwd_field = nullptr;
  wxButton* give_support_connect_btn = nullptr;
  wxButton* give_support_disconnect_btn = nullptr;
  wxPanel* show_errors_panel = nullptr;
  wxCheckBox* show_errors = nullptr;
  wxPanel* log_panel = nullptr;
  wxTextCtrl* logs_field = nullptr;
  wxCheckBox* debug_mode_checkbox = nullptr;
  wxBoxSizer* main_box = nullptr;
  wxBoxSizer* log_box = nullptr;
  wxBoxSizer* show_errors_box = nullptr;

  int screen_width = 0;
  int screen_height = 0;

 private:
  // What posts from other threads hold: cleared by the destructor, so a post that arrives
  // after the window is gone finds no window and does nothing.
  struct Handle {
    ConnectionWindow* window = nullptr;
  };
  // Runs f on the GUI thread later, with the window if it still exists.
  template <class F>
  void post(F&& f) {
    if (!wxTheApp) return;
    wxTheApp->CallAfter([h = handle_, f = std::forward<F>(f)]() mutable {
      if (h->window) f(*h->window);
    });
  }
  template <class Supervisor>
  void watch_process(std::shared_ptr<Supervisor> process, std::string mode);
  bool is_current_session(const void* supervisor) const;
  void close_ask_fields();
  void close_give_fields();
  void shutdown_sessions();
  void show_status_only(const std::string& message);
  void post_info_box(const std::string& text);
  void show_error_box(const std::string& text);

  std::shared_ptr<Settings> settings;
  std::shared_ptr<Handle> handle_;
  std::atomic<bool> remote_status{false};
  bool constructed_ = false;
  bool quitting_ = false;

  struct Sessions;
  static Sessions* make_sessions();
  struct SessionsDeleter {
    void operator()(Sessions* s) const;
  };
  std::unique_ptr<Sessions, SessionsDeleter> sessions_;
  friend struct Sessions;
};

}  // namespace kv
