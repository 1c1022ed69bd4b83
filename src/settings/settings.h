#pragma once
// Settings: the settings model every subsystem reads, filled from one settings.ini.
// One instance is shared (through std::shared_ptr) by the main window and every session
// it starts. The GUI thread writes it (the settings dialog, init when the dialog opens)
// while the frame streamer reads it on every frame and lowers `colors` / clears `reset`;
// every field is therefore read and written whole: flags are atomics and the rest are
// Shared<> holders. No rule ties several fields together.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "common/shared_value.h"
#include "settings/ini.h"

namespace kv {

struct ProxySettings {
  bool use_proxy = false;
  std::optional<std::string> host;
  std::optional<int> port;
  bool operator==(const ProxySettings&) const = default;
};

// The relay's TLS certificate is verified against the system's authorities and its host
// name must match the relay URL's host.
struct TlsOptions {
  bool verify_certificate = true;
  bool verify_host_name = true;
  bool operator==(const TlsOptions&) const = default;
};

class Settings {
 public:
  // Finds the configuration file: config (from --config, made absolute), else the
  // per-user file, else the shipped default. Reads nothing from it yet. Ends the process
  // with status 2 when the chosen file does not exist (only possible with --config).
  explicit Settings(std::optional<std::string> config);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Reads config_uri into the fields. Never throws: failures set force_restart.
  void init();

  // The values the settings dialog writes back (download as this instance holds it).
  SettingsFileValues file_values() const;

  std::string config_uri;
  std::atomic<bool> force_restart{false};
  std::atomic<bool> reset{false};
  std::atomic<bool> editing{false};
  Shared<std::optional<std::string>> auth_server_host;
  Shared<std::optional<std::string>> download;
  Shared<std::optional<std::string>> color_mode;
  Shared<std::optional<std::string>> format;
  Shared<std::optional<std::string>> backend_capture;
  Shared<std::optional<int>> colors;
  Shared<std::optional<bool>> safe_mode;
  Shared<std::optional<bool>> auto_adapt;
  Shared<ProxySettings> proxy;
  Shared<std::optional<TlsOptions>> sslopt;
};

// The platform's per-user data directory ($XDG_DATA_HOME or ~/.local/share on Linux).
std::filesystem::path user_data_dir();
// "<user data dir>/kestrelview/settings.ini", the file the settings dialog writes.
std::filesystem::path user_settings_path();

}  // namespace kv
