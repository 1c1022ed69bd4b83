/*
 * Implements LoopbackSocket over POSIX IPv4 TCP calls. listen and connect check the address with
 * make_address and open a close-on-exec stream socket; on any failure they return an invalid
 * object with ec set, and the half-built local socket closes its descriptor in its destructor.
 * accept, receive and send_all check the atomic shut_down_ flag so that a shutdown() from another
 * thread is reported as connection_aborted. Connected and accepted sockets get TCP_NODELAY, and
 * listening sockets get SO_REUSEADDR.
 */
#include "protocol/loopback_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::protocol {

namespace {

// Must be called right after the failing system call, before any other call can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Rejects ports outside 0 to 65535 and any host that is not a dotted IPv4 address with
// invalid_argument, before any descriptor exists.
bool make_address(const std::string& host, int port, sockaddr_in& addr, std::error_code& ec) {
  addr = {};
  addr.sin_family = AF_INET;
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return true;
}

std::optional<Endpoint> to_endpoint(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return std::nullopt;
  return Endpoint{text, ntohs(addr.sin_port)};
}

}  // namespace

LoopbackSocket::~LoopbackSocket() { close(); }

// Sets the source descriptor to -1 so that only one object ever closes it. The flag is copied with
// load() because atomics cannot be moved.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(other.fd_), shut_down_(other.shut_down_.load()) {
  other.fd_ = -1;
}

// Closes this object's own descriptor first, so it is not leaked. A self-move does nothing.
LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    shut_down_ = other.shut_down_.load();
    other.fd_ = -1;
  }
  return *this;
}

LoopbackSocket LoopbackSocket::listen(int port, int backlog, std::error_code& ec) {
  ec.clear();
  sockaddr_in addr;
  if (!make_address(LOOPBACK_HOST, port, addr, ec)) return {};
  LoopbackSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    ec = last_error();
    return {};
  }
  int one = 1;
  // The steps short-circuit, so bind and listen run only after the earlier steps succeed, and
  // errno comes from whichever step failed.
  if (::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd_, backlog) != 0) {
    ec = last_error();
    return {};
  }
  return s;
}

LoopbackSocket LoopbackSocket::connect(int port, std::error_code& ec, const std::string& host) {
  ec.clear();
  sockaddr_in addr;
  if (!make_address(host, port, addr, ec)) return {};
  LoopbackSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    ec = last_error();
    return {};
  }
  int rc;
  do {
    rc = ::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ec = last_error();
    return {};
  }
  // Small peer messages (acknowledgements, input events) should leave at once.
  int one = 1;
  ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

LoopbackSocket LoopbackSocket::accept(std::error_code& ec) const {
  ec.clear();
  for (;;) {
    if (shut_down_) {
      ec = std::make_error_code(std::errc::connection_aborted);
      return {};
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // A connection that arrives as shutdown() is being called is closed instead of being handed
      // to a caller who is already stopping.
      if (shut_down_) {
        ::close(fd);
        ec = std::make_error_code(std::errc::connection_aborted);
        return {};
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return LoopbackSocket(fd);
    }
    // EINTR and a client that reset before being accepted do not end the wait.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // After shutdown, whatever error accept4 gives is reported as connection_aborted, so callers
    // see one code for every shutdown path.
    ec = shut_down_ ? std::make_error_code(std::errc::connection_aborted) : last_error();
    return {};
  }
}

// The shutdown check happens once, before the first send. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and the loop continues after partial sends.
std::error_code LoopbackSocket::send_all(std::string_view bytes) const {
  if (shut_down_) return std::make_error_code(std::errc::connection_aborted);
  if (!valid()) return std::make_error_code(std::errc::bad_file_descriptor);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ReceiveResult LoopbackSocket::receive(char* buffer, std::size_t size) const {
  ReceiveResult r;
  if (shut_down_) {
    r.error = std::make_error_code(std::errc::connection_aborted);
    return r;
  }
  if (!valid()) {
    r.error = std::make_error_code(std::errc::bad_file_descriptor);
    return r;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) {
      r.status = ReceiveResult::Status::data;
      r.count = static_cast<std::size_t>(n);
      return r;
    }
    // recv returning 0 means the peer closed its side, or the local shutdown() ended the read; the
    // flag tells the two apart.
    if (n == 0) {
      // After our own shutdown() recv also returns 0; that is the socket closed under
      // the reader, not the peer's orderly close.
      if (shut_down_) {
        r.error = std::make_error_code(std::errc::connection_aborted);
      } else {
        r.status = ReceiveResult::Status::closed;
      }
      return r;
    }
    if (errno == EINTR) continue;
    r.error = last_error();
    // The SO_RCVTIMEO expiry arrives as EAGAIN or EWOULDBLOCK and is reported as timeout, with
    // error still set. errno is unchanged since last_error() read it, because no call is made in
    // between.
    if (errno == EAGAIN || errno == EWOULDBLOCK) r.status = ReceiveResult::Status::timeout;
    return r;
  }
}

// 1500 ms becomes 1 s and 500000 µs. A zero timeval turns the time-out off.
std::error_code LoopbackSocket::set_receive_timeout(int milliseconds) const {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
  return {};
}

void LoopbackSocket::shutdown() {
  // The flag is set before the system shutdown, so a thread woken by that shutdown already sees it
  // set and reports connection_aborted.
  shut_down_ = true;
  if (valid()) ::shutdown(fd_, SHUT_RDWR);
}

// Can be called more than once: fd_ is set to -1 after the first close, and the destructor relies
// on that.
void LoopbackSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// For a socket listening on port 0, this reports the port the system picked.
std::optional<Endpoint> LoopbackSocket::local_address() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (!valid() || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return to_endpoint(addr);
}

std::optional<Endpoint> LoopbackSocket::peer_address() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (!valid() || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return to_endpoint(addr);
}

}  // namespace kv::protocol
