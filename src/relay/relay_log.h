#pragma once
// The relay's own logger, "kestrelview-relay", writing to standard output in the same
// line format as the client so that both logs read alike. Passwords and channel tokens
// never go through it; log a session by its ID and a connection by its address.
#include <spdlog/logger.h>

namespace kv::relay {

spdlog::logger& relay_logger();

}  // namespace kv::relay

#define RELAY_LOG(level, ...)                                                                        \
  (::kv::relay::relay_logger().log(                                                                  \
      ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__FUNCTION__)}, level, \
      __VA_ARGS__))
#define RELAY_LOG_DEBUG(...) RELAY_LOG(::spdlog::level::debug, __VA_ARGS__)
#define RELAY_LOG_INFO(...) RELAY_LOG(::spdlog::level::info, __VA_ARGS__)
#define RELAY_LOG_WARNING(...) RELAY_LOG(::spdlog::level::warn, __VA_ARGS__)
#define RELAY_LOG_ERROR(...) RELAY_LOG(::spdlog::level::err, __VA_ARGS__)
