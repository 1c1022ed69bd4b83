#pragma once
// The settings.ini reader and writer. The reader is a pure function of the file's text:
// it never throws while parsing, records syntax errors, and the typed getters throw
// IniError whose text names the missing section, the missing key with its section, or
// the value that could not be read. Used from whichever thread runs Settings::init.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  // Reads the text line by line. A line before the first section header that is not
  // blank or a comment makes the whole text unreadable (nothing is kept); any other
  // malformed line is recorded and skipped.
  static IniFile parse(std::string_view text);

  bool syntax_error() const { return !errors_.empty(); }
  const std::vector<std::string>& errors() const { return errors_; }
  bool has_section(std::string_view section) const;
  // Whether the key is present in the section or in DEFAULT (its value is not checked).
  bool has_key(std::string_view section, std::string_view key) const;

  // The value with its %-references expanded.
  std::string get(std::string_view section, std::string_view key) const;
  int get_int(std::string_view section, std::string_view key) const;
  bool get_bool(std::string_view section, std::string_view key) const;

 private:
  using Keys = std::map<std::string, std::string, std::less<>>;
  const std::string& raw(std::string_view section, std::string_view key) const;
  std::string expand(std::string_view section, std::string_view key, std::string_view value, int depth,
                     long& budget) const;

  std::map<std::string, Keys, std::less<>> sections_;
  Keys defaults_;
  std::vector<std::string> errors_;
};

// A file that cannot be opened reads as an empty text.
IniFile read_ini_file(const std::filesystem::path& path);

// The values the settings dialog saves, in the order of the written file.
struct SettingsFileValues {
  std::optional<std::string> auth_server_host;
  std::optional<std::string> download;
  bool use_proxy = false;
  std::optional<std::string> proxy_host;
  std::optional<int> proxy_port;
  std::optional<std::string> color_mode;
  std::optional<int> colors;
  std::optional<std::string> format;
  std::optional<bool> safe_mode;
  std::optional<bool> auto_adapt;
};

#ifdef _WIN32
inline constexpr std::string_view platform_line_end = "\r\n";
#else
inline constexpr std::string_view platform_line_end = "\n";
#endif

// The whole settings.ini text, 16 lines each ended by line_end; unset values read "None".
std::string format_settings_ini(const SettingsFileValues& values, std::string_view line_end = platform_line_end);

// Writes the file afresh (creating nothing but the file). False when it cannot be written.
bool write_settings_ini(const std::filesystem::path& path, const SettingsFileValues& values);

}  // namespace kv
