/*
 * Checks the settings file text, the URL scheme check and the folder lookup as plain functions,
 * with no window.
 */
#include "window/settings_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SettingsFile, ExactLayoutWithNoneForUnsetValues) {
  kv::SettingsFileValues v;
  v.host = "ws://127.0.0.1:8080/path";
  v.download = "http://127.0.0.1:8080/download";
  v.color_mode = "RGB";
  v.colors = 32;
  v.format = "BMP";
  v.safe_mode = true;
  v.auto_adapt = false;
  EXPECT_EQ(kv::settings_file_text(v),
            "[auth_server]\nhost = ws://127.0.0.1:8080/path\ndownload = http://127.0.0.1:8080/download\n\n"
            "[proxy]\nuse_proxy = False\nhost = None\nport = None\n\n"
            "[local]\ncolor_mode = RGB\ncolors = 32\nformat = BMP\nsafe_mode = True\nauto_adapt = False\n\n");
  // Turning the proxy on changes only its three lines, and resetting download shows a set value
  // turning back into None.
  v.use_proxy = true;
  v.proxy_host = " ";
  v.proxy_port = 3128;
  v.download.reset();
  const std::string text = kv::settings_file_text(v);
  EXPECT_NE(text.find("download = None\n"), std::string::npos);
  // A blank proxy host is kept as written, so two blanks follow the equals sign.
  EXPECT_NE(text.find("[proxy]\nuse_proxy = True\nhost =  \nport = 3128\n"), std::string::npos);
}

TEST(SettingsFile, ServerUrlNeedsAScheme) {
  const std::pair<const char*, bool> cases[] = {
      {"ws://127.0.0.1:8080/path", true}, {"wss://relay.example.org", true}, {"ws:", true},
      {"a+b-c.d:x", true},                {"127.0.0.1:8080", false},         {"", false},
      {"localhost:8080", false},          {":ws", false},                    {"no colon", false},
      {"w s://x", false},                 {"ws:/x", true},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(kv::server_url_has_scheme(url), ok) << url;
}

TEST(SettingsFile, PerUserDirectoryFollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied now because the pointer returned by getenv may not stay valid after the setenv below.
  const std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-here", 1);
  EXPECT_EQ(kv::per_user_settings_dir(), "/tmp/xdg-here/kestrelview");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  // With XDG_DATA_HOME unset, the folder falls back to HOME plus .local/share.
  EXPECT_EQ(kv::per_user_settings_dir(), "/home/someone/.local/share/kestrelview");
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
