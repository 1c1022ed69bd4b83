#include "viewer/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "viewer/peer_wire.h"

namespace kv::viewer::testing {

AskPeer::AskPeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("test peer cannot listen");
  port_ = ntohs(a.sin_port);
}

AskPeer::~AskPeer() {
  close_connection();
  ::close(listen_fd_);
}

std::future<void> AskPeer::accept_and_send(std::optional<std::string> first) {
  return std::async(std::launch::async, [this, first] {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    conn_fd_ = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (conn_fd_ < 0) throw std::runtime_error("test peer accept failed");
    client_port_ = ntohs(a.sin_port);
    if (first) wire::send_data_to_socket(conn_fd_, *first);
  });
}

void AskPeer::send(const std::string& body) { wire::send_data_to_socket(conn_fd_, body); }

void AskPeer::send_raw(const std::string& bytes) { ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::optional<std::string> AskPeer::receive(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(conn_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto r = wire::get_data_from_socket(conn_fd_);
  if (r.outcome != wire::Received::message) return std::nullopt;
  return r.body;
}

void AskPeer::close_connection() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

std::string settings_body(int width, int height, const std::string& mode, const std::string& safe) {
  return "SETTINGS WIDTH=" + std::to_string(width) + " HEIGHT=" + std::to_string(height) + " COLOR_MODE=" + mode +
         " SAFE_MODE=" + safe + " SYSTEM=Linux";
}

}  // namespace kv::viewer::testing
