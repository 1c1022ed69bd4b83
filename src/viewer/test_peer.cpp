/*
 * Provides the ask side of one loopback stream for the viewer tests. The constructor listens on a
 * port the system picks. accept_and_send accepts one connection on a helper thread, fills conn_
 * and client_port_, and may send a first framed message. send, send_raw, receive and client_port
 * use conn_, so its future must be waited on first.
 */
#include "viewer/test_peer.h"

#include <stdexcept>

#include "protocol/framing.h"

namespace kv::viewer::testing {

AskPeer::AskPeer() {
  std::error_code ec;
  // Port 0 leaves the choice to the system, and 4 is the backlog. local_address then reports the
  // port that was actually bound.
  listener_ = protocol::LoopbackSocket::listen(0, 4, ec);
  auto local = listener_.local_address();
  if (!listener_.valid() || !local) throw std::runtime_error("test peer cannot listen: " + ec.message());
  port_ = local->port;
}

AskPeer::~AskPeer() = default;

std::future<void> AskPeer::accept_and_send(std::optional<std::string> first) {
  return std::async(std::launch::async, [this, first] {
    std::error_code ec;
    conn_ = listener_.accept(ec);
    auto peer = conn_.peer_address();
    if (!conn_.valid() || !peer) throw std::runtime_error("test peer accept failed: " + ec.message());
    client_port_ = peer->port;
    if (first) protocol::send_data_to_socket(conn_, *first);
  });
}

void AskPeer::send(const std::string& body) { protocol::send_data_to_socket(conn_, body); }

// This skips the framing, so a test can put arbitrary bytes on the stream.
void AskPeer::send_raw(const std::string& bytes) { conn_.send_all(bytes); }

std::optional<std::string> AskPeer::receive(std::chrono::milliseconds limit) {
  // The timeout is set again on every call. Any outcome other than a whole message, such as a
  // timeout or a closed stream, becomes nullopt.
  conn_.set_receive_timeout(static_cast<int>(limit.count()));
  auto r = protocol::get_data_from_socket(conn_);
  if (r.outcome != protocol::Received::Outcome::message) return std::nullopt;
  return r.body;
}

void AskPeer::close_connection() { conn_.close(); }

// For example, settings_body(4, 2, "L", "True") gives "SETTINGS WIDTH=4 HEIGHT=2 COLOR_MODE=L
// SAFE_MODE=True SYSTEM=Linux".
std::string settings_body(int width, int height, const std::string& mode, const std::string& safe) {
  return "SETTINGS WIDTH=" + std::to_string(width) + " HEIGHT=" + std::to_string(height) + " COLOR_MODE=" + mode +
         " SAFE_MODE=" + safe + " SYSTEM=Linux";
}

}  // namespace kv::viewer::testing
