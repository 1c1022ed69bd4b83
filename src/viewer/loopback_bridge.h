#pragma once
// LoopbackBridge joins the ask side's stream server and the viewer directly, standing
// where the two relay tunnels stand in a real session: it connects to the stream
// server like the ask tunnel, accepts the viewer like the give tunnel, and copies bytes
// both ways. Used by the loopback end-to-end test and the developer's loopback command.
//
// Threads: the owner calls connect_ask() and destroys the object; one accept thread and
// two copy threads run inside; running(), connected(), tunnel_local_address() are
// polled by the stream server's thread; viewer_address() and stop() come from the GUI
// thread. stop() may be called from any thread, more than once.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "protocol/loopback_socket.h"
#include "sharing/ask_tunnel_state.h"
#include "viewer/give_session.h"

namespace kv::viewer {

class LoopbackBridge final : public sharing::AskTunnelState, public GiveSession {
 public:
  // Listens for the viewer on 127.0.0.1 at a free port; throws when it cannot.
  LoopbackBridge();
  ~LoopbackBridge() override;
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  int viewer_port() const { return viewer_port_; }
  // Connects to the stream server at 127.0.0.1:ask_port, announces the helper and starts
  // accepting the viewer; throws when the connection cannot be made.
  void connect_ask(int ask_port);

  bool running() const override { return running_; }
  bool connected() const override { return connected_; }
  std::optional<protocol::Endpoint> tunnel_local_address() const override;

  void viewer_address(const std::string& ip, int port) override;
  void stop() override;

  // Whether stop() was called (by the viewer's close or by a copy that ended).
  bool stopped() const { return !running_; }

 private:
  void accept_viewer();
  void copy(protocol::LoopbackSocket& from, protocol::LoopbackSocket& to);

  std::atomic<bool> running_{true};
  std::atomic<bool> connected_{false};
  protocol::LoopbackSocket listener_;
  protocol::LoopbackSocket ask_;
  protocol::LoopbackSocket viewer_;
  int viewer_port_ = 0;
  mutable std::mutex mutex_;
  std::optional<protocol::Endpoint> ask_local_;
  std::optional<protocol::Endpoint> expected_viewer_;
  std::thread accept_thread_;
  std::thread to_viewer_;
  std::thread to_ask_;
};

}  // namespace kv::viewer
