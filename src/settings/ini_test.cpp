/*
 * Checks the settings.ini reader through a table of cases and the writer against exact expected
 * text. Each ReadCase is parsed, its syntax-error flag compared, and one key read as text, integer
 * or boolean; an unset expected value means the read must throw IniError whose message contains
 * error_part. Generated texts test the limits on reference expansion. Writer tests cover both line
 * ends, the "None" spelling of unset values, replacing an existing file and failing on a missing
 * directory.
 */
#include "settings/ini.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace {

// Selects which getter the test calls; the result is turned into a string so one expected string
// fits all three kinds.
enum class Read { text, integer, boolean };

struct ReadCase {
  const char* name;
  const char* file;
  const char* section;
  const char* key;
  Read as;
  std::optional<std::string> expected;  // unset: the read must fail
  const char* error_part = "";          // text the failure must name
  // Compared against syntax_error() in every case, also when the read succeeds, so a skipped bad
  // line must still be recorded.
  bool syntax_error = false;
};

// Lets gtest print a failing parameter by its name.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

class IniRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, ValueOrError) {
  const ReadCase& c = GetParam();
  kv::IniFile ini = kv::IniFile::parse(c.file);
  EXPECT_EQ(ini.syntax_error(), c.syntax_error);
  // get_int on "+7" gives the string "7", and a true bool gives "true", matching the table's
  // expected strings.
  auto read = [&]() -> std::string {
    switch (c.as) {
      case Read::integer: return std::to_string(ini.get_int(c.section, c.key));
      case Read::boolean: return ini.get_bool(c.section, c.key) ? "true" : "false";
      default: return ini.get(c.section, c.key);
    }
  };
  if (c.expected) {
    EXPECT_EQ(read(), *c.expected);
  } else {
    try {
      std::string v = read();
      ADD_FAILURE() << "read succeeded with " << v;
    } catch (const kv::IniError& e) {
      // An empty error_part is found in every message, so such cases only require IniError; any
      // other exception type is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
  }
}

// Builds a chain k0 -> k1 -> ... -> k<n> of references, k<n> holding "end%%".
std::string reference_chain(int n) {
  // For n = 2: k0 = <%(k1)s>, k1 = <%(k2)s>, k2 = end%%, so k0 expands to "<<end%>>". n = 9 must
  // read and n = 10 must fail as too deep.
  std::string s = "[s]\n";
  for (int i = 0; i < n; ++i) s += "k" + std::to_string(i) + " = <%(k" + std::to_string(i + 1) + ")s>\n";
  return s + "k" + std::to_string(n) + " = end%%\n";
}
// Nine levels of keys each naming the next one ten times: 10^9 references if followed.
std::string reference_fan() {
  // k9 holds "%%", one percent sign; full expansion of k0 would yield 10^9 of them, so the case
  // expects the reader's reference count to stop it first.
  std::string s = "[s]\n";
  for (int i = 0; i < 9; ++i) {
    s += "k" + std::to_string(i) + " = ";
    for (int j = 0; j < 10; ++j) s += "%(k" + std::to_string(i + 1) + ")s";
    s += "\n";
  }
  return s + "k9 = %%\n";
}
// Built at namespace scope before read_cases, which stores c_str() pointers into them; the strings
// must live as long as the table.
const std::string fan = reference_fan();
const std::string chain_ok = reference_chain(9);
const std::string chain_too_deep = reference_chain(10);

// A few cases traced: in "a;b ;c" the first ';' has no blank before it, so nothing is cut; "k =
// ;c" reads empty because ';' follows the separator's blank; the fan and chain rows use the
// generated texts above; IntegerSigns holds j but reads only k.
const ReadCase read_cases[] = {
    {"CommentsBlankAndRemLinesIgnored", "# top\n; top\n\n   \nREM note\n[s]\nrem x = 1\nRem\n#k = no\nk = v\n", "s", "k",
     Read::text, "v"},
    {"RemOnlyAsAWholeWord", "[s]\nremark = 1\n", "s", "remark", Read::text, "1"},
    {"RemLineHasNoKey", "[s]\nrem = 1\n", "s", "rem", Read::text, std::nullopt, "No option 'rem' in section: 's'"},
    {"ContinuationLinesJoinWithLineFeed", "[s]\nk = a\n  b\n\tc  \nj = 2\n", "s", "k", Read::text, "a\nb\nc"},
    {"IndentedLineWithoutKeyIsSyntaxError", "[s]\n  stray\nk = v\n", "s", "k", Read::text, "v", "", true},
    {"TextAfterHeaderIgnored", "[s] anything\nk = v\n", "s", "k", Read::text, "v"},
    {"SectionOpenedTwiceIsOne", "[s]\na = 1\n[t]\nb = 2\n[s]\nc = 3\n", "s", "a", Read::text, "1"},
    {"SectionNamesCaseSensitive", "[S]\nk = v\n", "s", "k", Read::text, std::nullopt, "No section: 's'"},
    {"KeysCaseInsensitiveWithColon", "[s]\nMy Key   : v\n", "s", "MY KEY", Read::text, "v"},
    {"KeyWithoutBlanks", "[s]\nk=v=w\n", "s", "k", Read::text, "v=w"},
    {"InlineCommentAfterBlank", "[s]\nk = v ; note\n", "s", "k", Read::text, "v"},
    {"InlineCommentAfterTab", "[s]\nk = v\t;note\n", "s", "k", Read::text, "v"},
    {"SemicolonInsideValueKept", "[s]\nk = a;b\n", "s", "k", Read::text, "a;b"},
    {"OnlyFirstSemicolonDecides", "[s]\nk = a;b ;c\n", "s", "k", Read::text, "a;b ;c"},
    {"CommentRightAfterSeparatorBlank", "[s]\nk = ;c\n", "s", "k", Read::text, ""},
    {"TwoQuotesAreEmpty", "[s]\nk = \"\"\n", "s", "k", Read::text, ""},
    {"EmptyValue", "[s]\nk =\n", "s", "k", Read::text, ""},
    {"RepeatedKeyTakesLast", "[s]\nk = 1\nK = 2\n", "s", "k", Read::text, "2"},
    {"TextBeforeFirstSectionLosesAll", "junk\n[s]\nk = v\n", "s", "k", Read::text, std::nullopt, "No section: 's'",
     true},
    {"KeyBeforeFirstSectionLosesAll", "k = v\n[s]\nk = v\n", "s", "k", Read::text, std::nullopt, "No section", true},
    {"BadLineKeepsTheRest", "[s]\nnot a key line\nk = v\n", "s", "k", Read::text, "v", "", true},
    {"EmptySectionNameIsSyntaxError", "[s]\n[]\nk = v\n", "s", "k", Read::text, "v", "", true},
    {"CrLfLines", "[s]\r\nk = v\r\n  w\r\n", "s", "k", Read::text, "v\nw"},
    {"DefaultVisibleEverywhere", "[DEFAULT]\nd = x\n[s]\n", "s", "d", Read::text, "x"},
    {"SectionOverridesDefault", "[DEFAULT]\nd = x\n[s]\nd = y\n", "s", "d", Read::text, "y"},
    {"DefaultDoesNotCreateSection", "[DEFAULT]\nd = x\n", "s", "d", Read::text, std::nullopt, "No section: 's'"},
    {"MissingKeyNamesKeyAndSection", "[local]\ncolors = 8\n", "local", "color_mode", Read::text, std::nullopt,
     "No option 'color_mode' in section: 'local'"},
    {"DoublePercentIsOne", "[s]\nk = 100%%\n", "s", "k", Read::text, "100%"},
    {"PercentWithDigitsFails", "[s]\nk = http://h/a%20b\n", "s", "k", Read::text, std::nullopt, "%20b"},
    {"LonePercentAtEndFails", "[s]\nk = 5%\n", "s", "k", Read::text, std::nullopt, "'%'"},
    {"ReferenceExpands", "[DEFAULT]\nroot = /r\n[s]\nName = x\nk = %(root)s/%(NAME)s\n", "s", "k", Read::text,
     "/r/x"},
    {"ReferenceToMissingKeyFails", "[s]\nk = %(nope)s\n", "s", "k", Read::text, std::nullopt, "nope"},
    {"ReferenceWithoutSFails", "[s]\na = 1\nk = %(a)d\n", "s", "k", Read::text, std::nullopt, "%(a)d"},
    {"ReferenceChainOfTenLevels", chain_ok.c_str(), "s", "k0", Read::text, "<<<<<<<<<end%>>>>>>>>>"},
    {"ReferenceChainTooDeep", chain_too_deep.c_str(), "s", "k0", Read::text, std::nullopt, "too deeply"},
    {"TooManyReferencesFail", fan.c_str(), "s", "k0", Read::text, std::nullopt, "too many references"},
    {"SelfReferenceFails", "[s]\nk = %(k)s\n", "s", "k", Read::text, std::nullopt, "too deeply"},
    {"IntegerPlain", "[s]\nk = 32\n", "s", "k", Read::integer, "32"},
    {"IntegerSigns", "[s]\nk = -7\nj = +7\n", "s", "k", Read::integer, "-7"},
    {"IntegerPlusSign", "[s]\nj = +7\n", "s", "j", Read::integer, "7"},
    {"IntegerThroughReference", "[s]\nbase = 1\nk = %(base)s6\n", "s", "k", Read::integer, "16"},
    {"IntegerWithLettersFails", "[proxy]\nport = 80a\n", "proxy", "port", Read::integer, std::nullopt, "'80a'"},
    {"IntegerEmptyFails", "[s]\nk =\n", "s", "k", Read::integer, std::nullopt, "Not an integer"},
    {"IntegerDecimalPointFails", "[s]\nk = 1.0\n", "s", "k", Read::integer, std::nullopt, "'1.0'"},
    {"IntegerTooLargeFails", "[s]\nk = 99999999999\n", "s", "k", Read::integer, std::nullopt, "99999999999"},
    {"IntegerSignAloneFails", "[s]\nk = -\n", "s", "k", Read::integer, std::nullopt, "Not an integer"},
    {"BooleanYes", "[s]\nk = Yes\n", "s", "k", Read::boolean, "true"},
    {"BooleanOn", "[s]\nk = ON\n", "s", "k", Read::boolean, "true"},
    {"BooleanOne", "[s]\nk = 1\n", "s", "k", Read::boolean, "true"},
    {"BooleanTrue", "[s]\nk = True\n", "s", "k", Read::boolean, "true"},
    {"BooleanOff", "[s]\nk = off\n", "s", "k", Read::boolean, "false"},
    {"BooleanNo", "[s]\nk = NO\n", "s", "k", Read::boolean, "false"},
    {"BooleanZero", "[s]\nk = 0\n", "s", "k", Read::boolean, "false"},
    {"BooleanFalse", "[s]\nk = FALSE\n", "s", "k", Read::boolean, "false"},
    {"BooleanOtherWordFails", "[s]\nk = maybe\n", "s", "k", Read::boolean, std::nullopt, "'maybe'"},
    {"BooleanNoneFails", "[s]\nk = None\n", "s", "k", Read::boolean, std::nullopt, "'None'"},
};

// Test names come from ReadCase::name, so each name must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Rules, IniRead, testing::ValuesIn(read_cases),
                         [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST(IniFileTest, UnopenableFileReadsAsEmpty) {
  kvtest::TempDir dir;
  // A path in an existing directory that holds no such file: no syntax error and no sections.
  kv::IniFile ini = kv::read_ini_file(dir.path() + "/missing.ini");
  EXPECT_FALSE(ini.syntax_error());
  EXPECT_FALSE(ini.has_section("local"));
}

// Empty entries become bare line ends; the download value's '%' is written as given, not doubled.
const char* const written_lines[] = {
    "[auth_server]",  "host = wss://relay.example:443/k", "download = https://dl.example/k%",
    "",               "[proxy]",                          "use_proxy = True",
    "host = proxy",   "port = 3128",                      "",
    "[local]",        "color_mode = P",                   "colors = 16",
    "format = WebP",  "safe_mode = False",                "auto_adapt = True",
    "",
};

TEST(IniWriterTest, SixteenLinesWithEitherLineEnd) {
  kv::SettingsFileValues v{"wss://relay.example:443/k", "https://dl.example/k%", true, "proxy", 3128, "P", 16, "WebP",
                           false, true};
  // Every line, the last empty one too, gets eol, so the text ends in a blank line.
  for (std::string_view eol : {std::string_view("\n"), std::string_view("\r\n")}) {
    std::string expected;
    for (const char* line : written_lines) expected.append(line).append(eol);
    EXPECT_EQ(kv::format_settings_ini(v, eol), expected);
  }
  // Holds only for builds where _WIN32 is undefined, where the default line end is a lone line
  // feed.
  EXPECT_EQ(kv::platform_line_end, "\n");
}

TEST(IniWriterTest, UnsetValuesWrittenAsNone) {
  kv::SettingsFileValues v;
  v.auth_server_host = "ws://h/";
  // Default use_proxy is false and is written "False"; every unset optional becomes "None".
  std::string text = kv::format_settings_ini(v, "\n");
  EXPECT_EQ(text,
            "[auth_server]\nhost = ws://h/\ndownload = None\n\n[proxy]\nuse_proxy = False\nhost = None\nport = None\n\n"
            "[local]\ncolor_mode = None\ncolors = None\nformat = None\nsafe_mode = None\nauto_adapt = None\n\n");
}

TEST(IniWriterTest, WriteReplacesFileAndReportsFailure) {
  kvtest::TempDir dir;
  // A 5000-byte file first: a write that did not truncate would leave trailing 'x' bytes and fail
  // the comparison.
  std::string path = dir.write("settings.ini", std::string(5000, 'x'));
  kv::SettingsFileValues v;
  ASSERT_TRUE(kv::write_settings_ini(path, v));
  EXPECT_EQ(kvtest::read_file(path), kv::format_settings_ini(v));
  // The parent directories are not created, so the write fails and returns false.
  EXPECT_FALSE(kv::write_settings_ini(dir.path() + "/no/such/dir/settings.ini", v));
}

}  // namespace
