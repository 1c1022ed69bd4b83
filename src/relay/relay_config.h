#pragma once
// Everything the relay is started with, as read from its command line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::relay {

struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

struct RelayConfig {
  ListenAddress listen{"127.0.0.1", 8765};
  std::string tls_cert;  // both set: every connection is TLS (wss and https)
  std::string tls_key;
  std::string latest_version = "0.1";
  std::size_t max_sessions = 10'000;
  int max_wrong_passwords = 5;
  int max_failures_per_minute = 10;
  std::size_t max_message_size = 1024 * 1024;
  std::size_t max_queue = 8 * 1024 * 1024;
  // Pings go out after half of it without traffic, so with the default a quiet session
  // still shows traffic every 30 s, inside the 60 s after which common proxies drop it.
  std::chrono::seconds idle_timeout{60};
  std::chrono::seconds handshake_timeout{10};
  unsigned threads = 0;  // 0: one per core
};

// "HOST:PORT", "[v6-address]:PORT"; the port is 0 to 65535.
std::optional<ListenAddress> parse_listen(std::string_view text);

}  // namespace kv::relay
