/*
 * Splits a listen text into host and port at its last colon. A bracketed v6 host is returned
 * without its brackets, an empty host is refused, and the port must be a plain decimal number of
 * at most 65535.
 */
#include "relay/relay_config.h"

#include <charconv>

namespace kv::relay {

std::optional<ListenAddress> parse_listen(std::string_view text) {
  // The last colon is taken so that in "[::1]:443" the colons inside the brackets stay part of the
  // host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // The host is never empty here because a colon at position 0 was refused. "[]" is refused by the
  // size test.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare v6 address would be ambiguous with the port
  }
  unsigned value = 0;
  // Parsing into unsigned refuses a sign, and the end test refuses trailing text such as "12x". A
  // number above 65535 such as 65536 is refused after it parses.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return std::nullopt;
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace kv::relay
