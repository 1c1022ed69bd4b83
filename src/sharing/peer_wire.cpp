/*
 * Carries length-framed messages over blocking IPv4 TCP sockets and decodes their list-text
 * payloads. Socket owns one descriptor. listen_on, accept_one and connect_to produce sockets, and
 * send_data_to_socket and get_data_from_socket exchange messages on them. Each message is a
 * 16-byte decimal length header padded with blanks, then exactly that many body bytes.
 * parse_payload first decodes a body with PayloadReader into a list or pair of integers and texts.
 * It then accepts it only if the item shape fits the given message type.
 */
#include "sharing/peer_wire.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/logger.h"

namespace kv::sharing::wire {

namespace {

// A 42-byte body is framed as "42" plus 14 spaces. Sixteen digits cannot overflow size_t in
// parse_header.
constexpr std::size_t kHeaderSize = 16;

sockaddr_in make_address(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton returns 1 only for dotted IPv4 text, so a host name such as "localhost" is rejected
  // with EINVAL.
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + ip);
  }
  return address;
}

Endpoint endpoint_of(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return Endpoint{text, ntohs(address.sin_port)};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One to sixteen digits with blanks around them; anything else is not a length.
std::optional<std::size_t> parse_header(std::string_view header) {
  // "42" plus 14 blanks gives 42, and " 7 " gives 7. "4 2", an empty header and an all-blank
  // header give nullopt.
  std::size_t at = 0;
  while (at < header.size() && is_blank(header[at])) ++at;
  std::size_t start = at;
  std::size_t value = 0;
  while (at < header.size() && header[at] >= '0' && header[at] <= '9') {
    value = value * 10 + static_cast<std::size_t>(header[at] - '0');
    ++at;
  }
  if (at == start) return std::nullopt;
  while (at < header.size() && is_blank(header[at])) ++at;
  // Rejects anything left after the trailing blanks, e.g. "12ab".
  if (at != header.size()) return std::nullopt;
  return value;
}

// Reads exactly size bytes into out; false with outcome set when the peer closed or the
// connection failed first.
bool read_exact(int fd, std::size_t size, std::string& out, ReceiveResult& result) {
  // Each recv reads at most 64 KiB, so a larger body takes several calls.
  char buffer[65536];
  while (size > 0) {
    ssize_t n = ::recv(fd, buffer, std::min(size, sizeof buffer), 0);
    // A close in the middle of a message is still reported as closed. Bytes already read stay
    // appended to out.
    if (n == 0) {
      result = ReceiveResult{Received::closed, {}, {}};
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      result = ReceiveResult{Received::failure, {}, std::strerror(errno)};
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the current descriptor before taking the other's. It leaves the other at -1, so only one
// object ever closes a descriptor.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Ends both directions without closing. The descriptor stays owned until the destructor or a move
// assignment.
void Socket::shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Socket listen_on(const std::string& ip, int port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = make_address(ip, port);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), fmt::format("bind {}:{}", ip, port));
  }
  if (::listen(socket.fd(), 5) != 0) {
    throw std::system_error(errno, std::generic_category(), "listen");
  }
  return socket;
}

std::optional<Socket> accept_one(const Socket& listener, Endpoint* peer) {
  for (;;) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer != nullptr) *peer = endpoint_of(address);
      return Socket(fd);
    }
    // Retries an interrupted call and a client that aborted before being accepted. Any other error
    // ends with nullopt.
    if (errno != EINTR && errno != ECONNABORTED) return std::nullopt;
  }
}

Endpoint local_endpoint(const Socket& socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // On failure the caller gets a default Endpoint, not an exception.
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  return endpoint_of(address);
}

Socket connect_to(const std::string& ip, int port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address = make_address(ip, port);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), fmt::format("connect {}:{}", ip, port));
  }
  return socket;
}

bool send_data_to_socket(const Socket& socket, std::string_view body) {
  // Header and body go into one buffer so a single loop sends both. MSG_NOSIGNAL turns a closed
  // peer into an error return instead of SIGPIPE.
  std::string message = fmt::format("{:<16}", body.size());
  message.append(body);
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(socket.fd(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      KV_LOG_ERROR("ERROR WHILE SENDING: {}", std::strerror(errno));
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

ReceiveResult get_data_from_socket(const Socket& socket) {
  // Starts as a message, so read_exact only overwrites it on failure.
  ReceiveResult result{Received::message, {}, {}};
  std::string header;
  if (!read_exact(socket.fd(), kHeaderSize, header, result)) return result;
  std::optional<std::size_t> length = parse_header(header);
  // The header's bytes are consumed and nothing after it is read.
  if (!length) return ReceiveResult{Received::error, {}, "invalid length header"};
  std::string body;
  if (!read_exact(socket.fd(), *length, body, result)) return result;
  result.body = std::move(body);
  return result;
}

namespace {

// Reads the list text encoding left to right; every method fails by returning false.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}

  bool literal(char c) {
    if (at_ < bytes_.size() && bytes_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool peek(char c) const { return at_ < bytes_.size() && bytes_[at_] == c; }
  bool at_end() const { return at_ == bytes_.size(); }

  // The 18-digit cap keeps v below 10^18, inside int64. "123\n" yields 123. The value is written
  // even when the line feed is missing.
  bool digits_then_lf(std::int64_t* value) {
    std::size_t start = at_;
    std::int64_t v = 0;
    while (at_ < bytes_.size() && bytes_[at_] >= '0' && bytes_[at_] <= '9') {
      if (at_ - start >= 18) return false;  // beyond any coordinate or key code
      v = v * 10 + (bytes_[at_] - '0');
      ++at_;
    }
    if (value != nullptr) *value = v;
    return at_ > start && literal('\n');
  }
  // A 'p' line whose number is discarded.
  bool memo() { return literal('p') && digits_then_lf(nullptr); }
  bool integer(std::int64_t* value) {
    if (!literal('I')) return false;
    bool negative = literal('-');
    if (!digits_then_lf(value)) return false;
    if (negative) *value = -*value;
    return true;
  }
  bool text(std::u32string* out) {
    if (!literal('V')) return false;
    while (at_ < bytes_.size() && bytes_[at_] != '\n') {
      auto byte = static_cast<unsigned char>(bytes_[at_++]);
      if (byte != '\\') {
        out->push_back(byte);
        continue;
      }
      int width = literal('u') ? 4 : literal('U') ? 8 : 0;
      if (width == 0 || bytes_.size() - at_ < static_cast<std::size_t>(width)) return false;
      char32_t code = 0;
      for (int i = 0; i < width; ++i) {
        char h = bytes_[at_++];
        int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        if (digit < 0) return false;
        code = code * 16 + static_cast<char32_t>(digit);
      }
      // Values above U+10FFFF fail; values below it are not checked further here.
      if (code > 0x10ffff) return false;
      out->push_back(code);
    }
    return literal('\n');
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Two forms are accepted. A list looks like "(lp0\nI1\naVx\np1\na.". A pair looks like
// "(I100\nI200\ntp0\n.".
std::optional<Payload> read_payload(std::string_view bytes) {
  PayloadReader r(bytes);
  Payload payload;
  if (!r.literal('(')) return std::nullopt;
  // In the list form every item ends with 'a', and a text item is followed by a memo line before
  // it.
  if (r.literal('l')) {
    if (!r.memo()) return std::nullopt;
    while (!r.literal('.')) {
      if (r.peek('I')) {
        std::int64_t value = 0;
        if (!r.integer(&value)) return std::nullopt;
        payload.items.emplace_back(value);
      } else {
        std::u32string text;
        if (!r.text(&text) || !r.memo()) return std::nullopt;
        payload.items.emplace_back(std::move(text));
      }
      if (!r.literal('a')) return std::nullopt;
    }
  } else {
    // Anything after '(' other than 'l' is read as the pair form, which takes only integers.
    // "(tp0\n." yields an empty pair.
    payload.is_pair = true;
    while (!r.literal('t')) {
      std::int64_t value = 0;
      if (!r.integer(&value)) return std::nullopt;
      payload.items.emplace_back(value);
    }
    if (!r.memo() || !r.literal('.')) return std::nullopt;
  }
  // Trailing bytes after the final '.' make the whole payload invalid.
  if (!r.at_end()) return std::nullopt;
  return payload;
}

bool all_integers(const Payload& p) {
  for (const auto& item : p.items) {
    if (!std::holds_alternative<std::int64_t>(item)) return false;
  }
  return true;
}

// Accepts a list of zero to three modifiers in the order ctrl, alt, shift, each at most once, then
// a one-character key, then an integer. ["shift","E",69] passes. ["shift","ctrl","c",3] fails:
// after shift, next is 3, so ctrl is not found.
bool char_shape(const Payload& p) {
  if (p.is_pair || p.items.size() < 2 || p.items.size() > 5) return false;
  static const std::u32string order[] = {U"ctrl", U"alt", U"shift"};
  std::size_t next = 0;
  // Stops before the last two items, which are the key and its code.
  for (std::size_t i = 0; i + 2 < p.items.size(); ++i) {
    const auto* word = std::get_if<std::u32string>(&p.items[i]);
    if (word == nullptr) return false;
    while (next < 3 && order[next] != *word) ++next;
    if (next == 3) return false;
    ++next;
  }
  const auto* key = std::get_if<std::u32string>(&p.items[p.items.size() - 2]);
  return key != nullptr && key->size() == 1 && std::holds_alternative<std::int64_t>(p.items.back());
}

bool is_button_name(std::string_view type) {
  for (std::string_view name : {"MOUSE_EVT_MOUSE_EVENTS", "MOUSE_EVT_LEFT_UP", "MOUSE_EVT_MIDDLE_DOWN",
                                "MOUSE_EVT_MIDDLE_UP", "MOUSE_EVT_RIGHT_DOWN", "MOUSE_EVT_RIGHT_UP",
                                "MOUSE_EVT_LEFT_DCLICK"}) {
    if (type == name) return true;
  }
  return false;
}

}  // namespace

// On failure, error, when not null, gets the reason. An unknown type always fails the shape check.
std::optional<Payload> parse_payload(std::string_view type, std::string_view bytes, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<Payload> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  std::optional<Payload> payload = read_payload(bytes);
  if (!payload) return fail("payload is not in the list text encoding");
  bool fits = false;
  if (type == "MOUSE_EVT_MOTION" || is_button_name(type)) {
    // Either form passes, as long as it holds exactly two integers.
    fits = payload->items.size() == 2 && all_integers(*payload);
  } else if (type == "MOUSE_EVT_MOUSEWHEEL") {
    // The wheel step count must come as a one-integer list, never a pair.
    fits = !payload->is_pair && payload->items.size() == 1 && all_integers(*payload);
  } else if (type == "CHAR") {
    fits = char_shape(*payload);
  }
  if (!fits) return fail("payload does not have the shape of its message");
  return payload;
}

}  // namespace kv::sharing::wire
