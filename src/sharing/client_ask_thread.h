#pragma once
// ClientAskThread is the ask side's stream server. It listens on the loopback port the
// tunnel will connect to, accepts that one connection, sends SETTINGS and then about two
// frames a second (key, difference or repeat frames), and runs a response listener that
// handles key-frame requests, safe-mode acknowledgements and the helper's mouse and
// keyboard.
//
// The shared settings are read on every frame; the streamer also halves `colors` when it
// adapts and clears `reset` after restarting.
//
// Threads: the GUI thread constructs it and calls start() and stop(); run() is the
// streamer thread, which starts the listener thread. stop() may be called from any
// thread, more than once; it wakes both threads (it shuts the sockets down and
// interrupts every pause). The destructor stops and joins both threads. The object
// owns the listening socket, the accepted connection, the capture and the input
// replay; sockets are closed only after both threads are done with them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sharing/ask_tunnel_state.h"
#include "sharing/frame_history.h"
#include "sharing/frame_preparation.h"
#include "sharing/grab.h"
#include "sharing/input.h"
#include "protocol/loopback_socket.h"
#include "settings/settings.h"
#include "sharing/remote_input.h"
#include "sharing/streamer_settings.h"

namespace kv::sharing {

// The pauses of the stream. The defaults are the program's; tests shorten them.
struct StreamerTiming {
  std::chrono::milliseconds wait_poll{200};         // polling the tunnel before the helper joins
  std::chrono::milliseconds announce{2000};         // before and after the first SETTINGS
  std::chrono::milliseconds frame_pause{500};       // after each frame
  std::chrono::milliseconds paused_poll{100};       // while the settings dialog is open
  std::chrono::milliseconds reset_pause{1000};      // after a settings reset
  std::chrono::milliseconds screenshot_retry{1000}; // after a failed capture
  std::chrono::milliseconds ack_timeout{1000};      // safe-mode acknowledgement wait
  std::chrono::milliseconds ack_poll{100};
  std::chrono::milliseconds listener_backoff{2000}; // after a bad or empty message
  std::chrono::milliseconds address_wait{2000};     // for the tunnel to publish its address
};

// Where the stream server takes its pictures and replays input. Unset display means
// $DISPLAY; unset input means XTest on that display, opened at the first input event.
struct AskPlatform {
  std::optional<std::string> display;
  std::shared_ptr<SyntheticInput> input;
  StreamerTiming timing;
};

class ClientAskThread {
 public:
  // Binds and listens on ip:port (address reuse, backlog 5) and builds the capture.
  // Throws when the port cannot be bound or the capture cannot be set up; ip must be
  // the loopback address, the only one the stream server ever listens on.
  ClientAskThread(const AskTunnelState& ask_tunnel, std::string ip, int port, int screen_width, int screen_height,
                  kv::Settings& settings, AskPlatform platform = {});
  // The same over any view of the settings (which must outlive this object).
  ClientAskThread(const AskTunnelState& ask_tunnel, std::string ip, int port, int screen_width, int screen_height,
                  StreamerSettings& settings, AskPlatform platform = {});
  ~ClientAskThread();
  ClientAskThread(const ClientAskThread&) = delete;
  ClientAskThread& operator=(const ClientAskThread&) = delete;

  // Runs run() on the streamer thread.
  void start();
  // The streamer: wait for the helper, accept, announce, stream until stopped.
  void run();
  // The response listener (run() starts it on its own thread).
  void listen_response();
  void send_settings();
  void stop();
  void kill() { stop(); }
  // Waits for the streamer thread (and with it the listener) to end.
  void join();

  bool is_running() const { return running_; }
  // The port actually bound (useful when port 0 was asked for).
  int port() const { return bound_port_; }

 private:
  ClientAskThread(const AskTunnelState& ask_tunnel, std::string ip, int port, int screen_width, int screen_height,
                  std::unique_ptr<StreamerSettings> own_settings, AskPlatform platform,
                  StreamerSettings* settings = nullptr);
  bool pause(std::chrono::milliseconds duration);  // false when stopped meanwhile
  std::optional<protocol::LoopbackSocket> accept_tunnel();
  void stream_frames();
  void wait_safe_response(int count);
  void handle_message(std::string_view body);
  RemoteInput* remote_input();

  const AskTunnelState& ask_tunnel_;
  std::string ip_;
  int port_;
  int screen_width_;
  int screen_height_;
  std::unique_ptr<StreamerSettings> own_settings_;  // the view, when given kv::Settings
  StreamerSettings& settings_;
  AskPlatform platform_;

  protocol::LoopbackSocket tcp_socket_;
  int bound_port_ = 0;
  protocol::LoopbackSocket client_;
  std::atomic<int> client_fd_{-1};  // for stop(): the descriptor to shut down
  std::atomic<bool> running_{true};
  std::atomic<bool> send_keyimage_{false};
  std::mutex received_mutex_;
  std::optional<std::string> received_;

  std::unique_ptr<Grab> grabber_;
  std::shared_ptr<SyntheticInput> input_;
  std::unique_ptr<RemoteInput> remote_input_;
  bool input_unavailable_ = false;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::thread streamer_;
  std::thread listener_;
};

}  // namespace kv::sharing
