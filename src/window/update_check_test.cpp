/*
 * Tests version formatting and parsing, the update check against a local HttpServer, the wrap rule
 * and the about-box info. The update-check cases cover published versions that are newer, equal or
 * older, unusable answers, broken locations and a silent server. Each network case builds its own
 * server and LogRecords, so ports and log lines do not carry over between cases. Text is measured
 * as ten pixels a byte so that widths are easy to trace. The expected notices and log lines assume
 * program_version formats as "0.1".
 */
#include "window/update_check.h"

#include "window/about.h"
#include "window/testing/http_server.h"
#include "window/testing/log_records.h"
#include "window/text_wrap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

using spdlog::level::info;
using spdlog::level::warn;

TEST(FormatVersion, TwelveSignificantDigitsWithPointAdded) {
  // Covers the ".0" suffix for whole numbers and signs, rounding to 12 significant digits and the
  // exponent forms, which stay as printed.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"}, {0.2, "0.2"}, {1, "1.0"}, {12, "12.0"}, {-3, "-3.0"}, {1.5, "1.5"},
      {0.1 + 0.2, "0.3"},  // 12 digits hide the binary noise
      {123456789012345.0, "1.23456789012e+14"}, {1e-7, "1e-07"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(kv::format_version(value), text) << value;
}

TEST(ParseVersion, AcceptsOneNumberWithSurroundingSpaceOnly) {
  EXPECT_EQ(kv::parse_version("0.2\n"), 0.2);
  EXPECT_EQ(kv::parse_version("  1 \r\n"), 1.0);
  EXPECT_EQ(kv::parse_version("+2.5"), 2.5);
  EXPECT_EQ(kv::parse_version("1e1"), 10.0);
  // Each bad body fails for a different reason: it is empty or only blanks, has trailing text, has
  // a prefix, is hex, is not finite, or uses a comma.
  for (const char* bad : {"", " \n", "0.2 beta", "<html>0.2</html>", "v0.2", "0x1p3", "nan", "inf", "1,5"})
    EXPECT_FALSE(kv::parse_version(bad)) << bad;
}

struct UpdateCase {
  const char* body;
  int status;
  bool newer;
  // The published number as format_version prints it.
  const char* latest;  // shown in the notice / log
};

class UpdateCheck : public ::testing::TestWithParam<UpdateCase> {};

// A proxy in the environment that does not exist: the check must not use it.
class DeadProxyEnv {
 public:
  // Sets both spellings of the variable; the destructor unsets them rather than restoring earlier
  // values.
  DeadProxyEnv() {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  }
  ~DeadProxyEnv() {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
  }
};

TEST_P(UpdateCheck, LogsAndReturnsNoticeWhenNewer) {
  const UpdateCase& c = GetParam();
  kvtest::HttpServer server(std::string(c.body), c.status);
  DeadProxyEnv proxy;
  kvtest::LogRecords logs;
  // Runs with the default current version and the 1 s timeout.
  const auto notice = kv::check_for_update(server.base_url());
  // Exactly one request reached the server, so the check went direct and did not retry.
  EXPECT_EQ(server.requests(), 1);
  const auto infos = logs.messages(info);
  ASSERT_FALSE(infos.empty());
  // The first info line starts the check, and the last one reports the outcome.
  EXPECT_EQ(infos.front(), "Check for update");
  if (c.newer) {
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, "A new version exists.\nActual: 0.1\nLatest: " + std::string(c.latest) + "\nPlease check " +
                           server.base_url());
    EXPECT_EQ(infos.back(), "New version exist (" + std::string(c.latest) + ">0.1)");
  } else {
    EXPECT_FALSE(notice);
    EXPECT_EQ(infos.back(), "Up to date (0.1)");
  }
  // A check that succeeds logs no warning at all.
  EXPECT_TRUE(logs.messages(warn).empty());
}

// "1" shows format_version's ".0" in the expected text, and "0.05" shows a smaller number that is
// still up to date.
INSTANTIATE_TEST_SUITE_P(Published, UpdateCheck,
                         ::testing::Values(UpdateCase{"0.2\n", 200, true, "0.2"},
                                           UpdateCase{"0.1", 200, false, "0.1"},
                                           UpdateCase{"1", 200, true, "1.0"},
                                           UpdateCase{"0.05\n", 200, false, "0.05"}));

void expect_two_warnings(const kvtest::LogRecords& logs) {
  const auto warnings = logs.messages(warn);
  ASSERT_EQ(warnings.size(), 2u);
  // The first warning is the failure's text, which differs by case, so only its presence is
  // checked.
  EXPECT_FALSE(warnings[0].empty());
  EXPECT_EQ(warnings[1], "Unable to find latest version");
}

TEST(UpdateCheckFailure, UnusableAnswersGiveTwoWarnings) {
  // The cases are a page that is not a number, a 404 that the status alone rejects, and an empty
  // body.
  const std::pair<std::string, int> answers[] = {
      {"<html><body><h1>Not here</h1></body></html>", 200},
      {"0.2", 404},
      {"", 200},
  };
  for (const auto& [body, status] : answers) {
    SCOPED_TRACE(body + " / " + std::to_string(status));
    kvtest::HttpServer server(body, status);
    kvtest::LogRecords logs;
    EXPECT_FALSE(kv::check_for_update(server.base_url()));
    expect_two_warnings(logs);
  }
}

TEST(UpdateCheckFailure, UnsetOrBrokenLocationFailsAtOnce) {
  // Unset and empty locations fail before curl runs; the other two fail inside curl. The 5 s bound
  // checks that none of them waits long.
  for (const std::optional<std::string>& location :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"not a url"},
        std::optional<std::string>{"file:///etc"}}) {
    kvtest::LogRecords logs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(kv::check_for_update(location));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    expect_two_warnings(logs);
  }
}

TEST(UpdateCheckFailure, SilentServerTimesOutAfterAboutASecond) {
  kvtest::HttpServer server(std::nullopt);
  kvtest::LogRecords logs;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(kv::check_for_update(server.base_url()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The silent server keeps the connection open until the 1 s default timeout ends it; 900 ms
  // leaves room for clock slack.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  expect_two_warnings(logs);
}

// Ten pixels a byte: easy widths to reason about.
int ten_per_byte(std::string_view s) { return static_cast<int>(s.size()) * 10; }

// At width 80, eight bytes fit on a line. In "aaa bbb ccc" the prefix "aaa bbb " fits, so the last
// blank breaks the line. "abcdefghijkl" has no blank, so it is cut after eight bytes.
TEST(WrapText, BreaksAtLastFittingBlankAndKeepsLineBreaks) {
  const std::pair<const char*, const char*> cases[] = {
      {"short", "short"},
      {"aaa bbb ccc", "aaa bbb\nccc"},
      {"aaaa bbbb", "aaaa\nbbbb"},            // the blank right after a full line breaks it
      {"abcdefghijkl", "abcdefgh\nijkl"},     // one word wider than a line
      {"ab\n\ncd efgh ijk", "ab\n\ncd efgh\nijk"},
      {"line\n", "line\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kv::wrap_text(in, 80, ten_per_byte), out) << in;
  // Multi-byte characters are never cut in half.
  EXPECT_EQ(kv::wrap_text("\xC3\xA9\xC3\xA9\xC3\xA9", 40, ten_per_byte), "\xC3\xA9\xC3\xA9\n\xC3\xA9");
  // Narrower than one character still makes progress.
  EXPECT_EQ(kv::wrap_text("abc", 5, ten_per_byte), "a\nb\nc");
}

TEST(AboutInfo, EntriesAndWrappedTexts) {
  const wxAboutDialogInfo about = kv::make_about_info(ten_per_byte);
  EXPECT_EQ(about.GetName(), "Kestrelview");
  EXPECT_EQ(about.GetVersion(), "0.1");
  EXPECT_FALSE(about.GetCopyright().empty());
  EXPECT_EQ(about.GetWebSiteURL(), kv::maker_site);
  EXPECT_EQ(about.GetWebSiteDescription(), kv::maker_name);
  ASSERT_EQ(about.GetDevelopers().size(), 2u);
  EXPECT_TRUE(about.GetDescription().StartsWith("Kestrelview (Client version)\n\n\nThe Kestrelview"));
  // With '\0' as the escape, wxSplit treats every newline as a break, so every wrapped line is
  // checked against its width.
  for (const auto& line : wxSplit(about.GetDescription(), '\n', '\0'))
    EXPECT_LE(ten_per_byte(line.utf8_string()), kv::about_description_width) << line;
  for (const auto& line : wxSplit(about.GetLicence(), '\n', '\0'))
    EXPECT_LE(ten_per_byte(line.utf8_string()), kv::about_licence_width) << line;
  EXPECT_TRUE(about.GetLicence().EndsWith("\n"));

  const wxAboutDialogInfo notice =
      kv::make_update_notice_info("A new version exists.\nPlease check https://example.org/downloads", ten_per_byte);
  // The line is too wide for the notice, so it breaks at its last blank before the URL.
  EXPECT_EQ(notice.GetDescription(), "A new version exists.\nPlease check\nhttps://example.org/downloads");
  EXPECT_FALSE(notice.HasVersion());
  EXPECT_TRUE(notice.GetDevelopers().empty());
}

}  // namespace
