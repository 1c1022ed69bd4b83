/*
 * Tests how Settings finds, reads and writes back its file, with logging captured and the
 * environment isolated per test. SettingsTest points XDG_DATA_HOME at a temporary directory,
 * unsets XDG_SESSION_TYPE and redirects data-file lookup to temporary roots, restoring all of it
 * afterwards. The SettingsInit table loads one file per case and compares every field,
 * force_restart and the abort log line. Further tests cover the search order, the exit on a
 * missing --config file, repeated init on one instance, the capture backend and a write-then-read
 * round trip.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "common/data_files_testing.h"
#include "common/logger.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Every key valid; proxy is off, so its "None" host and port are never read.
const char* const full_file =
    "[auth_server]\nhost = ws://127.0.0.1:8765/\ndownload = http://127.0.0.1:8765\n\n"
    "[proxy]\nuse_proxy = False\nhost = None\nport = None\n\n"
    "[local]\ncolor_mode = RGB\ncolors = 32\nformat = BMP\nsafe_mode = True\nauto_adapt = True\n";

// Bare messages the logger emits while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Gives lines such as "info|Use config file: /x", level and bare message only.
    sink_->set_pattern("%l|%v");
    kv::logger().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = kv::logger().sinks();
    // Removed on destruction so the logger never writes to out_ after it is gone.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// setenv overwrites any existing value; nullopt unsets the variable.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Every test gets its own per-user directory and an empty place for installed data, so
// nothing depends on (or writes to) the real home or system.
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saved values, unset ones as nullopt, are restored in TearDown.
    for (const char* name : {"XDG_DATA_HOME", "XDG_SESSION_TYPE", "HOME"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    set_env("XDG_DATA_HOME", home_.path());
    // Unset so the Linux backend reports "region", which every SettingsInit case expects.
    set_env("XDG_SESSION_TYPE", std::nullopt);
    kv::testing_only::set_data_roots(system_.path(), program_.path() + "/a/b/c");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) set_env(name.c_str(), value);
    kv::testing_only::reset_data_roots();
  }
  // A Settings over a file holding text, read once.
  std::unique_ptr<kv::Settings> load(const std::string& text) {
    // The written path is handed over as the config value.
    auto s = std::make_unique<kv::Settings>(files_.write("settings.ini", text));
    s->init();
    return s;
  }

  // home_ serves as the per-user data directory, system_ and program_ are passed as the data
  // roots, files_ holds the files given as config.
  kvtest::TempDir home_, system_, program_, files_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SettingsTest, SearchOrderConfigThenUserFileThenDefault) {
  std::string def = system_.write("config/settings.ini", full_file);
  {
    LogCapture log;
    kv::Settings s(std::nullopt);
    EXPECT_EQ(s.config_uri, def);
    s.init();
    // The constructor logs the chosen file, then init logs the bare path.
    EXPECT_EQ(log.text(), "info|Use config file: " + def + "\ninfo|" + def + "\n");
    EXPECT_FALSE(s.force_restart);
  }
  std::string user = home_.write("kestrelview/settings.ini", full_file);
  EXPECT_EQ(kv::user_settings_path(), fs::path(user));
  EXPECT_EQ(kv::Settings(std::nullopt).config_uri, user);
  // An empty config string is treated as no config.
  EXPECT_EQ(kv::Settings(std::string()).config_uri, user);

  std::string given = files_.write("sub/given.ini", full_file);
  fs::path cwd = fs::current_path();
  fs::current_path(files_.path());
  // Resolved against the current directory at construction, so the directory is changed only
  // around it; ".." and "." parts are removed.
  kv::Settings relative(std::string("sub/../sub/./given.ini"));
  fs::current_path(cwd);
  EXPECT_EQ(relative.config_uri, given);
}

TEST_F(SettingsTest, UserDirectoryFallsBackToHome) {
  // Unset and empty XDG_DATA_HOME both fall back to HOME/.local/share.
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>("")}) {
    set_env("XDG_DATA_HOME", xdg);
    set_env("HOME", home_.path());
    EXPECT_EQ(kv::user_settings_path(), fs::path(home_.path() + "/.local/share/kestrelview/settings.ini"));
  }
}

TEST_F(SettingsTest, BuiltInDefaultWhenNothingInstalled) {
  // Nothing is written under system_ here, yet a file holding readable values is found; the file
  // that was found is removed at the end of the test.
  kv::Settings s(std::nullopt);
  EXPECT_TRUE(fs::path(s.config_uri).is_absolute());
  s.init();
  EXPECT_FALSE(s.force_restart);
  EXPECT_EQ(s.auth_server_host.get(), "ws://127.0.0.1:8765/");
  fs::remove(s.config_uri);
}

TEST_F(SettingsTest, MissingConfigFileEndsWithStatusTwo) {
  // Runs in a death-test child, which must exit with status 2.
  EXPECT_EXIT(kv::Settings(files_.path() + "/nope.ini"), testing::ExitedWithCode(2), "");
}

struct InitCase {
  const char* name;
  const char* file;
  bool force_restart;
  const char* abort_text;  // text of the abort line, or "" when there is none
  kv::ProxySettings proxy;
  std::optional<std::string> host, download, color_mode, format;
  std::optional<int> colors;
  std::optional<bool> safe_mode, auto_adapt;
};

std::ostream& operator<<(std::ostream& os, const InitCase& c) { return os << c.name; }

class SettingsInit : public SettingsTest, public testing::WithParamInterface<InitCase> {};

TEST_P(SettingsInit, FieldsFlagsAndLog) {
  const InitCase& c = GetParam();
  LogCapture log;
  auto s = load(c.file);
  EXPECT_EQ(s->force_restart, c.force_restart);
  EXPECT_EQ(s->proxy.get(), c.proxy);
  EXPECT_EQ(s->auth_server_host.get(), c.host);
  EXPECT_EQ(s->download.get(), c.download);
  EXPECT_EQ(s->color_mode.get(), c.color_mode);
  EXPECT_EQ(s->format.get(), c.format);
  EXPECT_EQ(s->colors.get(), c.colors);
  EXPECT_EQ(s->safe_mode.get(), c.safe_mode);
  EXPECT_EQ(s->auto_adapt.get(), c.auto_adapt);
  // The backend comes from the unset session type, and TLS options are set to defaults on every
  // init whatever the file holds.
  EXPECT_EQ(s->backend_capture.get(), "region");
  EXPECT_EQ(s->sslopt.get(), kv::TlsOptions{});
  // Only the abort block of init logs this line; proxy and soft failures set force_restart without
  // it.
  const std::string prefix = "info|Error in config file, restoring default values and exit: ";
  std::string text = log.text();
  if (*c.abort_text) {
    EXPECT_NE(text.find(prefix + c.abort_text), std::string::npos) << text;
  } else {
    EXPECT_EQ(text.find(prefix), std::string::npos) << text;
  }
}

const InitCase init_cases[] = {
    {"AllKeysValid", full_file, false, "", {}, "ws://127.0.0.1:8765/", "http://127.0.0.1:8765", "RGB", "BMP", 32, true,
     true},
    {"NoProxySection",
     "[auth_server]\nhost = h\ndownload = d\n[local]\ncolor_mode = L\ncolors = 3\nformat = X\nsafe_mode = no\n"
     "auto_adapt = off\n",
     false, "", {}, "h", "d", "L", "X", 3, false, false},
    {"ProxyInUse",
     "[auth_server]\nhost = h\ndownload = d\n[proxy]\nuse_proxy = on\nhost = px\nport = 8080\n[local]\n"
     "color_mode = P\ncolors = 8\nformat = PNG\nsafe_mode = 1\nauto_adapt = 0\n",
     false, "", {true, "px", 8080}, "h", "d", "P", "PNG", 8, true, false},
    {"ProxyPortNotANumber",
     "[auth_server]\nhost = h\ndownload = d\n[proxy]\nuse_proxy = yes\nhost = proxy\nport = 80a\n[local]\n"
     "color_mode = P\ncolors = 8\nformat = PNG\nsafe_mode = 1\nauto_adapt = 0\n",
     true, "", {true, "proxy", std::nullopt}, "h", "d", "P", "PNG", 8, true, false},
    {"ProxyIncompleteIsIgnored",
     "[auth_server]\nhost = h\ndownload = d\n[proxy]\nuse_proxy = maybe\nhost = proxy\n[local]\n"
     "color_mode = P\ncolors = 8\nformat = PNG\nsafe_mode = 1\nauto_adapt = 0\n",
     false, "", {}, "h", "d", "P", "PNG", 8, true, false},
    {"ProxyOffLeavesHostAndPortUnread",
     "[auth_server]\nhost = h\ndownload = d\n[proxy]\nuse_proxy = False\nhost = None\nport = None\n[local]\n"
     "color_mode = P\ncolors = 8\nformat = PNG\nsafe_mode = 1\nauto_adapt = 0\n",
     false, "", {}, "h", "d", "P", "PNG", 8, true, false},
    {"LocalLacksColorMode",
     "[auth_server]\nhost = h\ndownload = d\n[local]\ncolors = 16\nformat = PNG\nsafe_mode = 1\nauto_adapt = yes\n",
     true, "No option 'color_mode' in section: 'local'", {}, "h", std::nullopt, std::nullopt, std::nullopt, 16,
     std::nullopt, true},
    {"MissingFormatAborts",
     "[auth_server]\nhost = h\ndownload = d\n[local]\ncolor_mode = L\ncolors = 16\nsafe_mode = 1\nauto_adapt = yes\n",
     true, "No option 'format' in section: 'local'", {}, "h", std::nullopt, "L", std::nullopt, 16, std::nullopt, true},
    {"UrlEncodedDownloadAborts", "[auth_server]\nhost = h\ndownload = http://d/%7E\n[local]\ncolor_mode = L\n"
     "colors = 16\nformat = BMP\nsafe_mode = 1\nauto_adapt = yes\n",
     true, "'%' must be followed by '%' or '(', found: '%7E'", {}, "h", std::nullopt, "L", "BMP", 16, true, true},
    {"DoubledPercentReads", "[auth_server]\nhost = h\ndownload = http://d/%%7E\n[local]\ncolor_mode = L\n"
     "colors = 16\nformat = BMP\nsafe_mode = 1\nauto_adapt = yes\n",
     false, "", {}, "h", "http://d/%7E", "L", "BMP", 16, true, true},
    {"SoftFailuresGoOn",
     "[auth_server]\ndownload = d\n[local]\ncolor_mode = L\ncolors = many\nformat = BMP\nsafe_mode = perhaps\n"
     "auto_adapt = 2\n",
     true, "", {}, std::nullopt, "d", "L", "BMP", std::nullopt, std::nullopt, std::nullopt},
    {"EmptyFile", "", true, "No section: 'local'", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, std::nullopt, std::nullopt},
    {"BadLineStillReadsTheRest",
     "[auth_server]\nhost = h\n??\ndownload = d\n[local]\ncolor_mode = L\ncolors = 4\nformat = BMP\nsafe_mode = 1\n"
     "auto_adapt = 1\n",
     true, "", {}, "h", "d", "L", "BMP", 4, true, true},
    {"NoSectionHeaderLosesAll", "host = h\n[auth_server]\nhost = h\n", true, "No section: 'local'", {}, std::nullopt,
     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Files, SettingsInit, testing::ValuesIn(init_cases),
                         [](const testing::TestParamInfo<InitCase>& i) { return std::string(i.param.name); });

TEST_F(SettingsTest, AbortKeepsEarlierValuesAndFlags) {
  auto s = load(full_file);
  s->colors.set(4);  // lowered by adaptation meanwhile
  s->reset = true;
  s->editing = true;
  // A second init rereads every value and, when the abort block completes, clears reset and
  // editing.
  s->init();
  EXPECT_EQ(s->colors.get(), 32);
  EXPECT_FALSE(s->reset);
  EXPECT_FALSE(s->editing);

  files_.write("settings.ini", "[auth_server]\nhost = other\n[local]\ncolors = 8\n");
  s->reset = true;
  s->editing = true;
  // This file lacks color_mode: host and colors take the new values, the fields after the abort
  // keep the old ones, and reset and editing stay set.
  s->init();
  EXPECT_TRUE(s->force_restart);
  EXPECT_EQ(s->auth_server_host.get(), "other");
  EXPECT_EQ(s->colors.get(), 8);
  EXPECT_EQ(s->color_mode.get(), "RGB");
  EXPECT_EQ(s->download.get(), "http://127.0.0.1:8765");
  EXPECT_TRUE(s->reset);
  EXPECT_TRUE(s->editing);

  files_.write("settings.ini", full_file);
  s->init();
  EXPECT_TRUE(s->force_restart) << "never cleared once set";
}

TEST_F(SettingsTest, CaptureBackendFollowsSessionType) {
  for (auto [type, backend] : {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, "region"},
                               {"x11", "region"},
                               {"wayland", std::nullopt}}) {
    // XDG_SESSION_TYPE is read again at each init, so each load sees the new value.
    set_env("XDG_SESSION_TYPE", type);
    EXPECT_EQ(load(full_file)->backend_capture.get(), backend) << type.value_or("unset");
  }
}

TEST_F(SettingsTest, WrittenFileReadsBackWithoutFailure) {
  auto s = load(full_file);
  std::string path = files_.path() + "/written.ini";
  ASSERT_TRUE(kv::write_settings_ini(path, s->file_values()));
  std::string text = kvtest::read_file(path);
  // The unset proxy host and port are written as "None" and, with use_proxy False, never read
  // back.
  EXPECT_NE(text.find("[proxy]\nuse_proxy = False\nhost = None\nport = None\n"), std::string::npos);
  kv::Settings back(path);
  back.init();
  EXPECT_FALSE(back.force_restart);
  EXPECT_EQ(back.proxy.get(), kv::ProxySettings{});
  EXPECT_EQ(back.file_values().download, "http://127.0.0.1:8765");
  // Formatting the read-back values reproduces the written text, so write and read agree for these
  // values.
  EXPECT_EQ(kv::format_settings_ini(back.file_values()), text);
}

}  // namespace
