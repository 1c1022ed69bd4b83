#pragma once
// The per-user settings.ini as the settings dialog saves it, and the checks the dialog
// applies before saving. Pure text work, so the exact layout is tested without a window.
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Everything the saved file holds; unset values are written as "None".
struct SettingsFileValues {
  std::optional<std::string> host;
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

// The whole file, in its fixed order, each line ended by a line feed.
std::string settings_file_text(const SettingsFileValues& values);

// The relay URL needs a scheme: letters, digits, "+", "-" or "." before a colon that is
// not the first character, and after it either nothing or something other than digits
// alone (so "host:8080" is refused as a host with a port, not a scheme).
bool server_url_has_scheme(std::string_view url);

// The platform's per-user data directory (XDG_DATA_HOME, else ~/.local/share on Linux).
std::string per_user_data_dir();

// "{per-user data dir}/kestrelview": where the dialog saves settings.ini.
std::string per_user_settings_dir();

}  // namespace kv
