#include "window/text_wrap.h"

#include <vector>

namespace kv {

namespace {

// Length of the UTF-8 sequence starting at text[i] (1 for stray bytes).
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t n = 1;
  if (c >= 0xF0) n = 4;
  else if (c >= 0xE0) n = 3;
  else if (c >= 0xC0) n = 2;
  return i + n <= text.size() ? n : 1;
}

void wrap_line(std::string_view line, int width, const TextMeasure& measure, std::string& out) {
  while (!line.empty()) {
    if (measure(line) <= width) {
      out.append(line);
      return;
    }
    // Longest prefix that fits, counted in whole characters; at least one character so
    // that a line narrower than any glyph still makes progress.
    std::size_t fit = 0;
    std::size_t last_blank = std::string_view::npos;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t next = i + sequence_length(line, i);
      if (fit > 0 && measure(line.substr(0, next)) > width) break;
      if (line[i] == ' ') last_blank = i;
      fit = next;
      i = next;
    }
    // A blank right after the fitting prefix is as good a break as one inside it.
    if (fit < line.size() && line[fit] == ' ') last_blank = fit;
    if (last_blank != std::string_view::npos && last_blank > 0) {
      out.append(line.substr(0, last_blank));
      out.push_back('\n');
      line.remove_prefix(last_blank + 1);
    } else {
      out.append(line.substr(0, fit));
      line.remove_prefix(fit);
      if (!line.empty()) out.push_back('\n');
    }
  }
}

}  // namespace

std::string wrap_text(std::string_view text, int width, const TextMeasure& measure) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    wrap_line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
              width, measure, out);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace kv
