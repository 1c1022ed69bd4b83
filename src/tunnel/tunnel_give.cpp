/*
 * Bridges the viewer's loopback connection to the relay on the helper's side: WebSocket runs the
 * relay client on its own thread and handles the relay's answers, while GiveClient listens on the
 * local port, waits for acceptance, accepts the viewer, announces it and forwards its bytes. An ok
 * answer carrying a channel sets accepted, forwarding and need_init together; GiveClient's loop
 * then sends one connected message with that channel and clears need_init. Refusals become error
 * texts and stop the relay connection. Relay data is written into tcp_connection, the SocketSlot
 * GiveClient fills with the viewer, and stopping either object shuts that slot so blocked reads
 * return.
 */
#include "tunnel/tunnel_give.h"

#include <system_error>

#include "common/logger.h"
#include "protocol/relay_messages.h"

namespace kv::tunnel_give {

namespace protocol = kv::protocol;

namespace {
// The wait for the relay's answer.
constexpr std::chrono::milliseconds answer_poll{200};
}  // namespace

WebSocket::WebSocket(std::string session_id, std::string session_pwd, std::string auth_server_host)
    : session{std::move(session_id), std::move(session_pwd)},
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
  // Always direct: the helper's side never uses the proxy setting.
  ws_.run();
}

void WebSocket::on_open() {
  KV_LOG_INFO("REQUEST AUTH");
  // The only place the password is sent; no log line here includes it.
  ws_.send_text(protocol::give_help_text(session.id, session.pwd));
}

void WebSocket::on_message(std::string payload) {
  auto seen = protocol::recognise_give_message(payload);
  switch (seen.kind) {
    case protocol::GiveMessage::close:
    case protocol::GiveMessage::full:
      stop();
      break;
    // Each refusal publishes its fixed error text before stopping, so GiveClient's wait loop
    // copies it.
    case protocol::GiveMessage::session_expired:
      error.set(std::string(protocol::ERROR_SESSION_EXPIRED));
      stop();
      break;
    case protocol::GiveMessage::session_not_found:
      error.set(std::string(protocol::ERROR_SESSION_NOT_FOUND));
      stop();
      break;
    case protocol::GiveMessage::unknown_service:
      error.set(std::string(protocol::ERROR_UNKNOWN));
      stop();
      break;
    case protocol::GiveMessage::ok_give:
      // An ok answer without a channel changes nothing, so the client keeps waiting.
      if (seen.channel) {
        channel.set(*seen.channel);
        accepted = true;
        forwarding = true;
        need_init = true;
      }
      break;
    case protocol::GiveMessage::data: {
      auto bytes = protocol::decode_relay_data_message(payload);
      if (!bytes) break;
      auto connection = tcp_connection.get();
      // The slot is empty until GiveClient has accepted the viewer.
      if (!connection) {
        KV_LOG_ERROR("Relay data arrived before the viewer was connected; dropped");
        break;
      }
      if (auto ec = connection->send_all(*bytes)) KV_LOG_ERROR("Writing to the viewer failed: {}", ec.message());
      break;
    }
  }
}

void WebSocket::on_error(std::string e) {
  KV_LOG_ERROR("{}", e);
  error.set(std::move(e));
  stop();
}

void WebSocket::on_close() {
  KV_LOG_INFO("### CLOSED ###");
  forwarding = false;
  running = false;
  // Wake the bridge blocked on the viewer: with the relay gone the viewer sees the end
  // of its stream at once instead of at its next write.
  tcp_connection.shutdown();
}

void WebSocket::forward(std::string_view chunk) {
  // forwarding is false after any stop, so chunks arriving after the relay went are dropped
  // silently.
  if (!forwarding) return;
  auto token = channel.get();
  if (!token) return;
  if (auto failure = ws_.send_binary(protocol::build_relay_data_message(*token, chunk))) KV_LOG_INFO("{}", *failure);
}

std::optional<std::string> WebSocket::send_service(std::string text) {
  return ws_.send_text(std::move(text));
}

void WebSocket::stop() {
  forwarding = false;
  running = false;
  ws_.close();
}

GiveClient::GiveClient(std::string session_id, std::string session_pwd, std::string auth_server_host, int local_port)
    : web_socket(std::make_unique<WebSocket>(std::move(session_id), std::move(session_pwd), std::move(auth_server_host))),
      local_port_(local_port) {
  // The relay connection starts before listening, so a listen failure must tear it down.
  web_socket->start();
  std::error_code ec;
  // A backlog of 10 lets a stranger's pending connection queue without blocking the viewer's.
  tcp_socket_ = protocol::LoopbackSocket::listen(local_port, 10, ec);
  if (!tcp_socket_.valid()) {
    web_socket.reset();  // closes the relay connection it started
    throw std::system_error(ec, "Cannot listen on 127.0.0.1:" + std::to_string(local_port));
  }
  // An error the relay client already reported is copied over at once.
  if (auto e = web_socket->error.get()) error.set(*e);
}

GiveClient::~GiveClient() {
  stop();
  if (thread_.joinable()) thread_.join();
  web_socket.reset();
}

void GiveClient::start() {
  thread_ = std::thread([this] { run(); });
}

// Loops until a connection comes from the address the viewer published; any other is logged and
// released as the loop goes round.
std::optional<protocol::LoopbackSocket> GiveClient::accept_viewer() {
  while (running) {
    std::error_code ec;
    auto connection = tcp_socket_.accept(ec);
    if (!connection.valid()) {
      // stop() shuts the listening socket, so a failed accept while stopping is not logged.
      if (running) KV_LOG_ERROR("Accepting the viewer failed: {}", ec.message());
      return std::nullopt;
    }
    auto peer = connection.peer_address();
    // The viewer publishes its address right after its connect returns, which can be a
    // moment after our accept did.
    auto deadline = std::chrono::steady_clock::now() + viewer_address_wait;
    auto expected = viewer_address_.get();
    // With a 5 ms delay and a 5 s limit this is up to about 1000 polls; a published address ends
    // the wait at once.
    while (!expected && running && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(delay);
      expected = viewer_address_.get();
    }
    // A missing peer address or a wait that ran out both count as a stranger.
    if (peer && expected && *peer == *expected) return connection;
    if (!running) return std::nullopt;
    KV_LOG_WARNING("Refused a local connection from {}:{} that is not the viewer's", peer ? peer->host : "?",
                   peer ? peer->port : 0);
  }
  return std::nullopt;
}

void GiveClient::run() {
  // Polls every 200 ms, copying any refusal text so the owner sees it.
  while (!web_socket->accepted && running) {
    if (auto e = web_socket->error.get()) error.set(*e);
    std::this_thread::sleep_for(answer_poll);
  }
  // Set even when stopped before acceptance, so anything waiting on accepted learns that the wait
  // is over.
  accepted = true;
  if (running) {
    if (auto viewer = accept_viewer()) {
      // Stored before reading so on_message can write relay data into it and stop() can shut it.
      web_socket->tcp_connection.store(std::move(*viewer));
      auto connection = web_socket->tcp_connection.get();
      char buffer[buffer_size];
      while (web_socket->running && !web_socket->error.get() && running) {
        std::this_thread::sleep_for(delay);
        // The announcement goes out only after the viewer is connected, so data from the ask side
        // finds the viewer's socket.
        if (web_socket->need_init) {
          auto token = web_socket->channel.get();
          if (auto failure = web_socket->send_service(protocol::connected_text(token.value_or(""))))
            KV_LOG_INFO("{}", *failure);
          web_socket->need_init = false;
        }
        if (web_socket->running) {
          // Blocks until the viewer writes, closes, or a stop shuts the connection down.
          auto got = connection->receive(buffer, buffer_size);
          if (got.status == protocol::ReceiveResult::Status::closed) break;
          if (got.status != protocol::ReceiveResult::Status::data) {
            if (running && web_socket->running) KV_LOG_ERROR("Reading from the viewer failed: {}", got.error.message());
            break;
          }
          KV_LOG_DEBUG("RECEIVING from localsocket: {}", got.count);
          if (web_socket->forwarding) web_socket->forward(std::string_view(buffer, got.count));
        } else if (!web_socket->need_init) {
          running = false;
          web_socket->stop();
        }
      }
    }
  }
  running = false;
}

void GiveClient::stop() {
  KV_LOG_INFO("Stopping Websocket ...");
  running = false;
  web_socket->stop();
  // Shutting the listener wakes an accept blocked in accept_viewer.
  tcp_socket_.shutdown();
  // Wakes a bridge read blocked on the viewer's connection.
  web_socket->tcp_connection.shutdown();
}

}  // namespace kv::tunnel_give
