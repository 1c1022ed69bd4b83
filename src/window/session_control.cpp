// Session control of the main window: starting, watching and closing the incoming and
// outgoing sessions, the clipboard copies and quitting.
#include "common/logger.h"
#include "common/translate.h"
#include "settings/settings.h"
#include "sharing/ask_tunnel_state.h"
#include "sharing/client_ask_thread.h"
#include "tunnel/processes.h"
#include "viewer/give_session.h"
#include "viewer/show_capture.h"
#include "window/connection_window.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace kv {

namespace {

using namespace std::chrono_literals;
// The watcher threads poll at this interval, and so does the wait for the incoming session in
// ask_connect_action.
constexpr auto poll_period = 200ms;

// Converts using the explicit length, so a view that is not null-terminated is read correctly.
wxString ws(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

// Any mode other than "ASK" reads as outgoing.
std::string display_word(const std::string& mode) { return _(mode == "ASK" ? "INCOMING" : "OUTGOING"); }

std::string closed_text(const std::string& mode) {
  // The format string comes from translation at run time, so fmt must check it at run time.
  return fmt::format(fmt::runtime(_("Connection {} closed")), display_word(mode));
}

// A missing relay host becomes an empty string; the proxy values are copied into the tunnel's own
// type.
tunnel::RelaySettings relay_settings(const Settings& settings) {
  const ProxySettings proxy = settings.proxy.get();
  return tunnel::RelaySettings{settings.auth_server_host.get().value_or(""),
                               tunnel::ProxySetting{proxy.use_proxy, proxy.host, proxy.port}};
}

// The stream server's view of the supervisor: it polls these from its own thread.
class AskState final : public sharing::AskTunnelState {
 public:
  // The shared pointer keeps the supervisor alive for as long as the stream server holds this
  // state.
  explicit AskState(std::shared_ptr<tunnel::Ask> ask) : ask_(std::move(ask)) {}
  bool running() const override { return ask_->running; }
  bool connected() const override { return ask_->connected(); }
  std::optional<protocol::Endpoint> tunnel_local_address() const override { return ask_->tunnel_address(); }

 private:
  std::shared_ptr<tunnel::Ask> ask_;
};

// The viewer's view of the outgoing supervisor. It keeps the supervisor alive until the
// viewer's posted stop has run.
class GiveLink final : public viewer::GiveSession {
 public:
  explicit GiveLink(std::shared_ptr<tunnel::Give> give) : give_(std::move(give)) {}
  void viewer_address(const std::string& ip, int port) override { give_->set_viewer_address({ip, port}); }
  void stop() override { give_->stop(); }

 private:
  std::shared_ptr<tunnel::Give> give_;
};

}  // namespace

struct ConnectionWindow::Sessions {
  // Incoming: destroyed in reverse order, the stream server first.
  std::shared_ptr<tunnel::Ask> ask_tunnel;
  std::unique_ptr<AskState> ask_state;
  // The settings instance the session started with; the dialog may give the window a
  // new one, while the running stream server keeps reading this one.
  std::shared_ptr<Settings> ask_settings;
  std::unique_ptr<sharing::ClientAskThread> ask_server;
  std::thread watcher_ask;
  // Outgoing.
  std::shared_ptr<tunnel::Give> give_tunnel;
  // The viewer is a wx window that lives on its own; the weak reference turns null once the viewer
  // is destroyed.
  wxWeakRef<viewer::ShowCapture> give_viewer;
  std::thread watcher_give;

  // Both watcher threads are joined before any member is destroyed, since destroying a joinable
  // std::thread terminates the program.
  ~Sessions() { join_watchers(); }
  void join_watchers() {
    if (watcher_ask.joinable()) watcher_ask.join();
    if (watcher_give.joinable()) watcher_give.join();
  }
};

// Defined here, so the header's unique_ptr can hold a type that is incomplete in the header.
ConnectionWindow::Sessions* ConnectionWindow::make_sessions() { return new Sessions; }

void ConnectionWindow::SessionsDeleter::operator()(Sessions* s) const { delete s; }

// Closing comes before joining: each watcher exits its loop once its supervisor stops running, so
// the joins can finish.
void ConnectionWindow::shutdown_sessions() {
  if (!sessions_) return;
  close_ask_fields();
  close_give_fields();
  sessions_->join_watchers();
}

template <class Supervisor>
void ConnectionWindow::watch_process(std::shared_ptr<Supervisor> process, std::string mode) {
  // The loop ends on the first tunnel error (which becomes the status), when the tunnel stops, or
  // when the supervisor stops. Every status change here only posts.
  while (process->running) {
    if (auto error = process->tunnel->error.get()) {
      set_status(*error);
      break;
    }
    if (!process->tunnel->running) break;
    if constexpr (std::is_same_v<Supervisor, tunnel::Ask>) {
      // The atomic flag keeps "Remote user is helping you..." from being posted again on every
      // poll.
      if (process->client_logged && !remote_status) {
        set_status(_("Remote user is helping you..."));
        remote_status = true;
      }
    }
    std::this_thread::sleep_for(poll_period);
  }
  // Close only the session this watcher watched: by the time the post runs, a button may
  // already have closed it and a new session may have started in its place.
  post([mode, watched = std::weak_ptr<Supervisor>(process)](ConnectionWindow& w) {
    const auto p = watched.lock();
    if (p && w.is_current_session(p.get())) w.kill_processes(mode);
  });
}

bool ConnectionWindow::is_current_session(const void* supervisor) const {
  // Compares addresses only; a null pointer never matches, even when both sessions are empty.
  return supervisor && (supervisor == sessions_->ask_tunnel.get() || supervisor == sessions_->give_tunnel.get());
}

void ConnectionWindow::ask_connect_action(wxCommandEvent&) {
  // Without a capture backend, the panel is switched to its unsupported state and no session is
  // touched.
  if (!settings->backend_capture.get()) {
    ask_support_connect_btn->SetLabel(ws(_("Your system is unsupported")));
    ask_support_disconnect_btn->Hide();
    ask_support_connect_btn->Disable();
    return;
  }
  Sessions& s = *sessions_;
  if (s.watcher_ask.joinable()) s.watcher_ask.join();  // the previous session's, already ended
  set_disable_ask_connect_disconnect_buttons();
  set_status(fmt::format(fmt::runtime(_("Asking session to main server ... ({})")),
                         settings->auth_server_host.get().value_or("")));

  // Shows the error, re-enables connect, then tears down the partial session; kill_processes also
  // posts the "closed" info box.
  auto fail = [this](const std::string& text) {
    show_error_box(text);
    set_status(text);
    set_ask_connect_button();
    kill_processes("ASK");
  };

  try {
    s.ask_tunnel = std::make_shared<tunnel::Ask>(relay_settings(*settings));
  } catch (const std::exception& e) {
    KV_LOG_ERROR("{}", e.what());
    s.ask_tunnel.reset();
    show_error_box(e.what());
    set_status(e.what());
    set_ask_connect_button();
    return;
  }
  s.ask_tunnel->start();
  if (!s.ask_tunnel->running) {
    // start returned without the tunnel running: the tunnel's own error is shown when it has one,
    // otherwise the relay timeout text.
    fail(s.ask_tunnel->error.get().value_or(_(std::string(tunnel::RELAY_TIMEOUT_TEXT))));
    return;
  }
  set_status(_("Session created ..."));
  set_status(_("Starting remote access server:"));
  const std::shared_ptr<tunnel::Ask> ask = s.ask_tunnel;
  try {
    s.ask_state = std::make_unique<AskState>(ask);
    // Keeps the settings instance alive for the stream server, which is given a reference to it,
    // even if the dialog later gives the window a new instance.
    s.ask_settings = settings;
    s.ask_server = std::make_unique<sharing::ClientAskThread>(*s.ask_state, "127.0.0.1", ask->local_port,
                                                              screen_width, screen_height, *s.ask_settings);
    s.ask_server->start();
  } catch (const std::exception& e) {
    KV_LOG_ERROR("{}", e.what());
    fail(e.what());
    return;
  }
  // The supervisor only returns once the session exists or the tunnel failed, so this
  // ends at its first test unless the tunnel died meanwhile.
  while (!ask->tunnel->session.get() && ask->tunnel->running && !ask->tunnel->error.get())
    std::this_thread::sleep_for(poll_period);
  if (auto error = ask->tunnel->error.get()) {
    fail(*error);
    return;
  }
  const auto session = ask->tunnel->session.get();
  if (!session) {
    fail(_(std::string(tunnel::RELAY_TIMEOUT_TEXT)));
    return;
  }
  set_status(_("Waiting for connection ..."));
  // The watcher captures this; shutdown_sessions and the Sessions destructor join it.
  s.watcher_ask = std::thread([this, ask] { watch_process(ask, "ASK"); });
  set_ask_key_field(session->id);
  set_ask_password_field(session->pwd);
  set_ask_disconnect_button();
}

void ConnectionWindow::give_connect_action(wxCommandEvent&) {
  Sessions& s = *sessions_;
  if (s.watcher_give.joinable()) s.watcher_give.join();
  set_disable_give_connect_disconnect_buttons();
  std::string digits;
  // Non-digits are dropped, so a key typed in the grouped form "123 456 789" is sent as
  // "123456789".
  for (char c : get_give_key_field())
    if (c >= '0' && c <= '9') digits.push_back(c);
  const std::string password = get_give_password_field();

  // Unlike the incoming path, the session is torn down before the connect button is re-enabled.
  auto fail = [this](const std::string& text) {
    show_error_box(text);
    set_status(text);
    kill_processes("GIVE");
    set_give_connect_button();
  };

  try {
    s.give_tunnel = std::make_shared<tunnel::Give>(relay_settings(*settings), digits, password);
  } catch (const std::exception& e) {
    KV_LOG_ERROR("{}", e.what());
    s.give_tunnel.reset();
    show_error_box(e.what());
    set_status(e.what());
    set_give_connect_button();
    return;
  }
  s.give_tunnel->start();
  if (!s.give_tunnel->running) {
    fail(s.give_tunnel->error.get().value_or(_(std::string(tunnel::RELAY_TIMEOUT_TEXT))));
    return;
  }
  const std::shared_ptr<tunnel::Give> give = s.give_tunnel;
  try {
    // The viewer shares ownership of the supervisor through GiveLink, and is reached afterwards
    // only through the weak reference.
    auto* viewer = new viewer::ShowCapture(std::make_shared<GiveLink>(give), "127.0.0.1", give->local_port,
                                           settings.get());
    s.give_viewer = viewer;
    viewer->Show();
  } catch (const std::exception& e) {
    // No viewer, so no session: stop the tunnel and let the user try again.
    KV_LOG_ERROR("{}", e.what());
    fail(e.what());
    return;
  }
  s.watcher_give = std::thread([this, give] { watch_process(give, "GIVE"); });
  set_give_disconnect_button();
  resize();
}

void ConnectionWindow::ask_disconnect_action(wxCommandEvent&) {
  kill_processes("ASK");
  resize();
}

void ConnectionWindow::give_disconnect_action(wxCommandEvent&) {
  kill_processes("GIVE");
  set_give_connect_button();
}

void ConnectionWindow::kill_processes(std::optional<std::string> mode) {
  Sessions& s = *sessions_;
  // A mode whose session is already gone returns at once. A late watcher post after a button click
  // therefore shows no second info box.
  if (mode == "ASK") {
    if (!s.ask_server && !s.ask_tunnel) return;
    close_ask();
    set_status(closed_text("ASK"));
    post_info_box(closed_text("ASK"));
  } else if (mode == "GIVE") {
    if (!s.give_tunnel) return;
    close_give();
    set_status(closed_text("GIVE"));
    post_info_box(closed_text("GIVE"));
  } else {
    // Without a mode, both sessions are closed, with statuses only and no info boxes.
    set_status(_("Closing connections"));
    close_ask();
    close_give();
    set_status(_("Connections closed"));
  }
}

void ConnectionWindow::close_ask_fields() {
  Sessions& s = *sessions_;
  // The stream server is stopped first, because it reads ask_state and ask_settings; only then are
  // those and the supervisor released.
  if (s.ask_server) {
    s.ask_server->stop();
    s.ask_server.reset();  // joins the streamer and listener threads
  }
  s.ask_settings.reset();
  s.ask_state.reset();
  if (s.ask_tunnel) {
    s.ask_tunnel->stop();
    s.ask_tunnel.reset();
  }
}

void ConnectionWindow::close_give_fields() {
  Sessions& s = *sessions_;
  if (s.give_tunnel) {
    s.give_tunnel->stop();
    s.give_tunnel.reset();
  }
  // The viewer is asked to exit only if it still exists and reports itself running.
  if (s.give_viewer && s.give_viewer->running) s.give_viewer->exit();
}

void ConnectionWindow::close_ask() {
  close_ask_fields();
  // The widget updates are skipped when the buttons were never created.
  if (ask_support_connect_btn) {
    set_ask_connect_button();
    set_empty_fields();
  }
}

void ConnectionWindow::close_give() {
  close_give_fields();
  if (give_support_connect_btn) set_give_connect_button();
}

void ConnectionWindow::ask_support_id_field_copy(wxMouseEvent& event) {
  const wxString text = ask_support_id_field->GetValue();
  // The clipboard is written only if it opens, but the status is set either way; Skip keeps the
  // default mouse handling.
  if (wxTheClipboard->Open()) {
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
  }
  set_status(fmt::format(fmt::runtime(_("Copied {} into clipboard")), text.utf8_string()));
  event.Skip();
}

void ConnectionWindow::ask_support_pwd_field_copy(wxMouseEvent& event) {
  const wxString text = ask_support_pwd_field->GetValue();
  if (wxTheClipboard->Open()) {
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
  }
  // The password is shown to the user who clicked it, never written to the log.
  show_status_only(fmt::format(fmt::runtime(_("Copied {} into clipboard")), text.utf8_string()));
  event.Skip();
}

}  // namespace kv
