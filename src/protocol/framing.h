#pragma once
// Length framing of peer messages on the loopback stream: a 16-byte header holding the
// body's length in decimal, padded with SP on the right, then the body.
//
// The reader knows nothing about sockets: it pulls bytes from a ByteSource, so that tests
// can feed the same bytes in any split. It never reads past the end of the current
// message, so the next header is always read from its first byte, and it grows the body
// buffer as bytes arrive instead of trusting the announced length. Stateless; the
// caller guarantees one reader per connection at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/loopback_socket.h"

namespace kv::protocol {

inline constexpr std::size_t HEADER_SIZE = 16;
// Largest body we accept: room for an 8K RGB frame (7680 x 4320 x 3 bytes) with its
// type word, well under what a stray or hostile header could make us hold.
inline constexpr std::size_t MAX_BODY_SIZE = 256u * 1024 * 1024;

// Where the reader's bytes come from. read() behaves like one receive() of a socket:
// status data always comes with at least one byte.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReceiveResult read(char* buffer, std::size_t size) = 0;
};

// A ByteSource over a connected LoopbackSocket.
class SocketByteSource final : public ByteSource {
 public:
  explicit SocketByteSource(const LoopbackSocket& socket) : socket_(socket) {}
  ReceiveResult read(char* buffer, std::size_t size) override { return socket_.receive(buffer, size); }

 private:
  const LoopbackSocket& socket_;
};

// The outcome of get_data_from_socket.
struct Received {
  enum class Outcome {
    message,             // body holds a whole message body (possibly empty)
    error,               // bad header, or a receive time-out while the header was awaited
    closed,              // the peer closed before a complete header or body arrived
    connection_failure,  // reset, socket shut down or closed under the reader, time-out
                         // inside a body, or a body over MAX_BODY_SIZE
  };
  Outcome outcome = Outcome::closed;
  std::string body;
  std::string error;  // for error and connection_failure: what went wrong, for the log
};

// The 16-byte header for a body of length size.
std::string length_header(std::size_t size);

// The length a header announces, or nullopt unless it is one to sixteen ASCII digits
// with only whitespace (SP, TAB, LF, VT, FF, CR) before and after them.
std::optional<std::size_t> parse_length_header(std::string_view header);

// Sends header and body in one write. Returns the failure instead of throwing, after
// logging "ERROR WHILE SENDING: " with the system's text at error level; the connection
// is left as it is.
std::error_code send_data_to_socket(const LoopbackSocket& connection, std::string_view body);

// Receives one message.
Received get_data_from_socket(ByteSource& source);
Received get_data_from_socket(const LoopbackSocket& connection);

}  // namespace kv::protocol
