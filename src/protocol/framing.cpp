/*
 * Builds and reads length-framed messages: a 16-byte decimal header padded with spaces, then the
 * body. The reader fills the header from a ByteSource, asking only for the bytes still missing,
 * then parses it, refuses lengths over MAX_BODY_SIZE and reads the body in pieces of at most 64
 * KiB. It never asks for more than the current message still needs, so the next call starts
 * exactly at the next header. Every failure comes back as a Received with an empty body.
 */
#include "protocol/framing.h"

#include "common/logger.h"

#include <fmt/format.h>

#include <algorithm>

namespace kv::protocol {

namespace {

// Body bytes are requested in pieces of at most this size, so the buffer grows with
// what has arrived rather than with what was announced.
constexpr std::size_t kReadPiece = 64 * 1024;

// A fixed set that does not depend on the locale, unlike std::isspace.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

Received failure(Received::Outcome outcome, std::string why) {
  Received r;
  r.outcome = outcome;
  r.error = std::move(why);
  return r;
}

}  // namespace

// For example, 33 gives "33" plus 14 spaces. The resize only pads: a number longer than sixteen
// digits is kept whole.
std::string length_header(std::size_t size) {
  std::string header = std::to_string(size);
  header.resize(std::max(header.size(), HEADER_SIZE), ' ');
  return header;
}

// Leading zeros are accepted: "0000000000000033" gives 33. "1 2" fails, because after the trailing
// whitespace the scan stops at '2' instead of the end.
std::optional<std::size_t> parse_length_header(std::string_view header) {
  std::size_t i = 0;
  while (i < header.size() && is_whitespace(header[i])) ++i;
  std::size_t start = i;
  std::size_t value = 0;
  while (i < header.size() && header[i] >= '0' && header[i] <= '9') {
    value = value * 10 + static_cast<std::size_t>(header[i] - '0');
    ++i;
  }
  std::size_t digits = i - start;
  while (i < header.size() && is_whitespace(header[i])) ++i;
  // Sixteen digits fit easily in 64 bits, so value cannot have wrapped.
  if (digits == 0 || digits > HEADER_SIZE || i != header.size()) return std::nullopt;
  return value;
}

std::error_code send_data_to_socket(const LoopbackSocket& connection, std::string_view body) {
  // Header and body are built into one buffer, so send_all gets a single message.
  std::string message = length_header(body.size());
  message.append(body);
  std::error_code ec = connection.send_all(message);
  if (ec) KV_LOG_ERROR("ERROR WHILE SENDING: {}", ec.message());
  return ec;
}

Received get_data_from_socket(ByteSource& source) {
  using Outcome = Received::Outcome;
  using Status = ReceiveResult::Status;

  char header[HEADER_SIZE];
  std::size_t have = 0;
  while (have < HEADER_SIZE) {
    ReceiveResult r = source.read(header + have, HEADER_SIZE - have);
    switch (r.status) {
      case Status::data:
        // A data result with zero bytes would otherwise repeat this loop forever.
        if (r.count == 0) return failure(Outcome::connection_failure, "byte source returned no bytes");
        have += r.count;
        break;
      case Status::closed:
        // A default Received has outcome closed and an empty body.
        return {};
      case Status::timeout:
        return failure(Outcome::error, "time-out while waiting for a message header");
      case Status::failure:
        return failure(Outcome::connection_failure, r.error.message());
    }
  }

  std::string_view header_text(header, HEADER_SIZE);
  auto length = parse_length_header(header_text);
  if (!length) return failure(Outcome::error, "invalid message header");
  if (*length > MAX_BODY_SIZE) {
    KV_LOG_ERROR("Peer message of {} bytes is over the limit of {} bytes", *length, MAX_BODY_SIZE);
    // The header is consumed but the body is not, so the stream can no longer be read message by
    // message.
    return failure(Outcome::connection_failure, fmt::format("message of {} bytes is too large", *length));
  }

  Received message;
  message.outcome = Outcome::message;
  while (message.body.size() < *length) {
    std::size_t old_size = message.body.size();
    std::size_t piece = std::min(*length - old_size, kReadPiece);
    message.body.resize(old_size + piece);
    ReceiveResult r = source.read(message.body.data() + old_size, piece);
    // The buffer is grown by the piece, then shrunk to what arrived. For a length of 100000 with
    // 1000 bytes delivered, it goes to 65536, then 1000, and the next piece is 65536 again.
    message.body.resize(old_size + (r.status == Status::data ? r.count : 0));
    switch (r.status) {
      case Status::data:
        if (r.count == 0) return failure(Outcome::connection_failure, "byte source returned no bytes");
        break;
      case Status::closed:
        return {};
      case Status::timeout:
        return failure(Outcome::connection_failure, "time-out inside a message body");
      case Status::failure:
        return failure(Outcome::connection_failure, r.error.message());
    }
  }
  return message;
}

Received get_data_from_socket(const LoopbackSocket& connection) {
  SocketByteSource source(connection);
  return get_data_from_socket(source);
}

}  // namespace kv::protocol
