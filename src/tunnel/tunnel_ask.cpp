/*
 * Bridges the ask side's loopback stream server to the relay: WebSocket runs the relay client on
 * its own thread and turns relay messages into state, while AskServer's thread reads the stream
 * server and forwards its bytes. After the opening request the relay issues a session and channel,
 * then announces a helper, which makes WebSocket connect the shared SocketSlot to the stream
 * server; an ok-forwarding message then switches forwarding on. Relay data is written into the
 * slot's socket, and stream server data goes out only while connected, forwarding and running all
 * hold. Each side watches the other's running flag to end its own loop.
 */
#include "tunnel/tunnel_ask.h"

#include "common/logger.h"
#include "protocol/relay_messages.h"

namespace kv::tunnel_ask {

namespace protocol = kv::protocol;

// The WsClient callbacks capture this; the destructor stops the client and joins the thread
// running it before members go away.
WebSocket::WebSocket(std::shared_ptr<tunnel::SocketSlot> tcp_socket, std::string auth_server_host, int local_port,
                     tunnel::ProxySetting proxy)
    : tcp_socket_(std::move(tcp_socket)),
      local_port_(local_port),
      proxy_(std::move(proxy)),
      ws_(std::move(auth_server_host), tunnel::WsCallbacks{
                                           [this] { on_open(); },
                                           [this](std::string payload) { on_message(std::move(payload)); },
                                           [this](std::string e) { on_error(std::move(e)); },
                                           [this] { on_close(); },
                                       }) {}

WebSocket::~WebSocket() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void WebSocket::start() {
  thread_ = std::thread([this] { run(); });
}

void WebSocket::run() {
  if (!proxy_.use_proxy) return ws_.run();
  KV_LOG_INFO("Use proxy");
  // A missing or empty host or an unset port all end here.
  if (!proxy_.host || proxy_.host->empty() || !proxy_.port) {
    // Nothing to connect to: the same outcome as a proxy that cannot be reached.
    on_error("The proxy is switched on but its host or port is not set");
    // on_close is called by hand since nothing was opened, so running drops and the bridge is
    // woken as after a real close.
    on_close();
    return;
  }
  ws_.run(tunnel::ProxyEndpoint{*proxy_.host, *proxy_.port});
}

void WebSocket::on_open() {
  KV_LOG_DEBUG("{}", protocol::ASK_HELP);
  ws_.send_text(std::string(protocol::ASK_HELP));
}

void WebSocket::on_message(std::string payload) {
  // Recognition is given the current forwarding flag; a dropped result is ignored below.
  auto seen = protocol::recognise_ask_message(payload, forwarding);
  switch (seen.kind) {
    case protocol::AskMessage::close:
    case protocol::AskMessage::full:
      stop();
      break;
    case protocol::AskMessage::connected: {
      // Only the first connected message connects; a repeat leaves the socket and its published
      // address alone.
      if (connected) break;
      std::error_code ec;
      auto socket = protocol::LoopbackSocket::connect(local_port_, ec);
      // A failed connect leaves connected false, so a later connected message tries again.
      if (!socket.valid()) {
        KV_LOG_ERROR("Cannot connect to the stream server on port {}: {}", local_port_, ec.message());
        break;
      }
      if (auto address = socket.local_address()) local_address.set(*address);
      // connected is set only when the slot takes the socket.
      if (tcp_socket_->store(std::move(socket))) connected = true;
      break;
    }
    case protocol::AskMessage::ok_ask:
      if (seen.issued) {
        // The channel goes first: forward() needs it as soon as anything is forwarded.
        channel.set(seen.issued->channel);
        session.set({seen.issued->id, seen.issued->pwd});
      }
      break;
    case protocol::AskMessage::ok_forwarding:
      forwarding = true;
      break;
    case protocol::AskMessage::data: {
      // Set on any data message, even one that fails to decode, as the sign that the helper has
      // sent something.
      client_logged = true;
      auto bytes = protocol::decode_relay_data_message(payload);
      if (!bytes) break;
      auto socket = tcp_socket_->get();
      if (!socket) {
        KV_LOG_ERROR("Relay data arrived before the stream server was connected; dropped");
        break;
      }
      if (auto ec = socket->send_all(*bytes)) KV_LOG_ERROR("Writing to the stream server failed: {}", ec.message());
      break;
    }
    case protocol::AskMessage::dropped:
      break;
  }
}

void WebSocket::on_error(std::string e) {
  // The supervisor logs the error when it picks it up.
  error.set(std::move(e));
  // The error is published before stopping, so it is already there when running drops.
  stop();
}

void WebSocket::on_close() {
  KV_LOG_INFO("### CLOSED ###");
  // connected is left as it is; only the per-helper flags are cleared.
  client_logged = false;
  forwarding = false;
  running = false;
  // The bridge may be blocked reading the stream server; without the relay there is
  // nothing left to bridge, so wake it rather than wait for the next frame.
  tcp_socket_->shutdown();
}

void WebSocket::forward(std::string_view chunk) {
  auto token = channel.get();
  if (!token) {
    KV_LOG_INFO("No channel yet; chunk of {} bytes dropped", chunk.size());
    return;
  }
  // send_binary returns a reason when the frame cannot go out, for example after the relay closed;
  // it is only logged.
  if (auto failure = ws_.send_binary(protocol::build_relay_data_message(*token, chunk))) KV_LOG_INFO("{}", *failure);
}

void WebSocket::stop() {
  forwarding = false;
  running = false;
  ws_.close();
}

AskServer::AskServer(std::string auth_server_host, int local_port, tunnel::ProxySetting proxy)
    : tcp_socket(std::make_shared<tunnel::SocketSlot>()),
      web_socket(std::make_unique<WebSocket>(tcp_socket, std::move(auth_server_host), local_port, std::move(proxy))) {
  // The relay conversation starts here; start() only adds the bridge thread.
  web_socket->start();
}

AskServer::~AskServer() {
  stop();
  if (thread_.joinable()) thread_.join();
  // web_socket is destroyed only after the bridge thread has joined, since that thread
  // dereferences it.
  web_socket.reset();
}

void AskServer::start() {
  thread_ = std::thread([this] { run(); });
}

void AskServer::copy_from_web_socket() {
  client_logged = web_socket->client_logged.load();
  if (auto s = web_socket->session.get()) session.set(*s);
  if (auto e = web_socket->error.get()) error.set(*e);
}

void AskServer::run() {
  char buffer[buffer_size];
  while (web_socket->running && running) {
    std::this_thread::sleep_for(delay);
    copy_from_web_socket();
    // Until a helper is connected and forwarding, the loop only republishes state every delay.
    if (!(web_socket->forwarding && web_socket->connected && web_socket->running)) continue;
    auto socket = tcp_socket->get();
    // Blocks until the stream server writes, closes its end, or a stop shuts the slot down.
    auto got = socket->receive(buffer, buffer_size);
    if (got.status == protocol::ReceiveResult::Status::closed) break;
    if (got.status != protocol::ReceiveResult::Status::data) {
      // Our own stop() shuts the socket down to wake this read; only a failure we did
      // not cause is worth a line.
      if (running && web_socket->running) KV_LOG_ERROR("Reading from the stream server failed: {}", got.error.message());
      break;
    }
    KV_LOG_DEBUG("RECEIVING from localsocket: {}", got.count);
    // forwarding is checked again since it may have dropped during the blocking read.
    if (web_socket->forwarding) web_socket->forward(std::string_view(buffer, got.count));
  }
  // A last copy publishes the final error and client_logged after the loop.
  copy_from_web_socket();
  stop();
}

void AskServer::stop() {
  KV_LOG_INFO("Stopping Websocket ...");
  running = false;
  tcp_socket->shutdown();
  web_socket->stop();
}

}  // namespace kv::tunnel_ask
