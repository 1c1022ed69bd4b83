#pragma once
// A scripted relay for the tunnel tests: it keeps the message texts, token positions and
// data layout the clients rely on, pairs one asking and one giving connection per
// session, and forwards data between them with the sender's channel token removed.
// Tests steer it (stop answering, close a side) to reach the states they check.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tunnel/testing/ws_test_server.h"

namespace kv::tunnel::testing {

class MiniRelay {
 public:
  explicit MiniRelay(std::string cert_file = {}, std::string key_file = {});
  ~MiniRelay();
  int port() const { return server_.port(); }
  std::string url(const std::string& host = "127.0.0.1") const;

  // When unset, service requests get no answer at all.
  std::atomic<bool> answer{true};
  // Sends text to the asking or giving side of the last session.
  void send_to_ask(const std::string& text);
  void send_to_give(const std::string& text);
  // Every secret the relay issued so far (passwords and channel tokens).
  std::vector<std::string> secrets() const;
  WsTestServer& server() { return server_; }

 private:
  struct Pairing {
    std::string id, pwd, ask_channel, give_channel;
    std::shared_ptr<WsTestServer::Connection> ask, give;
  };
  void handle(const std::shared_ptr<WsTestServer::Connection>& from, const ReceivedMessage& m);

  mutable std::mutex mutex_;
  std::map<std::string, Pairing> sessions_;  // by ID
  std::string last_id_;
  int counter_ = 0;
  bool tls_;
  WsTestServer server_;
};

}  // namespace kv::tunnel::testing
