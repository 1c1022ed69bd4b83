/*
 * Finds the settings file and loads it into the shared Settings fields. The constructor only
 * chooses config_uri and exits when it does not exist; init parses that file with IniFile and
 * publishes each value into its holder, turning every failed read into force_restart instead of an
 * exception. file_values gathers the current fields back into the struct the writer formats.
 */
#include "settings/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "common/data_files.h"
#include "common/logger.h"
#include "settings/platform_capture.h"

namespace kv {

namespace fs = std::filesystem;

fs::path user_data_dir() {
#if defined(__APPLE__)
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / "Library" / "Application Support";
#elif defined(_WIN32)
  const char* local = std::getenv("LOCALAPPDATA");
  return fs::path(local ? local : "");
#else
  // An empty XDG_DATA_HOME counts as unset, as the XDG rules say.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A set, non-empty XDG_DATA_HOME wins; otherwise HOME, and when that is unset or empty the
  // passwd entry of the real user id.
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : "";
  }
  return fs::path(home) / ".local" / "share";
#endif
}

fs::path user_settings_path() {
  const std::string sep(1, fs::path::preferred_separator);
  return fmt::format("{}{}kestrelview{}settings.ini", user_data_dir().string(), sep, sep);
}

Settings::Settings(std::optional<std::string> config) {
  std::error_code ec;
  if (config && !config->empty()) {
    // Relative paths resolve against the current directory, and lexically_normal drops "." and
    // ".." parts; if absolute fails the text is kept as given.
    config_uri = fs::absolute(*config, ec).lexically_normal().string();
    if (ec) config_uri = *config;
  } else if (fs::path user = user_settings_path(); fs::exists(user, ec)) {
    config_uri = user.string();
  } else {
    config_uri = get_data_file_path("config", "settings.ini").value_or("");
  }
  // Also reached with an empty uri when no default data file was found.
  if (config_uri.empty() || !fs::exists(config_uri, ec)) {
    KV_LOG_ERROR("Error, config file not found: {}", config_uri);
    // Flushed first so the message is written before std::exit ends the process.
    logger().flush();
    std::exit(2);
  }
  KV_LOG_INFO("Use config file: {}", config_uri);
}

void Settings::init() {
  KV_LOG_INFO("{}", config_uri);
  const IniFile ini = read_ini_file(config_uri);
  if (ini.syntax_error()) force_restart = true;

  try {
    // All three keys must be there before any is read; a missing one is no failure.
    if (ini.has_key("proxy", "host") && ini.has_key("proxy", "port") && ini.has_key("proxy", "use_proxy")) {
      // Each value is published as soon as it is read: a later failure keeps the earlier ones.
      ProxySettings p = proxy.get();
      // use_proxy is published before host and port are read, so a bad port leaves use_proxy and
      // host set.
      p.use_proxy = ini.get_bool("proxy", "use_proxy");
      proxy.set(p);
      if (p.use_proxy) {
        p.host = ini.get("proxy", "host");
        proxy.set(p);
        p.port = ini.get_int("proxy", "port");
        proxy.set(p);
      }
    }
  } catch (const IniError&) {
    force_restart = true;
  }

  // Reads that fail mark the instance for the forced settings dialog and go on.
  auto soft = [this](auto&& read) {
    try {
      read();
    } catch (const IniError&) {
      force_restart = true;
    }
  };
  soft([&] { auth_server_host.set(ini.get("auth_server", "host")); });
  // Not read from the file: the platform decides the backend on each init.
  backend_capture.set(platform_capture_backend());
  soft([&] { colors.set(ini.get_int("local", "colors")); });
  soft([&] { auto_adapt.set(ini.get_bool("local", "auto_adapt")); });

  // A failure here skips the remaining reads and the clearing of reset and editing; safe_mode is
  // soft, so its failure does not stop the block.
  try {
    color_mode.set(ini.get("local", "color_mode"));
    format.set(ini.get("local", "format"));
    soft([&] { safe_mode.set(ini.get_bool("local", "safe_mode")); });
    download.set(ini.get("auth_server", "download"));
    reset = false;
    editing = false;
  } catch (const IniError& e) {
    KV_LOG_INFO("Error in config file, restoring default values and exit: {}", e.what());
    force_restart = true;
  }
  sslopt.set(TlsOptions{});
}

SettingsFileValues Settings::file_values() const {
  const ProxySettings p = proxy.get();
  return SettingsFileValues{auth_server_host.get(), download.get(), p.use_proxy, p.host, p.port,
                            color_mode.get(),       colors.get(),   format.get(), safe_mode.get(), auto_adapt.get()};
}

}  // namespace kv
