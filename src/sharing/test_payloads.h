#pragma once
// Builds mouse and CHAR payloads in the list text encoding, the way the viewer sends
// them, for tests of the ask side's readers.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv::sharing::testing {

inline std::string int_list(const std::vector<std::int64_t>& items) {
  std::string out = "(lp0\n";
  for (auto v : items) out += fmt::format("I{}\na", v);
  return out + ".";
}

inline std::string int_pair(std::int64_t x, std::int64_t y) { return fmt::format("(I{}\nI{}\ntp0\n.", x, y); }

// Texts already escaped as they go on the wire (e.g. "\xE9" for é, "\\u2713" for ✓).
inline std::string char_list(const std::vector<std::string>& words, const std::string& key, std::int64_t code) {
  std::string out = "(lp0\n";
  int memo = 1;
  for (const auto& w : words) out += fmt::format("V{}\np{}\na", w, memo++);
  out += fmt::format("V{}\np{}\na", key, memo);
  return out + fmt::format("I{}\na.", code);
}

}  // namespace kv::sharing::testing
