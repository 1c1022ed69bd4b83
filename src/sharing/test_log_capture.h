#pragma once
// Captures the bare messages the shared logger emits while it lives, for tests that
// check log lines byte for byte. Safe to read while other threads log.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "common/logger.h"

namespace kv::sharing::testing {

class StringSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(spdlog::level::to_string_view(msg.level).data(), spdlog::level::to_string_view(msg.level).size());
    text_ += '|';
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += '\n';
  }
  void flush_() override {}

 private:
  std::string text_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<StringSink>()) { kv::logger().sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = kv::logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far as "level|message\n" (levels: debug, info, warning, error).
  std::string text() const { return sink_->text(); }

 private:
  std::shared_ptr<StringSink> sink_;
};

}  // namespace kv::sharing::testing
