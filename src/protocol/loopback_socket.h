#pragma once
// LoopbackSocket: the one RAII wrapper over a POSIX TCP socket on 127.0.0.1 that every
// loopback endpoint uses (stream server, stream client, both tunnels). It owns its file
// descriptor and closes it on destruction.
//
// Threads: one thread owns the object and is the only one to call close() or destroy
// it; it may block in accept() or receive() while another thread calls shutdown(),
// which wakes it (accept fails, receive reports a connection failure) without touching
// the descriptor's lifetime. send_all() may be called from any thread, but callers that
// share a socket between writers must hold their own lock for a whole message.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kv::protocol {

inline constexpr const char* LOOPBACK_HOST = "127.0.0.1";

struct Endpoint {
  std::string host;  // dotted IPv4 address
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

// What one receive() returned.
struct ReceiveResult {
  enum class Status {
    data,     // count bytes arrived
    closed,   // the peer closed its side in order
    timeout,  // a receive time-out expired (only with set_receive_timeout)
    failure,  // reset by the peer, shut down locally, or another socket error
  };
  Status status = Status::failure;
  std::size_t count = 0;
  std::error_code error;
};

class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // A listening socket on 127.0.0.1:port (0 picks a free port), with SO_REUSEADDR so a
  // port just released by another endpoint can be taken at once. Invalid on failure,
  // with ec set.
  static LoopbackSocket listen(int port, int backlog, std::error_code& ec);
  // A connection to host:port (127.0.0.1 unless told otherwise). Invalid on failure.
  static LoopbackSocket connect(int port, std::error_code& ec, const std::string& host = LOOPBACK_HOST);

  // Waits for the next connection. Invalid with ec set on failure, including after
  // shutdown() from another thread.
  LoopbackSocket accept(std::error_code& ec) const;

  // Hands every byte to the connection before returning (partial writes and EINTR are
  // continued). A peer that has gone away gives an error, never SIGPIPE.
  std::error_code send_all(std::string_view bytes) const;

  // One read of at most size bytes.
  ReceiveResult receive(char* buffer, std::size_t size) const;

  // A receive time-out for later receive() calls; zero means none (the default).
  std::error_code set_receive_timeout(int milliseconds) const;

  // Wakes any thread blocked in accept() or receive() on this socket and makes later
  // calls fail; safe from any thread and more than once. The descriptor stays open
  // until close() or destruction.
  void shutdown();
  // Closes the descriptor. Only the owning thread, once no other thread uses the socket.
  void close();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::optional<Endpoint> local_address() const;
  std::optional<Endpoint> peer_address() const;

 private:
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::atomic<bool> shut_down_{false};
};

}  // namespace kv::protocol
