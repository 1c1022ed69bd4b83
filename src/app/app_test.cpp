/*
 * Checks the kestrelview command line from the outside and from the inside. The run helper starts
 * the built binary on its own Xvfb with a temporary XDG_DATA_HOME, polls it until it exits, and
 * closes the window with Ctrl+Q once the log shows "] Idle". Tests then compare the exit status
 * and log text against regexes that start with line_head. The CommandLine test calls
 * parse_command_line directly, which shows that the last value wins, stray words are ignored, and
 * usage is named after the basename of argv[0].
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <variant>

#include "app/options.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

// A complete settings file with three sections, auth_server, proxy and local. One test writes it
// under a name with a space in it, so the logged path has to come through unchanged.
const char* const settings_text =
    "[auth_server]\nhost = ws://127.0.0.1:8765/\ndownload = http://127.0.0.1:8765\n\n"
    "[proxy]\nuse_proxy = False\nhost = None\nport = None\n\n"
    "[local]\ncolor_mode = RGB\ncolors = 32\nformat = BMP\nsafe_mode = True\nauto_adapt = True\n";

// The status is -1 when the program was still running at the deadline.
struct RunResult {
  int status;
  std::string output;
};

// Closes the program's main window the way a user does: pointer on it, Ctrl+Q. False
// while the window is not there yet.
bool quit_with_keyboard(const std::string& display) {
  // xdotool prints one matching window id per line, and only the first one is used.
  kvtest::Process search({"xdotool", "search", "--onlyvisible", "--name", "^Kestrelview$"}, {"DISPLAY=" + display});
  search.wait(10s);
  const std::string out = search.output();
  const auto end = out.find('\n');
  // Empty output, a leading newline or any character other than digits and newlines all count as
  // "not there yet". The caller then tries again on its next poll rather than sending keys to a
  // bad id.
  if (out.empty() || end == 0 || out.find_first_not_of("0123456789\n") != std::string::npos) return false;
  const std::string id = out.substr(0, end);
  // The pointer is moved into the window at (20,20) in the same xdotool call, so the Ctrl+Q key
  // press reaches that window.
  kvtest::Process key({"xdotool", "mousemove", "--window", id, "20", "20", "key", "ctrl+q"}, {"DISPLAY=" + display});
  return key.wait(10s) == 0;
}

// Runs the built program on a private X server with a private per-user directory, so no
// real home is read. The window is closed with Ctrl+Q once it shows. Screen capture is
// left out (a Wayland session type), so no relay is needed to reach the window.
RunResult run(std::vector<std::string> args, const std::string& data_home) {
  // kvtest::built_program cannot see this build's directory (the helper library is built
  // without it), so the path is made here.
  args.insert(args.begin(), std::string(KV_BINARY_DIR) + "/bin/kestrelview");
  kvtest::Xvfb xvfb;
  // XDG_SESSION_TYPE=wayland turns screen capture off, so the window appears without a relay.
  kvtest::Process p(args, {"XDG_DATA_HOME=" + data_home, "XDG_SESSION_TYPE=wayland", "DISPLAY=" + xvfb.display()});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<int> status;
  bool quit_sent = false;
  // The loop polls every 300 ms for up to 60 s. The quit is sent at most once, and only after "]
  // Idle" has been logged and xdotool has succeeded. Programs that exit on their own, such as with
  // --help or a bad option, are never sent a quit.
  while (!(status = p.wait(300ms)) && std::chrono::steady_clock::now() < deadline) {
    if (!quit_sent && p.output().find("] Idle\n") != std::string::npos) quit_sent = quit_with_keyboard(xvfb.display());
  }
  EXPECT_TRUE(status) << "still running";
  return {status.value_or(-1), p.output()};
}

// Matches a log record head: date, time with comma-separated milliseconds, a .cpp source file
// name, a dot, a function name, "+" with a line number, and a colon and space.
const std::string line_head = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [a-z_]+\.cpp\.[A-Za-z_:~]+ \+\d+: )";

TEST(KestrelviewProgram, MissingConfigFileIsOneErrorAndStatusTwo) {
  kvtest::TempDir home;
  RunResult r = run({"--config", "/nonexistent/x.ini"}, home.path());
  EXPECT_EQ(r.status, 2);
  // regex_match must cover the whole output, so the error line has to be the only thing printed.
  EXPECT_TRUE(std::regex_match(
      r.output, std::regex(line_head + R"(ERROR    \[\d+\] Error, config file not found: /nonexistent/x\.ini\n)")))
      << r.output;
}

TEST(KestrelviewProgram, ConfigGivenInEitherFormStartsAndExitsZero) {
  kvtest::TempDir home, files;
  std::string path = files.write("my settings.ini", settings_text);
  for (auto args : {std::vector<std::string>{"--config", path}, std::vector<std::string>{"--config=" + path},
                    std::vector<std::string>{"stray", "--info", "--config", path, "words"}}) {
    RunResult r = run(args, home.path());
    EXPECT_EQ(r.status, 0) << r.output;
    // regex_replace escapes only dots in the temporary path; every other character is matched as a
    // regex character.
    EXPECT_TRUE(std::regex_search(r.output, std::regex(line_head + R"(INFO     \[\d+\] Use config file: )" +
                                                       std::regex_replace(path, std::regex(R"([.])"), R"(\.)") + "\n")))
        << r.output;
    // Without --debug, no DEBUG record may appear at all.
    EXPECT_EQ(r.output.find("DEBUG"), std::string::npos) << r.output;
  }
}

TEST(KestrelviewProgram, DebugOptionShowsDebugRecords) {
  kvtest::TempDir home;
  // No --config and no per-user file: the default file is looked up, which logs at DEBUG.
  RunResult r = run({"--debug", "--info"}, home.path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(line_head + R"(DEBUG    \[\d+\] /\S+settings\.ini\n)"))) << r.output;
  EXPECT_NE(r.output.find("] Use config file: "), std::string::npos) << r.output;
}

TEST(KestrelviewProgram, UnknownOptionOrMissingValueIsStatusTwoWithUsage) {
  kvtest::TempDir home;
  for (auto args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--config"},
                    std::vector<std::string>{"--debug=0"}}) {
    RunResult r = run(args, home.path());
    EXPECT_EQ(r.status, 2) << r.output;
    // rfind with position 0 serves as a starts-with check: usage and the error text must open the
    // output.
    EXPECT_EQ(r.output.rfind("usage: kestrelview [options]\nkestrelview: error: ", 0), 0u) << r.output;
  }
}

TEST(KestrelviewProgram, HelpListsTheOptionsAndExitsZero) {
  kvtest::TempDir home;
  for (const char* flag : {"-h", "--help"}) {
    RunResult r = run({flag}, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("usage: kestrelview [options]\n", 0), 0u) << r.output;
    for (const char* line : {R"(--debug\s+Enable debug mode)", R"(--info\s+Enable info mode)",
                             R"(--config CONFIG\s+Config file)", R"(-h,--help\s+show this help message and exit)"}) {
      EXPECT_TRUE(std::regex_search(r.output, std::regex(line))) << line << "\n" << r.output;
    }
    EXPECT_EQ(r.output.find("words"), std::string::npos) << r.output;
  }
}

TEST(CommandLine, LastValueWinsAndWordsAreIgnored) {
  // The option is given twice, "--config one" then "--config=two", and the later value wins. The
  // words "a" and "b" are dropped without an error.
  auto parsed = kv::app::parse_command_line({"/opt/x/kestrelview", "a", "--config", "one", "--config=two", "b", "--debug"});
  ASSERT_TRUE(std::holds_alternative<kv::app::Options>(parsed));
  const auto& o = std::get<kv::app::Options>(parsed);
  EXPECT_EQ(o.config, "two");
  EXPECT_TRUE(o.debug);
  EXPECT_FALSE(o.info);

  auto plain = std::get<kv::app::Options>(kv::app::parse_command_line({"kestrelview"}));
  EXPECT_FALSE(plain.debug || plain.info || plain.config);

  // The usage line takes its program name from the basename of argv[0], so here it reads kv-other.
  auto renamed = kv::app::parse_command_line({"/usr/bin/kv-other", "--nope"});
  ASSERT_TRUE(std::holds_alternative<kv::app::ParseExit>(renamed));
  EXPECT_EQ(std::get<kv::app::ParseExit>(renamed).err.rfind("usage: kv-other [options]\n", 0), 0u);
}

}  // namespace
