// Session control for builds that do not have the session libraries yet (the supervisors,
// the stream server and the viewer): the window, its dialogs and its incoming panel's
// "unsupported" state work; starting a session reports that this build cannot.
// session_control.cpp replaces this file as soon as those libraries are in the tree.
#include "common/logger.h"
#include "common/translate.h"
#include "settings/settings.h"
#include "window/connection_window.h"

#include <wx/button.h>
#include <wx/textctrl.h>

namespace kv {

namespace {
constexpr const char* no_sessions = "This build has no session support";
}

struct ConnectionWindow::Sessions {};

ConnectionWindow::Sessions* ConnectionWindow::make_sessions() { return new Sessions; }
void ConnectionWindow::SessionsDeleter::operator()(Sessions* s) const { delete s; }
void ConnectionWindow::shutdown_sessions() {}
void ConnectionWindow::close_ask_fields() {}
bool ConnectionWindow::is_current_session(const void*) const { return false; }
void ConnectionWindow::close_give_fields() {}

void ConnectionWindow::ask_connect_action(wxCommandEvent&) {
  if (!settings->backend_capture.get()) {
    ask_support_connect_btn->SetLabel(wxString::FromUTF8(_("Your system is unsupported")));
    ask_support_disconnect_btn->Hide();
    ask_support_connect_btn->Disable();
    return;
  }
  KV_LOG_ERROR("{}", no_sessions);
  set_status(no_sessions);
}

void ConnectionWindow::give_connect_action(wxCommandEvent&) {
  KV_LOG_ERROR("{}", no_sessions);
  set_status(no_sessions);
}

void ConnectionWindow::ask_disconnect_action(wxCommandEvent&) {}
void ConnectionWindow::give_disconnect_action(wxCommandEvent&) {}

void ConnectionWindow::kill_processes(std::optional<std::string> mode) {
  if (mode) return;
  set_status(_("Closing connections"));
  set_status(_("Connections closed"));
}

void ConnectionWindow::close_ask() {}
void ConnectionWindow::close_give() {}
void ConnectionWindow::ask_support_id_field_copy(wxMouseEvent& event) { event.Skip(); }
void ConnectionWindow::ask_support_pwd_field_copy(wxMouseEvent& event) { event.Skip(); }

}  // namespace kv
