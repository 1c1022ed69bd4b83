#include "relay/relay_log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

#include "common/logger.h"

namespace kv::relay {

spdlog::logger& relay_logger() {
  static std::shared_ptr<spdlog::logger> instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(kv::make_line_formatter());
    auto l = std::make_shared<spdlog::logger>("kestrelview-relay", sink);
    l->set_level(spdlog::level::info);
    // Tests and operators read the log while the relay runs; lines must not sit in a buffer.
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *instance;
}

}  // namespace kv::relay
