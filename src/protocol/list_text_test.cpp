/*
 * Pins the exact bytes the writer produces for each message shape and checks that text escaping
 * and reading agree at boundary code points. It lists which mouse shapes each event name accepts,
 * and checks that every rejected payload yields nullopt and exactly one error log line. A final
 * case round-trips a mixed list through the grammar alone, including the smallest 64-bit integer
 * and the largest code point.
 */
#include "protocol/list_text.h"

#include <gtest/gtest.h>

#include "protocol/log_capture_test_util.h"

namespace {

using namespace kv::protocol;

TEST(ListTextTest, ShapesAsSent) {
  EXPECT_EQ(motion_payload(10, 20), "(lp0\nI10\naI20\na.");
  EXPECT_EQ(wheel_payload(120), std::string("\x28\x6C\x70\x30\x0A\x49\x31\x32\x30\x0A\x61\x2E"));
  EXPECT_EQ(button_payload(10, 20), std::string("\x28\x49\x31\x30\x0A\x49\x32\x30\x0A\x74\x70\x30\x0A\x2E"));
  EXPECT_EQ(wheel_payload(-120), "(lp0\nI-120\na.");
  EXPECT_EQ(button_payload(0, -3), "(I0\nI-3\ntp0\n.");
  const std::string ctrl_c = char_payload({true, false, false, U'c', 99});
  EXPECT_EQ(ctrl_c, "(lp0\nVctrl\np1\naVc\np2\naI99\na.");
  // The 28 bytes are made up of 5 for "(lp0\n", 10 for the ctrl text with its memo and append
  // mark, 7 for the key text, 5 for "I99\na" and 1 for the end mark.
  EXPECT_EQ(ctrl_c.size(), 28u);
  // The modifiers come out in the fixed order, and the memo numbers 1 to 4 count the four texts
  // only, not the integer.
  EXPECT_EQ(char_payload({true, true, true, U'x', 340}),
            "(lp0\nVctrl\np1\naValt\np2\naVshift\np3\naVx\np4\naI340\na.");
}

TEST(ListTextTest, TextEscapingAndItsReading) {
  struct Case {
    char32_t key;
    std::string item;  // the bytes between "V" and the LF
  };
  const Case cases[] = {
      {U'\\', "\\u005c"}, {U'\n', "\\u000a"},  {U'\u00e9', "\xe9"},           {U'\r', "\r"},
      {U'\0', std::string(1, '\0')},           {U'\uff09', "\\uff09"},        {U'\U0001F600', "\\U0001f600"},
      {U'\u0100', "\\u0100"},                  {U'\u00ff', "\xff"},
  };
  for (const auto& c : cases) {
    const CharMessage sent{false, false, false, c.key, 65};
    const std::string payload = char_payload(sent);
    EXPECT_EQ(payload, "(lp0\nV" + c.item + "\np1\naI65\na.") << static_cast<std::uint32_t>(c.key);
    EXPECT_EQ(parse_char_payload(payload), sent) << static_cast<std::uint32_t>(c.key);
  }
  // Upper-case hexadecimal digits are read as well.
  auto upper = parse_char_payload("(lp0\nV\\uFF09\np1\naI65\na.");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->key, U'\uff09');
}

// Motion is accepted from a pair and right_up from a list, which shows that shape is not tied to
// the event. The int extremes pass as_int. The last case shows that any memo number, a leading
// zero and "-0" are accepted.
TEST(ListTextTest, MousePayloadsAcceptedShapes) {
  struct Case {
    std::string name, payload;
    MouseMessage expected;
  };
  const Case cases[] = {
      {"MOUSE_EVT_MOTION", motion_payload(10, 20), {MouseEvent::motion, 10, 20, 0}},
      {"MOUSE_EVT_MOTION", button_payload(-1, 7), {MouseEvent::motion, -1, 7, 0}},
      {"MOUSE_EVT_MOUSE_EVENTS", button_payload(3, 4), {MouseEvent::left_down, 3, 4, 0}},
      {"MOUSE_EVT_LEFT_UP", button_payload(3, 4), {MouseEvent::left_up, 3, 4, 0}},
      {"MOUSE_EVT_MIDDLE_DOWN", button_payload(3, 4), {MouseEvent::middle_down, 3, 4, 0}},
      {"MOUSE_EVT_MIDDLE_UP", button_payload(3, 4), {MouseEvent::middle_up, 3, 4, 0}},
      {"MOUSE_EVT_RIGHT_DOWN", button_payload(3, 4), {MouseEvent::right_down, 3, 4, 0}},
      {"MOUSE_EVT_RIGHT_UP", motion_payload(3, 4), {MouseEvent::right_up, 3, 4, 0}},
      {"MOUSE_EVT_LEFT_DCLICK", button_payload(2147483647, -2147483647 - 1),
       {MouseEvent::left_dclick, 2147483647, -2147483647 - 1, 0}},
      {"MOUSE_EVT_MOUSEWHEEL", wheel_payload(-240), {MouseEvent::wheel, 0, 0, -240}},
      {"MOUSE_EVT_MOTION", "(lp12\nI010\naI-0\na.", {MouseEvent::motion, 10, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mouse_payload(c.name, c.payload), c.expected) << c.name << c.payload;
}

// Each case must fail for a different reason, such as too many or unknown, reordered or repeated
// modifiers, a key that is not one character, trailing bytes, a missing memo or append mark,
// malformed or out-of-range escapes, an integer beyond int or 64 bits, a wrong shape or an unknown
// name.
TEST(ListTextTest, RejectedPayloadsAreLoggedAndDropped) {
  kvtest::LogCapture log;
  struct Case {
    std::string name, payload;
  };
  const Case cases[] = {
      // CHAR shapes
      {"CHAR", "(lp0\nVctrl\np1\naValt\np2\naVshift\np3\naVctrl\np4\naVc\np5\naI99\na."},
      {"CHAR", "(lp0\nVab\np1\naI97\na."},
      {"CHAR", "(lp0\nVCtrl\np1\naVc\np2\naI99\na."},
      {"CHAR", "(lp0\nVc\np1\naI99\na.x"},
      {"CHAR", "(lp0\nVc\np1\naI99\na.\n"},
      {"CHAR", "(lp0\nValt\np1\naVctrl\np2\naVc\np3\naI99\na."},
      {"CHAR", "(lp0\nVctrl\np1\naVctrl\np2\naVc\np3\naI99\na."},
      {"CHAR", "(lp0\nV\np1\naI99\na."},
      {"CHAR", "(lp0\nVc\np1\naVc\np2\na."},
      {"CHAR", "(Vc\np1\nI99\ntp0\n."},
      {"CHAR", "(lp0\nVc\naI99\na."},
      {"CHAR", "(lp0\nV\\x41\np1\naI99\na."},
      {"CHAR", "(lp0\nV\\u00g1\np1\naI99\na."},
      {"CHAR", "(lp0\nV\\U00110000\np1\naI99\na."},
      {"CHAR", "(lp0\nV\\u00\np1\naI99\na."},
      {"CHAR", "(lp0\nVc\np1\naI2147483648\na."},
      {"CHAR", "(lp0\nVc\np1\naI99\n."},
      {"CHAR", "(dp0\nVc\np1\naI99\na."},
      // mouse shapes
      {"MOUSE_EVT_MOUSEWHEEL", "(I120\ntp0\n."},
      {"MOUSE_EVT_MOUSEWHEEL", motion_payload(1, 2)},
      {"MOUSE_EVT_MOTION", wheel_payload(1)},
      {"MOUSE_EVT_MOTION", "(lp0\nI1\naI2\naI3\na."},
      {"MOUSE_EVT_LEFT_DOWN", button_payload(1, 2)},
      {"MOUSE_EVT_MOTION", "(lp0\nI1\naV2\np1\na."},
      {"MOUSE_EVT_MOTION", "(lp0\nI1\naI\na."},
      {"MOUSE_EVT_MOTION", "(lp0\nI1\naI--2\na."},
      {"MOUSE_EVT_MOTION", "(lp0\nI1\naI2 \na."},
      {"MOUSE_EVT_MOTION", "(lp0\nI1\naI99999999999999999999\na."},
      {"MOUSE_EVT_MOTION", "(I1\nI2\ntp0\n"},
      {"MOUSE_EVT_MOTION", "(I1\nI2\nt."},
      {"MOUSE_EVT_MOTION", ""},
      {"MOUSE_EVT_MOTION", "cos\nsystem\n(S'id'\ntR."},
  };
  for (const auto& c : cases) {
    if (c.name == "CHAR")
      EXPECT_FALSE(parse_char_payload(c.payload)) << c.payload;
    else
      EXPECT_FALSE(parse_mouse_payload(c.name, c.payload)) << c.name << " " << c.payload;
  }
  const std::string text = log.text();
  std::size_t lines = 0;
  // Counts the error marker in the captured text, so a rejection path that logs twice, or not at
  // all, changes the total.
  for (std::size_t at = 0; (at = text.find("ERROR    [", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, std::size(cases));
  // Shows that the reader's first-failure reason, with its "at byte" offset, reaches the log line.
  EXPECT_TRUE(log.has("Invalid CHAR payload dropped (bytes after the end mark at byte")) << text;
}

// The empty text is written as "V\n" and read back as an empty text, and backslash and LF are
// escaped inside a longer text as well as in single characters.
TEST(ListTextTest, GrammarRoundTripOfMixedItems) {
  const ListText list{false, {std::int64_t{-9223372036854775807 - 1}, std::u32string(U"a\\\n\u00e9\uff09\U0010ffff"),
                              std::int64_t{0}, std::u32string()}};
  const std::string bytes = write_list_text(list);
  EXPECT_EQ(bytes, "(lp0\nI-9223372036854775808\naVa\\u005c\\u000a\xe9\\uff09\\U0010ffff\np1\naI0\naV\np2\na.");
  EXPECT_EQ(parse_list_text(bytes), list);
}

}  // namespace
