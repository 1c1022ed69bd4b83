/*
 * Turns a SettingsFileValues record into the exact text of settings.ini, checks a relay URL for a
 * scheme, and finds the per-user settings folder. The text has three sections, [auth_server],
 * [proxy] and [local]. Each key is written as "name = value", an unset value as None, and a blank
 * line follows each section. The folder is read from the environment on every call, so it follows
 * later changes to XDG_DATA_HOME or HOME.
 */
#include "window/settings_file.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include <pwd.h>
#include <unistd.h>

namespace kv {

namespace {

// A set but empty string writes nothing after "= ", which differs from the None written for an
// unset value.
std::string text_or_none(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string int_or_none(const std::optional<int>& v) { return v ? std::to_string(*v) : "None"; }
std::string bool_text(bool v) { return v ? "True" : "False"; }
std::string bool_or_none(const std::optional<bool>& v) { return v ? bool_text(*v) : "None"; }

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string settings_file_text(const SettingsFileValues& v) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  // Values are written with no quoting or escaping, so a host of " " gives "host =  " with two
  // blanks.
  auto key = [&line](std::string_view name, const std::string& value) { line(fmt::format("{} = {}", name, value)); };
  line("[auth_server]");
  key("host", text_or_none(v.host));
  key("download", text_or_none(v.download));
  line("");
  line("[proxy]");
  key("use_proxy", bool_text(v.use_proxy));
  key("host", text_or_none(v.proxy_host));
  key("port", int_or_none(v.proxy_port));
  line("");
  line("[local]");
  key("color_mode", text_or_none(v.color_mode));
  key("colors", int_or_none(v.colors));
  key("format", text_or_none(v.format));
  key("safe_mode", bool_or_none(v.safe_mode));
  key("auto_adapt", bool_or_none(v.auto_adapt));
  line("");
  return out;
}

bool server_url_has_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(url[i])) return false;
  const std::string_view rest = url.substr(colon + 1);
  if (rest.empty()) return true;
  // Digits alone after the colon mean a port: "localhost:8080" gives "8080" and false, while
  // "ws:/x" contains a slash and passes.
  return rest.find_first_not_of("0123456789") != std::string_view::npos;
}

std::string per_user_data_dir() {
  // An empty XDG_DATA_HOME counts as unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  // With neither HOME nor a passwd entry, home stays empty and the result is the relative path
  // .local/share.
  return (std::filesystem::path(home) / ".local" / "share").string();
}

std::string per_user_settings_dir() { return (std::filesystem::path(per_user_data_dir()) / "kestrelview").string(); }

}  // namespace kv
