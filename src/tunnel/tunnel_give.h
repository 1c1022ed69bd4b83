#pragma once
// The give side's tunnel: joins the viewer's stream client to the relay. The tunnel is
// the loopback TCP server here, and its relay connection never goes through a proxy.
//
// WebSocket owns the relay connection and runs it on its own thread: it asks to join
// the session, reacts to the relay's answer and writes incoming relay data into the
// viewer's connection. GiveClient owns WebSocket and the listening socket; its thread
// waits for the relay's answer, accepts the viewer's one connection (and only the
// viewer's: see set_viewer_address), announces it to the relay, then reads the viewer in
// chunks and hands each to WebSocket. Flags are atomics polled by other threads; channel
// and error are published whole. stop() of either may be called from any thread, any
// number of times; destroying an object stops it and joins its thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "protocol/loopback_socket.h"
#include "tunnel/published.h"
#include "tunnel/ws_client.h"

namespace kv::tunnel_give {

inline constexpr std::size_t buffer_size = 2048;
inline constexpr std::chrono::milliseconds delay{5};
// How long an accepted connection may wait for the viewer to publish its address
// before it counts as a stranger's.
inline constexpr std::chrono::seconds viewer_address_wait{5};

class WebSocket {
 public:
  WebSocket(std::string session_id, std::string session_pwd, std::string auth_server_host);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  void start();  // runs run() on this object's thread
  void run();
  void on_open();
  void on_message(std::string payload);
  void on_error(std::string error);
  void on_close();
  void forward(std::string_view chunk);
  // Queues one service text; the reason on failure.
  std::optional<std::string> send_service(std::string text);
  void stop();

  const tunnel::Session session;
  tunnel::SocketSlot tcp_connection;
  std::atomic<bool> running{true};
  std::atomic<bool> accepted{false};
  std::atomic<bool> forwarding{false};
  std::atomic<bool> need_init{false};
  tunnel::Latest<std::string> channel;
  tunnel::Latest<std::string> error;

 private:
  tunnel::WsClient ws_;
  std::thread thread_;
};

class GiveClient {
 public:
  // Starts the relay conversation, then listens on 127.0.0.1:local_port. Throws
  // std::system_error when the port cannot be bound, after closing the relay connection.
  GiveClient(std::string session_id, std::string session_pwd, std::string auth_server_host, int local_port);
  ~GiveClient();
  GiveClient(const GiveClient&) = delete;
  GiveClient& operator=(const GiveClient&) = delete;

  void start();  // runs run() on this object's thread
  void run();
  void stop();

  // The viewer's stream client calls this with its own local address right after it
  // connects; the tunnel accepts only the connection that comes from there.
  void set_viewer_address(protocol::Endpoint address) { viewer_address_.set(std::move(address)); }

  std::unique_ptr<WebSocket> web_socket;
  tunnel::Latest<std::string> error;
  std::atomic<bool> running{true};
  std::atomic<bool> accepted{false};
  int local_port() const { return local_port_; }

 private:
  std::optional<protocol::LoopbackSocket> accept_viewer();

  int local_port_;
  protocol::LoopbackSocket tcp_socket_;
  tunnel::Latest<protocol::Endpoint> viewer_address_;
  std::thread thread_;
};

}  // namespace kv::tunnel_give
