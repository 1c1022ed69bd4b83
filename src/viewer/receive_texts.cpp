/*
 * Formats the numbers in the receive loop's title. Sizes are scaled by powers of 1024, and seconds
 * and rates get two decimals stripped of trailing zeros. The results fill the translated title
 * template.
 */
#include "viewer/receive_texts.h"

#include <fmt/format.h>

#include <cmath>

#include "common/translate.h"

namespace kv::viewer {

namespace {
constexpr std::string_view kTitle = "Kestrelview: Get frame n\u00b0 {} - {} - {}sec - {}";
}

std::string humanbytes(double B) {
  constexpr double KB = 1024.0, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
  // Only exactly 1.0 takes the singular, and below 1024 one decimal is kept.
  if (B < KB) return fmt::format("{:.1f} {}", B, B == 1.0 ? "Byte" : "Bytes");
  if (B < MB) return fmt::format("{:.2f} KB", B / KB);
  if (B < GB) return fmt::format("{:.2f} MB", B / MB);
  if (B < TB) return fmt::format("{:.2f} GB", B / GB);
  return fmt::format("{:.2f} TB", B / TB);
}

std::string title_number(double value) {
  std::string s = fmt::format("{:.2f}", value);
  // Small negatives such as −0.004 round to "-0.00" and are shown as 0.00. Zeros are then stripped
  // while one digit stays after the point: "2.00" gives "2.0" and "0.50" gives "0.5".
  if (s == "-0.00") s = "0.00";
  while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

std::string average_text(std::int64_t frame_count, double elapsed_seconds) {
  // !(elapsed > 0) also rejects NaN and negative times.
  if (frame_count == 0 || !(elapsed_seconds > 0)) return "(Average: --/sec)";
  return fmt::format("(Average: {}/sec)", title_number(static_cast<double>(frame_count) / elapsed_seconds));
}

std::string receive_title(std::int64_t frame_count, std::size_t message_bytes, double pass_seconds,
                          const std::string& average) {
  // The template is translated at run time, so fmt::runtime skips the compile-time check of its
  // placeholders.
  return fmt::format(fmt::runtime(kv::_(kTitle)), frame_count, humanbytes(static_cast<double>(message_bytes)),
                     title_number(pass_seconds), average);
}

}  // namespace kv::viewer
