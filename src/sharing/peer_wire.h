#pragma once
// The ask side's end of the loopback stream: the socket, the length-framed peer
// messages and the strict reader of mouse and CHAR payloads. Kept behind this one header
// so that the streamer and the input replay do not care where the shared wire code
// lives; it moves to the protocol library's versions once those exist. No threads of its
// own; one reader and one writer per connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::sharing::wire {

// An owned POSIX socket descriptor; shutdown() wakes a thread blocked in accept or recv
// on it from any other thread, close happens in the destructor only, so a descriptor
// number is never reused while another thread may still use it.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void shutdown() const;

 private:
  int fd_ = -1;
};

// An IPv4 address and port, as the kernel reports them.
struct Endpoint {
  std::string ip;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

// A TCP socket listening on ip:port with address reuse and a backlog of 5. Throws
// std::system_error when it cannot bind or listen.
Socket listen_on(const std::string& ip, int port);
// Blocks until a connection arrives; nullopt when the socket was shut down or failed.
std::optional<Socket> accept_one(const Socket& listener, Endpoint* peer);
Endpoint local_endpoint(const Socket& socket);
// A TCP connection to ip:port; throws std::system_error.
Socket connect_to(const std::string& ip, int port);

enum class Received { message, error, closed, failure };
struct ReceiveResult {
  Received outcome;
  std::string body;   // the body for message
  std::string error;  // the reason for error and failure
};

// Sends the 16-byte length header and the body in one write, without SIGPIPE. On
// failure logs "ERROR WHILE SENDING: " with the system's text and returns false.
bool send_data_to_socket(const Socket& socket, std::string_view body);
// Receives one whole message, reading nothing past its end.
ReceiveResult get_data_from_socket(const Socket& socket);

// A payload in the list text encoding: integers and texts (as code points).
using PayloadItem = std::variant<std::int64_t, std::u32string>;
struct Payload {
  bool is_pair = false;
  std::vector<PayloadItem> items;
};

// Strict reader: accepts only the shapes the message type allows ("MOUSE_EVT_MOTION" and
// the button names: two integers as list or pair; "MOUSE_EVT_MOUSEWHEEL": a list of one
// integer; "CHAR": up to three of "ctrl", "alt", "shift" in that order, one text of one
// character, one integer). Anything else gives nullopt and, in error, the reason.
std::optional<Payload> parse_payload(std::string_view type, std::string_view payload, std::string* error = nullptr);

}  // namespace kv::sharing::wire
