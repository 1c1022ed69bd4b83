/*
 * Frames peer messages as a 16-byte decimal length header and a body. Also writes the list text
 * payloads of mouse and CHAR messages, and wraps bzip2 one-shot compression and bounded
 * decompression. The receiver reads the header, then exactly the stated body length, so the next
 * message stays in the socket.
 */
#include "viewer/peer_wire.h"

#include <bzlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"

namespace kv::viewer::wire {

namespace {
constexpr std::size_t kHeaderSize = 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One to sixteen decimal digits, blanks allowed around them.
std::optional<std::size_t> parse_header(std::string_view h) {
  std::size_t b = 0, e = h.size();
  while (b < e && is_space(h[b])) ++b;
  while (e > b && is_space(h[e - 1])) --e;
  if (b == e) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (h[i] < '0' || h[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(h[i] - '0');
  }
  return n;
}

// Reads exactly want bytes into out (appending); 1 = done, 0 = peer closed, -1 = failure.
int read_exact(int fd, std::string& out, std::size_t want, std::string& error) {
  char buf[65536];
  // Each recv asks for at most what is still wanted, so bytes of the next message are never
  // consumed. A close midway returns 0, leaving the partial bytes in out.
  while (want > 0) {
    ssize_t n = ::recv(fd, buf, want < sizeof buf ? want : sizeof buf, 0);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return -1;
    }
    out.append(buf, static_cast<std::size_t>(n));
    want -= static_cast<std::size_t>(n);
  }
  return 1;
}

void append_text_item(std::string& out, const std::u32string& text) {
  out += 'V';
  for (char32_t c : text) {
    if (c == U'\\') {
      out += "\\u005c";
    } else if (c == U'\n') {
      out += "\\u000a";
    } else if (c <= 0xFF) {
      out += static_cast<char>(c);
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c));
    }
  }
  out += '\n';
}
}  // namespace

bool send_data_to_socket(int fd, std::string_view body) {
  // Left-aligned and padded with spaces to 16 bytes: a 42-byte body gets "42" and fourteen spaces.
  std::string data = fmt::format("{:<16}", body.size());
  data.append(body);
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      KV_LOG_ERROR("ERROR WHILE SENDING: {}", std::strerror(errno));
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

ReceiveResult get_data_from_socket(int fd) {
  std::string header, error;
  int r = read_exact(fd, header, kHeaderSize, error);
  if (r == 0) return {Received::closed, {}, {}};
  if (r < 0) {
    // A receive time-out surfaces as EAGAIN or EWOULDBLOCK. It is recognised by the system's text,
    // which is all that read_exact passes on.
    if (error == std::strerror(EAGAIN) || error == std::strerror(EWOULDBLOCK)) return {Received::error, {}, "timed out"};
    return {Received::failure, {}, error};
  }
  auto length = parse_header(header);
  if (!length) return {Received::error, {}, "invalid length header"};
  std::string body;
  r = read_exact(fd, body, *length, error);
  if (r == 0) return {Received::closed, {}, {}};
  if (r < 0) return {Received::failure, {}, error};
  return {Received::message, std::move(body), {}};
}

std::string encode_int_list(const std::vector<std::int64_t>& items) {
  std::string out = "(lp0\n";
  for (auto v : items) out += fmt::format("I{}\na", v);
  out += '.';
  return out;
}

std::string encode_int_pair(std::int64_t x, std::int64_t y) { return fmt::format("(I{}\nI{}\ntp0\n.", x, y); }

std::string encode_char_list(const std::vector<std::u32string>& texts, std::int64_t key_code) {
  std::string out = "(lp0\n";
  int memo = 1;
  for (const auto& t : texts) {
    append_text_item(out, t);
    // Each text item is followed by a memo number counting up from 1. ctrl, c and key code 99 give
    // "(lp0\nVctrl\np1\naVc\np2\naI99\na.".
    out += fmt::format("p{}\na", memo++);
  }
  out += fmt::format("I{}\na.", key_code);
  return out;
}

std::optional<std::string> bz2_decompress(std::string_view data, std::size_t max_output) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::nullopt;
  s.next_in = const_cast<char*>(data.data());
  s.avail_in = static_cast<unsigned>(data.size());
  std::string out;
  char buf[1 << 16];
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = BZ2_bzDecompress(&s);
    std::size_t produced = sizeof buf - s.avail_out;
    // Checked before appending, so out never grows past max_output.
    if (out.size() + produced > max_output) {
      rc = BZ_OUTBUFF_FULL;
      break;
    }
    out.append(buf, produced);
    // BZ_OK with all input used and nothing produced means the stream stops short. Marking it as
    // an unexpected end stops the loop from spinning. Bytes left after the stream's end also fail
    // below.
    if (rc == BZ_OK && s.avail_in == 0 && produced == 0) rc = BZ_UNEXPECTED_EOF;
  }
  bool ok = rc == BZ_STREAM_END && s.avail_in == 0;
  BZ2_bzDecompressEnd(&s);
  if (!ok) return std::nullopt;
  return out;
}

std::string bz2_compress(std::string_view data) {
  // Leaves room for incompressible input to grow by 1% plus 601 bytes, e.g. 10701 for 10000. size
  // comes back as the compressed length.
  unsigned int size = static_cast<unsigned>(data.size() + data.size() / 100 + 601);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9,
                               0, 0) != BZ_OK)
    return {};
  out.resize(size);
  return out;
}

}  // namespace kv::viewer::wire
