#pragma once
// A small WebSocket server for the tunnel tests, plain or TLS, on 127.0.0.1 at a port
// the system picks, run on its own thread. By default each connection answers what it
// reads:
//   "close"  -> a normal WebSocket close
//   "drop"   -> the TCP connection is cut without a close frame
//   anything else -> echoed back with the same opcode (unless echo is switched off)
// A test can replace that with its own handler (a scripted relay) and push messages to
// a connection from any thread. It records every message and opening handshake it saw.
// The destructor cuts the connections and joins the thread.
#include <atomic>
#include <functional>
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
  // One accepted client. Every call may come from any thread.
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual void send(std::string payload, bool text) = 0;
    virtual void close() = 0;  // WebSocket close handshake
    virtual void drop() = 0;   // cut the TCP connection
    // Closes the socket right here; only while the server's thread is not running.
    virtual void abort_now() = 0;
    int id = 0;
  };
  using Handler = std::function<void(const std::shared_ptr<Connection>&, const ReceivedMessage&)>;

  // With cert_file/key_file the server speaks TLS with that certificate chain.
  WsTestServer(std::string cert_file = {}, std::string key_file = {});
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  int port() const { return port_; }
  // Cuts every connection and stops the server's thread; the destructor does it too.
  void stop();
  void set_echo(bool echo) { echo_ = echo; }
  // Called on the server's thread for every message, instead of the default answers.
  void set_handler(Handler handler);
  std::shared_ptr<Connection> connection(int id) const;
  std::vector<ReceivedMessage> messages() const;
  std::vector<std::string> handshakes() const;  // raw request headers, one per connection
  int connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
  std::atomic<bool> echo_{true};
  std::thread thread_;
};

}  // namespace kv::tunnel::testing
