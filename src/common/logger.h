#pragma once
// The one logger of the program, "Kestrelview", shared by every module and thread.
// Records go to standard output in the line format
//   YYYY-MM-DD HH:MM:SS,mmm file.cpp.function +line: LEVEL    [pid] message
// and, once the main window exists, to its console as well. Each sink holds its own
// lock, so lines from different threads never interleave.
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace kv {

// The shared logger; created on first use with the stdout sink attached and level INFO.
spdlog::logger& logger();

// Start-up: attaches the stdout sink (once) and sets the level: DEBUG when debug is set,
// otherwise INFO. Never lowers a level that is already DEBUG.
void logging_setup(bool debug);

// Raises the level to DEBUG; nothing lowers it again.
void set_debug_level();

// The stdout line pattern, exposed so that other sinks (the relay's, tests) render
// records byte for byte the same way.
std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace kv

#define KV_LOG(level, ...) \
  (::kv::logger().log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__FUNCTION__)}, level, __VA_ARGS__))
#define KV_LOG_DEBUG(...) KV_LOG(::spdlog::level::debug, __VA_ARGS__)
#define KV_LOG_INFO(...) KV_LOG(::spdlog::level::info, __VA_ARGS__)
#define KV_LOG_WARNING(...) KV_LOG(::spdlog::level::warn, __VA_ARGS__)
#define KV_LOG_ERROR(...) KV_LOG(::spdlog::level::err, __VA_ARGS__)
