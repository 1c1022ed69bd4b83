#pragma once
// Test helper: records (level, bare message) of everything the shared logger emits while
// it lives, so tests can check which lines were logged, at which level and in which order.
#include "common/logger.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string message;
};

class LogRecords {
 public:
  LogRecords() : sink_(std::make_shared<Sink>()) { kv::logger().sinks().push_back(sink_); }
  ~LogRecords() {
    auto& sinks = kv::logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogRecords(const LogRecords&) = delete;
  LogRecords& operator=(const LogRecords&) = delete;

  std::vector<LogRecord> all() const {
    std::lock_guard lock(sink_->records_mutex);
    return sink_->records;
  }
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& r : all())
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  bool contains(const std::string& part) const {
    for (const auto& r : all())
      if (r.message.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex records_mutex;
    std::vector<LogRecord> records;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(records_mutex);
      records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace kvtest
