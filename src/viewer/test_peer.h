#pragma once
// Test helper: the ask side's end of one loopback stream, as a plain listening socket
// that the viewer's stream client connects to. Messages go through the same framing
// the program uses.
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "protocol/loopback_socket.h"

namespace kv::viewer::testing {

class AskPeer {
 public:
  AskPeer();  // listens on 127.0.0.1, port chosen by the system
  ~AskPeer();
  int port() const { return port_; }
  // Accepts one connection on a helper thread and sends `first` on it (nothing when
  // nullopt); wait() on the result before using the connection.
  std::future<void> accept_and_send(std::optional<std::string> first);
  // Remote port of the accepted connection (the client's local port).
  int client_port() const { return client_port_; }
  void send(const std::string& body);
  void send_raw(const std::string& bytes);
  // Next message from the client, nullopt when none arrives within the time limit or
  // the connection ended.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close_connection();

 private:
  protocol::LoopbackSocket listener_;
  protocol::LoopbackSocket conn_;
  int port_ = 0;
  int client_port_ = 0;
};

// A SETTINGS body for a screen of the given size.
std::string settings_body(int width, int height, const std::string& mode = "RGB", const std::string& safe = "True");

}  // namespace kv::viewer::testing
