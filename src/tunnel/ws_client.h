#pragma once
// WsClient: one WebSocket connection to the relay, ws or wss, directly or through an
// HTTP CONNECT proxy.
//
// Threads: run() drives the whole connection on the thread that calls it and calls every
// callback on that thread: on_open once the opening handshake is done, on_message for
// each received message (text and binary alike), on_error with a readable text when the
// connection fails (name resolution, refused connection, proxy, TLS, handshake, lost
// connection), and on_close always, exactly once, last. run() returns after on_close.
// send_text, send_binary and close may be called from any thread, before, during or
// after run(): sends are queued on the connection's strand with one write in flight, and
// close is idempotent. A close asked for by us is never reported through on_error.
//
// TLS always verifies the relay's certificate chain against the system's trusted
// authorities (so SSL_CERT_FILE / SSL_CERT_DIR select them) and the URL's host name, and
// sends the host name as SNI. Idle connections are kept alive with WebSocket pings.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv::tunnel {

// The parts of a ws:// or wss:// URL.
struct WsUrl {
  bool tls = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, at least "/"
  bool default_port = true;
};

// Parses url; on failure returns nullopt and puts the reason into *why.
std::optional<WsUrl> parse_ws_url(std::string_view url, std::string* why);

struct ProxyEndpoint {
  std::string host;
  int port = 0;
};

struct WsCallbacks {
  std::function<void()> on_open;
  std::function<void(std::string payload)> on_message;
  std::function<void(std::string error)> on_error;
  std::function<void()> on_close;
};

class WsClient {
 public:
  WsClient(std::string url, WsCallbacks callbacks);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects (through proxy when given) and runs the connection until it has closed.
  // Call once.
  void run(std::optional<ProxyEndpoint> proxy = std::nullopt);

  // Queue one message. Returns nullopt once queued, or the reason it cannot be sent
  // (not open yet, closing, closed). Blocks while too much is already queued, so a fast
  // sender cannot grow the queue without bound.
  std::optional<std::string> send_text(std::string text);
  std::optional<std::string> send_binary(std::string bytes);

  // Ends the connection (WebSocket close handshake when open, or abandons connecting).
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::tunnel
