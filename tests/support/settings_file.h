#pragma once
// The settings file a test gives the program: every key present, so nothing depends on
// the shipped configuration.
#include <string>

namespace kvtest {

struct SettingsFile {
  std::string relay_url = "ws://127.0.0.1:8765/";
  std::string download_url = "http://127.0.0.1:8765";
  bool safe_mode = true;
};

// The text of settings.ini: the relay and download URLs, the proxy off, and RGB frames of
// 32 colours in BMP without adaptation.
std::string settings_ini(const SettingsFile& file = {});

}  // namespace kvtest
