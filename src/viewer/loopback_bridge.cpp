/*
 * Carries bytes between the stream server and one viewer over loopback. The constructor listens;
 * connect_ask() dials the stream server and starts the accept thread. That thread admits only the
 * address viewer_address() announced and starts one copy thread per direction. stop() clears
 * running_ and shuts every socket down, unblocking accept and receive; a copy that ends calls it
 * too.
 */
#include "viewer/loopback_bridge.h"

#include <chrono>
#include <stdexcept>

#include "common/logger.h"

namespace kv::viewer {

LoopbackBridge::LoopbackBridge() {
  std::error_code ec;
  listener_ = protocol::LoopbackSocket::listen(0, 5, ec);
  auto local = listener_.local_address();
  if (!listener_.valid() || !local) throw std::runtime_error("loopback bridge cannot listen: " + ec.message());
  viewer_port_ = local->port;
}

LoopbackBridge::~LoopbackBridge() {
  // The accept thread is joined first, so the copy threads it may assign are settled before their
  // joinable() is read.
  stop();
  for (auto* t : {&accept_thread_, &to_viewer_, &to_ask_})
    if (t->joinable()) t->join();
}

void LoopbackBridge::connect_ask(int ask_port) {
  std::error_code ec;
  ask_ = protocol::LoopbackSocket::connect(ask_port, ec);
  auto local = ask_.local_address();
  if (!ask_.valid() || !local) throw std::runtime_error("loopback bridge cannot reach the stream server: " + ec.message());
  {
    // Under the mutex because tunnel_local_address() reads it from the stream server's thread.
    std::lock_guard lock(mutex_);
    ask_local_ = *local;
  }
  connected_ = true;
  accept_thread_ = std::thread([this] { accept_viewer(); });
}

std::optional<protocol::Endpoint> LoopbackBridge::tunnel_local_address() const {
  std::lock_guard lock(mutex_);
  return ask_local_;
}

void LoopbackBridge::viewer_address(const std::string& ip, int port) {
  std::lock_guard lock(mutex_);
  expected_viewer_ = protocol::Endpoint{ip, port};
}

void LoopbackBridge::stop() {
  running_ = false;
  listener_.shutdown();
  ask_.shutdown();
  // viewer_ is taken under the mutex because the accept thread may be moving a connection into it
  // at the same moment.
  std::lock_guard lock(mutex_);
  viewer_.shutdown();
}

void LoopbackBridge::accept_viewer() {
  while (running_) {
    std::error_code ec;
    protocol::LoopbackSocket conn = listener_.accept(ec);
    if (!conn.valid()) return;
    // The viewer tells its address right after connecting; give it a moment.
    auto peer = conn.peer_address();
    bool expected = false;
    // Up to 200 tries 10 ms apart, about 2 s, for viewer_address() to name this peer. An unmatched
    // connection is closed when conn leaves scope, and accepting goes on.
    for (int i = 0; i < 200 && running_ && !expected; ++i) {
      {
        std::lock_guard lock(mutex_);
        expected = peer && expected_viewer_ == peer;
      }
      if (!expected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!expected) {
      KV_LOG_WARNING("Loopback bridge: connection from an unexpected address closed");
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      viewer_ = std::move(conn);
      // Covers a stop() that ran before this assignment and so could not reach this socket.
      if (!running_) viewer_.shutdown();
    }
    to_viewer_ = std::thread([this] { copy(ask_, viewer_); });
    to_ask_ = std::thread([this] { copy(viewer_, ask_); });
    return;
  }
}

void LoopbackBridge::copy(protocol::LoopbackSocket& from, protocol::LoopbackSocket& to) {
  char buffer[65536];
  while (running_) {
    auto r = from.receive(buffer, sizeof buffer);
    if (r.status != protocol::ReceiveResult::Status::data || to.send_all({buffer, r.count})) break;
  }
  // One side has gone: end the other direction too, as a tunnel closing would.
  stop();
}

}  // namespace kv::viewer
