#pragma once
// The viewer's stream client and its lag guard.
//
// ClientThread owns the loopback connection to the give-side tunnel. It is built on the
// GUI thread (connect, then read the first SETTINGS), then its receive loop runs on a
// thread of its own and hands every message to the viewer through ViewerLink, which
// posts to the GUI thread. Two threads write on the connection: the receive thread
// ("NEED KEYIMAGE" after an error outcome) and the GUI thread (acknowledgements,
// key-frame requests, input); both go through send(), which holds the send lock for
// the whole message. stop() may be called from any thread, more than once.
//
// CheckLag belongs to the receive loop: its thread watches the time since the last
// message and has the viewer's bitmap disabled after `timeout` seconds of silence.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <wx/event.h>

#include "protocol/loopback_socket.h"
#include "viewer/input_forwarding.h"

class wxMouseEvent;

namespace kv::viewer {

// What the stream client and the lag guard need from the viewer window. Every post_*
// is called from a background thread and must only queue work for the GUI thread.
class ViewerLink {
 public:
  virtual ~ViewerLink() = default;
  virtual void post_title(std::string title) = 0;
  virtual void post_refresh_frame(std::string message) = 0;
  virtual void post_bitmap_enabled(bool enabled) = 0;
  // Number of the frame the viewer handled last; read without a lock, only for titles.
  virtual std::int64_t frame_count() const = 0;
};

struct ClientOptions {
  // Waiting for the remote side's first SETTINGS (it comes through the relay).
  double settings_timeout = 20.0;
  // Silence after which the lag guard stops input forwarding.
  double lag_timeout = 60.0;
  // Told the local address of the socket right after it connects (see GiveSession).
  std::function<void(const std::string& ip, int port)> publish_address;
};

class CheckLag {
 public:
  explicit CheckLag(ViewerLink& window, double timeout = 10.0);
  ~CheckLag();  // stops and joins
  CheckLag(const CheckLag&) = delete;
  CheckLag& operator=(const CheckLag&) = delete;

  void start();  // runs run() on the guard's own thread
  void run();
  void restart();
  void stop();
  void join();

 private:
  static std::int64_t now_ns();

  ViewerLink& window;
  const double timeout;
  std::atomic<std::int64_t> loading_time_start;
  std::atomic<bool> running{true};
  std::thread thread_;
};

class ClientThread {
 public:
  // Connects and reads the first SETTINGS; throws std::runtime_error with a text for
  // the user when the connection cannot be opened, no SETTINGS arrives in time or the
  // first message is not a usable SETTINGS message.
  ClientThread(ViewerLink& parent, const std::string& ip, int port, ClientOptions options = {});
  ~ClientThread();  // stops, joins, closes
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  void start();  // runs run() on the thread this object owns
  void run();
  void stop();
  void join();

  // One whole peer message under the send lock; a failure is logged by the send.
  void send(std::string_view body);
  void send_mouse_action(const wxMouseEvent& event, std::pair<int, int> mouse_position);
  void send_char_action(const KeySnapshot& event);

  int width = 0;
  int height = 0;
  std::string color_mode;
  bool safe_mode = true;
  std::string system;
  std::atomic<bool> running{false};
  std::map<wxEventType, std::string> eventDict;

 private:
  ViewerLink& parent;
  ClientOptions options_;
  protocol::LoopbackSocket tcp_socket;
  std::mutex send_lock;
  std::thread thread_;
};

// The mouse part of the event-type-to-message-name table: each type under
// "MOUSE_" and the name of the binder that covers it, the all-mouse-events binder
// winning for the left-button press.
std::map<wxEventType, std::string> make_event_dict();

}  // namespace kv::viewer
