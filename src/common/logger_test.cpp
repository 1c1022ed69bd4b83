/*
 * Checks the stdout line format field by field, that a multi-line message gets a single header,
 * and that a DEBUG level once set is kept.
 */
#include "common/logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace {

// Captures what the logger emits, rendered with the stdout line format.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_formatter(kv::make_line_formatter());
    kv::logger().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = kv::logger().sinks();
    // Only this capture's sink is removed, so sinks added elsewhere stay attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(LoggerTest, LineFormatPadsLevelAndNamesSource) {
  kv::set_debug_level();
  LogCapture cap;
  struct Case {
    spdlog::level::level_enum level;
    const char* shown;
  };
  for (const auto& c : {Case{spdlog::level::debug, "DEBUG   "}, Case{spdlog::level::info, "INFO    "},
                        Case{spdlog::level::warn, "WARNING "}, Case{spdlog::level::err, "ERROR   "}}) {
    KV_LOG(c.level, "hello {}", 42);
    // The expected line is that of the KV_LOG call just above; gtest runs the test body as
    // TestBody, which is the function name the format shows.
    int line = __LINE__ - 1;
    std::string expected_tail = std::string(" logger_test.cpp.TestBody +") + std::to_string(line) + ": " +
                                c.shown + " [" + std::to_string(getpid()) + "] hello 42\n";
    std::string all = cap.text();
    // The last record starts after the newline that precedes the final one, or at the start of the
    // text when it is the first record.
    std::string last = all.substr(all.rfind("\n", all.size() - 2) == std::string::npos ? 0 : all.rfind("\n", all.size() - 2) + 1);
    ASSERT_TRUE(std::regex_search(last, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )"))) << last;
    // The timestamp "YYYY-MM-DD HH:MM:SS,mmm" is 23 characters long, so the tail begins with the
    // space after it.
    EXPECT_EQ(last.substr(23), expected_tail);
  }
}

TEST(LoggerTest, MultiLineMessageHasOneHeader) {
  LogCapture cap;
  KV_LOG_INFO("SEND CONFIG TO REMOTE GIVE:\nSETTINGS WIDTH=1");
  std::string t = cap.text();
  EXPECT_NE(t.find("INFO     ["), std::string::npos);
  EXPECT_NE(t.find("] SEND CONFIG TO REMOTE GIVE:\nSETTINGS WIDTH=1\n"), std::string::npos);
  // A single '[' means only one header, the one carrying the pid, was written for both lines.
  EXPECT_EQ(std::count(t.begin(), t.end(), '['), 1);
}

TEST(LoggerTest, LevelIsNeverLowered) {
  kv::set_debug_level();
  kv::logging_setup(false);
  EXPECT_EQ(kv::logger().level(), spdlog::level::debug);
}

}  // namespace
