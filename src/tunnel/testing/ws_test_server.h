#pragma once
// A small WebSocket server for the tunnel tests, plain or TLS, on 127.0.0.1 at a port
// the system picks. Each connection runs on its own thread and answers what it reads:
//   "close"  -> a normal WebSocket close
//   "drop"   -> the TCP connection is cut without a close frame
//   anything else -> echoed back with the same opcode (unless echo is switched off)
// It records every message and every opening handshake it saw. The destructor cuts the
// connections and joins every thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::tunnel::testing {

struct ReceivedMessage {
  std::string payload;
  bool text = false;
};

class WsTestServer {
 public:
  // With cert_file/key_file the server speaks TLS with that certificate chain.
  WsTestServer(std::string cert_file = {}, std::string key_file = {});
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  int port() const { return port_; }
  void set_echo(bool echo) { echo_ = echo; }
  std::vector<ReceivedMessage> messages() const;
  std::vector<std::string> handshakes() const;  // raw request headers, one per connection
  int connections() const { return connections_; }

 public:
  struct State;

 private:
  void accept_loop();
  void serve(int fd, int wake_fd);

  std::shared_ptr<State> state_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> echo_{true};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

}  // namespace kv::tunnel::testing
