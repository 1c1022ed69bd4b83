#pragma once
// The ask side's tunnel: joins the stream server (a loopback TCP server) to the relay.
//
// WebSocket owns the relay connection and runs it on its own thread: it asks for a
// session, reacts to the relay's service messages, connects the tunnel socket to the
// stream server when a helper has joined, and writes incoming relay data into it.
// AskServer owns WebSocket and the tunnel socket; its thread reads the stream server in
// chunks, hands each chunk to WebSocket, and publishes the relay connection's state
// every 5 ms for the supervisor. Flags are atomics polled by other threads; session,
// channel and error are published whole. stop() of either may be called from any
// thread, any number of times; destroying an object stops it and joins its thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "protocol/loopback_socket.h"
#include "settings/settings.h"
#include "tunnel/published.h"
#include "tunnel/ws_client.h"

namespace kv::tunnel {

// The proxy settings as the tunnels take them.
using ProxySetting = kv::ProxySettings;

}  // namespace kv::tunnel

namespace kv::tunnel_ask {

inline constexpr std::size_t buffer_size = 2048;
inline constexpr std::chrono::milliseconds delay{5};

class WebSocket {
 public:
  WebSocket(std::shared_ptr<tunnel::SocketSlot> tcp_socket, std::string auth_server_host, int local_port,
            tunnel::ProxySetting proxy);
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
  void stop();

  std::atomic<bool> running{true};
  std::atomic<bool> connected{false};
  std::atomic<bool> forwarding{false};
  std::atomic<bool> client_logged{false};
  tunnel::Latest<tunnel::Session> session;
  tunnel::Latest<std::string> channel;
  tunnel::Latest<std::string> error;
  // The tunnel socket's own address once connected, so that the stream server can tell
  // the tunnel's connection from a stranger's.
  tunnel::Latest<protocol::Endpoint> local_address;

 private:
  std::shared_ptr<tunnel::SocketSlot> tcp_socket_;
  int local_port_;
  tunnel::ProxySetting proxy_;
  tunnel::WsClient ws_;
  std::thread thread_;
};

class AskServer {
 public:
  // Starts the relay conversation at once, before start().
  AskServer(std::string auth_server_host, int local_port, tunnel::ProxySetting proxy);
  ~AskServer();
  AskServer(const AskServer&) = delete;
  AskServer& operator=(const AskServer&) = delete;

  void start();  // runs run() on this object's thread
  void run();
  void stop();

  std::shared_ptr<tunnel::SocketSlot> tcp_socket;
  std::unique_ptr<WebSocket> web_socket;
  tunnel::Latest<tunnel::Session> session;
  std::atomic<bool> client_logged{false};
  tunnel::Latest<std::string> error;
  std::atomic<bool> running{true};

 private:
  void copy_from_web_socket();
  std::thread thread_;
};

}  // namespace kv::tunnel_ask
