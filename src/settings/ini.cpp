/*
 * Parses INI text into a defaults table and named sections, then reads values with %(name)s
 * interpolation and integer or boolean conversion. It also writes the settings file. parse records
 * a syntax error per bad line and keeps going, except that a key line before any section header
 * discards everything. raw looks up the section and then the defaults. get expands references
 * through expand, which resolves each referenced key with raw against the same section under a
 * depth limit and a reference budget. get_int and get_bool convert the expanded text and throw
 * IniError on anything else.
 */
#include "settings/ini.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace kv {

namespace {

// Interpolation may follow references this deep before giving up (a key naming itself).
constexpr int max_interpolation_depth = 10;
// References followed for one read. Ten levels of keys that each name another key many
// times would otherwise take years to expand; no real file comes near this.
constexpr long max_interpolation_steps = 100000;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z; every other byte, including UTF-8 sequences, passes unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Lines split on "\n", "\r\n" or a lone "\r", as a text-mode read would give them.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A "\r\n" pair counts as one break, and a final break adds no empty line: "a\n\nb" gives "a",
  // "", "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The first word must be "rem" in any case. "REM note" is a comment, but "remote = 1" and "rem=1"
// are not.
bool is_rem_line(std::string_view line) {
  if (line.empty() || (line[0] != 'r' && line[0] != 'R')) return false;
  std::size_t end = 0;
  while (end < line.size() && !is_blank(line[end])) ++end;
  return lower(line.substr(0, end)) == "rem";
}

std::string in_quotes(std::string_view s) { return fmt::format("'{}'", s); }

}  // namespace

IniFile IniFile::parse(std::string_view text) {
  IniFile ini;
  // A UTF-8 byte order mark at the very start is dropped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  Keys* section = nullptr;
  std::string* current_value = nullptr;
  int lineno = 0;
  for (std::string_view line : split_lines(text)) {
    ++lineno;
    // '#' and ';' mark a comment only in the first column.
    if (trim(line).empty() || line[0] == '#' || line[0] == ';' || is_rem_line(line)) continue;

    // An indented line continues the last key's value, trimmed and joined with a newline: "path =
    // a" followed by "  b" gives "a\nb". A section header clears the value to continue, so an
    // indented line after it reaches the indentation check below and is reported.
    if (is_blank(line[0]) && current_value != nullptr) {
      *current_value += '\n';
      *current_value += trim(line);
      continue;
    }

    if (line[0] == '[') {
      std::size_t close = line.find(']');
      // close > 1 requires a non-empty name. "[]", or a line without ']', falls through to be read
      // as a key line. Only the exact "DEFAULT" selects the defaults, and a repeated header adds
      // to the same section.
      if (close != std::string_view::npos && close > 1) {
        std::string name(line.substr(1, close - 1));
        section = name == "DEFAULT" ? &ini.defaults_ : &ini.sections_[name];
        current_value = nullptr;
        continue;
      }
    }

    if (section == nullptr) {
      // Without a section nothing in the file can be trusted.
      ini.sections_.clear();
      ini.defaults_.clear();
      ini.errors_.assign(1, fmt::format("File contains no section headers, line {}: {}", lineno, in_quotes(line)));
      return ini;
    }

    // The first ':' or '=' splits key from value: "a:b=c" gives key "a" and value "b=c".
    std::size_t sep = line.find_first_of(":=");
    if (sep == std::string_view::npos || sep == 0 || is_blank(line[0])) {
      ini.errors_.push_back(fmt::format("Syntax error, line {}: {}", lineno, in_quotes(line)));
      continue;
    }
    std::string key = lower(trim(line.substr(0, sep)));
    std::string_view value = line.substr(sep + 1);
    std::size_t semicolon = value.find(';');
    // A ';' starts an inline comment only after a blank: "port = 80 ; web" gives "80", while
    // "x=a;b" keeps "a;b".
    if (semicolon != std::string_view::npos && semicolon > 0 && is_blank(value[semicolon - 1])) {
      value = value.substr(0, semicolon);
    }
    value = trim(value);
    if (value == "\"\"") value = {};
    // Keys are stored lowercased, so a later "Host" overwrites an earlier "host".
    std::string& slot = (*section)[key];
    slot.assign(value);
    current_value = &slot;
  }
  return ini;
}

bool IniFile::has_section(std::string_view section) const { return sections_.find(section) != sections_.end(); }

bool IniFile::has_key(std::string_view section, std::string_view key) const {
  try {
    (void)raw(section, key);
    return true;
  } catch (const IniError&) {
    return false;
  }
}

const std::string& IniFile::raw(std::string_view section, std::string_view key) const {
  const Keys* keys = &defaults_;
  // "DEFAULT" reads the defaults directly, so it never fails with "No section".
  if (section != "DEFAULT") {
    auto s = sections_.find(section);
    if (s == sections_.end()) throw IniError(fmt::format("No section: {}", in_quotes(section)));
    keys = &s->second;
  }
  std::string k = lower(key);
  if (auto it = keys->find(k); it != keys->end()) return it->second;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  throw IniError(fmt::format("No option {} in section: {}", in_quotes(k), in_quotes(section)));
}

std::string IniFile::expand(std::string_view section, std::string_view key, std::string_view value, int depth,
                            long& budget) const {
  if (depth > max_interpolation_depth) {
    throw IniError(fmt::format("Value interpolation too deeply recursive: section: {}, option: {}, raw value: {}",
                               in_quotes(section), in_quotes(key), in_quotes(value)));
  }
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t pct = value.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(value.substr(i));
      break;
    }
    out.append(value.substr(i, pct - i));
    std::string_view rest = value.substr(pct);
    if (rest.substr(0, 2) == "%%") {
      out += '%';
      i = pct + 2;
      continue;
    }
    if (rest.substr(0, 2) != "%(") {
      throw IniError(fmt::format("'%' must be followed by '%' or '(', found: {} in section: {}, option: {}",
                                 in_quotes(rest), in_quotes(section), in_quotes(key)));
    }
    std::size_t close = rest.find(')');
    // close is an offset within rest. For "%(home)s/bin", close is 6 and rest[7] is 's', so the
    // step at the end moves i to pct + 8, just past the 's'. close == 2 rejects the empty name
    // "%()s".
    if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's') {
      throw IniError(fmt::format("Bad interpolation variable reference {} in section: {}, option: {}",
                                 in_quotes(rest), in_quotes(section), in_quotes(key)));
    }
    // The budget is shared by all nested calls of one get, so it limits the total number of
    // references followed and not just the nesting.
    if (--budget < 0) {
      throw IniError(fmt::format("Value interpolation needs too many references: section: {}, option: {}",
                                 in_quotes(section), in_quotes(key)));
    }
    std::string name = lower(rest.substr(2, close - 2));
    const std::string* referenced = nullptr;
    try {
      referenced = &raw(section, name);
    } catch (const IniError&) {
      throw IniError(fmt::format("Bad value substitution: section: {}, option: {}, key: {}, rawval: {}",
                                 in_quotes(section), in_quotes(key), in_quotes(name), in_quotes(value)));
    }
    // A value with no '%' is copied as it stands. One with '%' is expanded, so a referenced "50%%"
    // yields "50%".
    if (referenced->find('%') != std::string::npos) {
      out += expand(section, name, *referenced, depth + 1, budget);
    } else {
      out += *referenced;
    }
    i = pct + close + 2;
  }
  return out;
}

std::string IniFile::get(std::string_view section, std::string_view key) const {
  long budget = max_interpolation_steps;
  // Depth starts at 1, so a key naming itself, a = %(a)s, throws when the eleventh nested call is
  // reached.
  return expand(section, lower(key), raw(section, key), 1, budget);
}

int IniFile::get_int(std::string_view section, std::string_view key) const {
  std::string text = get(section, key);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Only an optional sign followed by ASCII digits is accepted. "+42" gives 42, while "", "-", "
  // 7" and "4 2" are rejected.
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  long long v = negative ? -magnitude : magnitude;
  // The range check uses 32-bit limits: "2147483648" is rejected, while "-2147483648" is accepted.
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size() || v < INT32_MIN || v > INT32_MAX) {
    throw IniError(fmt::format("Not an integer: {} (section: {}, option: {})", in_quotes(text), in_quotes(section), in_quotes(lower(key))));
  }
  return static_cast<int>(v);
}

bool IniFile::get_bool(std::string_view section, std::string_view key) const {
  std::string text = get(section, key);
  std::string word = lower(text);
  // The words are compared after lowercasing, so "Yes", "TRUE" and "Off" are accepted.
  if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
  if (word == "0" || word == "no" || word == "false" || word == "off") return false;
  throw IniError(fmt::format("Not a boolean: {} (section: {}, option: {})", in_quotes(text), in_quotes(section), in_quotes(lower(key))));
}

IniFile read_ini_file(const std::filesystem::path& path) {
  // Binary mode hands "\r\n" and lone "\r" to split_lines untranslated.
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file parses as empty: no sections and no errors.
  if (!in) return IniFile::parse({});
  std::ostringstream buf;
  buf << in.rdbuf();
  return IniFile::parse(buf.str());
}

std::string format_settings_ini(const SettingsFileValues& v, std::string_view line_end) {
  // An absent value is written as "None", and booleans as "True" or "False".
  auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("None"); };
  auto number = [](const std::optional<int>& n) { return n ? std::to_string(*n) : std::string("None"); };
  auto boolean = [](std::optional<bool> b) { return b ? std::string(*b ? "True" : "False") : std::string("None"); };
  // The final empty entry makes the text end with one blank line. Every line, including it, gets
  // line_end.
  const std::string lines[] = {
      "[auth_server]",
      "host = " + text(v.auth_server_host),
      "download = " + text(v.download),
      "",
      "[proxy]",
      "use_proxy = " + boolean(v.use_proxy),
      "host = " + text(v.proxy_host),
      "port = " + number(v.proxy_port),
      "",
      "[local]",
      "color_mode = " + text(v.color_mode),
      "colors = " + number(v.colors),
      "format = " + text(v.format),
      "safe_mode = " + boolean(v.safe_mode),
      "auto_adapt = " + boolean(v.auto_adapt),
      "",
  };
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += line_end;
  }
  return out;
}

bool write_settings_ini(const std::filesystem::path& path, const SettingsFileValues& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << format_settings_ini(values);
  out.close();
  // close flushes, so the result is false if the open, the write or the final flush failed.
  return static_cast<bool>(out);
}

}  // namespace kv
