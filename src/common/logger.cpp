/*
 * Builds the program's single spdlog logger and the line format that every sink shares. The first
 * call of logger() creates the logger at INFO, and a call_once attaches the stdout sink exactly
 * once, whichever thread gets there first.
 */
#include "common/logger.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <string_view>

namespace kv {

namespace {

// Level names as the log shows them, left-aligned and padded to 8 characters.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  // Trace shares the DEBUG name, and anything above error, critical included, shows as CRITICAL.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG   "; break;
      case spdlog::level::info: name = "INFO    "; break;
      case spdlog::level::warn: name = "WARNING "; break;
      case spdlog::level::err: name = "ERROR   "; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // The pattern formatter copies its custom flags through clone, so each copy needs its own
  // LevelNameFlag.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::once_flag g_sink_once;

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('*');
  // %s is the short file name, %! the function, %# the line, %* the padded level from
  // LevelNameFlag and %P the process id.
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e %s.%! +%#: %* [%P] %v");
  return f;
}

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> instance = [] {
    auto l = std::make_shared<spdlog::logger>("Kestrelview");
    l->set_level(spdlog::level::info);
    // Trace is the lowest level, so every record is flushed as soon as it is written.
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  std::call_once(g_sink_once, [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(make_line_formatter());
    instance->sinks().push_back(sink);
  });
  return *instance;
}

void logging_setup(bool debug) {
  if (debug) set_debug_level();
}

void set_debug_level() { logger().set_level(spdlog::level::debug); }

}  // namespace kv
