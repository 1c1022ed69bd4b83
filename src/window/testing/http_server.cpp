/*
 * Binds a loopback socket on a port picked by the kernel, then serves on a background thread that
 * polls every 50 ms, so the stop flag set by the destructor is seen quickly. Each accepted
 * connection counts as one request. With a body, the thread reads the request head up to the blank
 * line, sends an HTTP/1.0 reply and closes the socket. Without a body, the socket is kept in held_
 * until destruction, so the client waits for its own timeout.
 */
#include "window/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kvtest {

HttpServer::HttpServer(std::optional<std::string> body, int status) : body_(std::move(body)), status_(status) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick any free port, and getsockname reads it back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once port_ is set, so base_url is usable as soon as the constructor returns.
  thread_ = std::thread([this] { run(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  thread_.join();
  // held_ is touched only by the server thread, so it is closed after the join.
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Counted at accept, before anything is read, so connections that get no answer count too.
    ++requests_;
    if (!body_) {
      held_.push_back(fd);
      continue;
    }
    // Read the request head (bounded), then answer and close.
    std::string head;
    char buf[1024];
    // At most 16384 bytes and 2 s per read; the reply is sent even if the head never ends.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.0 " + std::to_string(status_) + " X\r\nContent-Type: text/plain\r\n" +
                              "Content-Length: " + std::to_string(body_->size()) + "\r\nConnection: close\r\n\r\n" +
                              *body_;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would end the test process.
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace kvtest
