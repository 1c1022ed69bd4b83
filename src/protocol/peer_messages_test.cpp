/*
 * Tests the peer message bodies: SETTINGS building and positional reading, refusals and their log
 * lines, and split_fields. It also covers frame bodies with binary payloads, repeat payloads
 * through bzip2 and the repeat bound, and the modulo-256 difference. The remaining tests check the
 * ask side's cut into kinds, frame sizes and the give side's bodies. LogCapture gathers log output
 * so tests can check that error lines were written.
 */
#include "protocol/peer_messages.h"

#include <gtest/gtest.h>

#include "protocol/bzip2.h"
#include "protocol/log_capture_test_util.h"

namespace {

using namespace kv::protocol;

TEST(PeerMessagesTest, SettingsBodyAndItsReading) {
  // The initializer follows the declaration order: width, height, colour mode, safe mode, system.
  PeerSettings sent{1920, 1080, "RGB", true, "linux"};
  const std::string body = settings_body(sent);
  EXPECT_EQ(body, "SETTINGS WIDTH=1920 HEIGHT=1080 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=linux");
  auto got = parse_settings(body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 1920);
  EXPECT_EQ(got->height, 1080);
  EXPECT_EQ(got->color_mode, "RGB");
  EXPECT_TRUE(got->safe_mode);
  EXPECT_EQ(got->system, "linux");
  sent.safe_mode = false;
  // A false safe mode prints as "False", the one value parse_settings reads as off.
  EXPECT_EQ(settings_body(sent), "SETTINGS WIDTH=1920 HEIGHT=1080 COLOR_MODE=RGB SAFE_MODE=False SYSTEM=linux");
}

TEST(PeerMessagesTest, SettingsFieldsByPosition) {
  struct Case {
    std::string body;
    int width, height;
    std::string color_mode;
    bool safe_mode;
    std::string system;
  };
  // Values are taken by position, not by key. The fifth case swaps WIDTH and HEIGHT and renames
  // the rest, so width is 5. The last case has extra whitespace and a SYSTEM value with spaces,
  // kept as the rest of the body. Only "False" turns safe mode off, and "False=x" is cut at the
  // second "=".
  const Case cases[] = {
      {"SETTINGS WIDTH=8 HEIGHT=6 COLOR_MODE=L SAFE_MODE=False SYSTEM=win32", 8, 6, "L", false, "win32"},
      {"SETTINGS WIDTH=8 HEIGHT=6 COLOR_MODE=L SAFE_MODE=false SYSTEM=win32", 8, 6, "L", true, "win32"},
      {"SETTINGS WIDTH=8 HEIGHT=6 COLOR_MODE=L SAFE_MODE= SYSTEM=win32", 8, 6, "L", true, "win32"},
      {"SETTINGS WIDTH=8 HEIGHT=6 COLOR_MODE=L SAFE_MODE=False=x SYSTEM=darwin", 8, 6, "L", false, "darwin"},
      {"SETTINGS HEIGHT=5 WIDTH=7 X=P Y=False Z=linux", 5, 7, "P", false, "linux"},
      {"  SETTINGS\tWIDTH=8\n\nHEIGHT=6 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=linux 6.1 x86", 8, 6, "RGB", true,
       "linux 6.1 x86"},
  };
  for (const auto& c : cases) {
    auto s = parse_settings(c.body);
    ASSERT_TRUE(s) << c.body;
    EXPECT_EQ(s->width, c.width) << c.body;
    EXPECT_EQ(s->height, c.height) << c.body;
    EXPECT_EQ(s->color_mode, c.color_mode) << c.body;
    EXPECT_EQ(s->safe_mode, c.safe_mode) << c.body;
    EXPECT_EQ(s->system, c.system) << c.body;
  }
}

TEST(PeerMessagesTest, InvalidSettingsAreRefusedWithAnErrorLine) {
  kvtest::LogCapture log;
  // The bodies, in order: only five fields, a field without "=", a non-number, a sign, zero, a
  // product above the pixel limit, 20 digits, a wrong first word and an empty body.
  for (const std::string body :
       {"SETTINGS WIDTH=8 HEIGHT=6 COLOR_MODE=L SAFE_MODE=True", "SETTINGS WIDTH=8 HEIGHT6 COLOR_MODE=L SAFE_MODE=True SYSTEM=x",
        "SETTINGS WIDTH=x HEIGHT=6 COLOR_MODE=L SAFE_MODE=True SYSTEM=x",
        "SETTINGS WIDTH=-8 HEIGHT=6 COLOR_MODE=L SAFE_MODE=True SYSTEM=x",
        "SETTINGS WIDTH=0 HEIGHT=6 COLOR_MODE=L SAFE_MODE=True SYSTEM=x",
        "SETTINGS WIDTH=100000 HEIGHT=100000 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=x",
        "SETTINGS WIDTH=99999999999999999999 HEIGHT=1 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=x",
        "FRAMEKEY WIDTH=8 HEIGHT=6 COLOR_MODE=L SAFE_MODE=True SYSTEM=x", ""}) {
    EXPECT_FALSE(parse_settings(body)) << body;
  }
  // Checks that the refusals were written as error lines.
  EXPECT_TRUE(log.has("ERROR    [")) << log.text();
  // The first body is the one reported as having fewer than six fields.
  EXPECT_TRUE(log.has("Invalid SETTINGS message (fewer than six fields): SETTINGS WIDTH=8")) << log.text();
}

TEST(PeerMessagesTest, FieldSplitting) {
  using V = std::vector<std::string_view>;
  // Two cuts give three fields, and the third keeps its inner space and trailing newline.
  EXPECT_EQ(split_fields("  A  B   C D \n", 2), (V{"A", "B", "C D \n"}));
  // Trailing whitespace after the last field adds no empty field.
  EXPECT_EQ(split_fields("A B  ", 2), (V{"A", "B"}));
  EXPECT_EQ(split_fields("A", 1), (V{"A"}));
  EXPECT_EQ(split_fields(" \t\n", 1), V{});
  // VT, FF and CR separate fields just like a space.
  EXPECT_EQ(split_fields("A\x0b\x0c\rB", 5), (V{"A", "B"}));
  // NUL is not whitespace, so it stays inside a field. The explicit lengths keep the NUL in the
  // views.
  EXPECT_EQ(split_fields(std::string_view("A\0B C", 5), 1), (V{std::string_view("A\0B", 3), "C"}));
}

TEST(PeerMessagesTest, FrameBodiesKeepEveryPayloadByte) {
  // The payload holds a NUL and trailing whitespace, which a round trip through frame_body and
  // parse_frame_body must keep.
  const std::string payload("BZh9\x00 \n\t  ", 10);
  struct Case {
    FrameKind kind;
    const char* word;
  };
  for (auto c : {Case{FrameKind::key, "FRAMEKEY"}, Case{FrameKind::difference, "FRAMEDIFF"},
                 Case{FrameKind::repeat, "FRAMEEXISTS"}}) {
    std::string body = frame_body(c.kind, 107, payload);
    EXPECT_EQ(body, std::string(c.word) + " 107 " + payload);
    auto f = parse_frame_body(body);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->number, 107u);
    EXPECT_EQ(f->payload, payload);
  }
  // Runs of whitespace between fields collapse, but the payload keeps its own.
  auto fields = split_give_body("FRAMEKEY  12 \t PAY LOAD \n");
  EXPECT_EQ(fields.type, "FRAMEKEY");
  EXPECT_EQ(fields.number, "12");
  EXPECT_EQ(fields.payload, "PAY LOAD \n");
  // Refused in order: a non-digit number, a signed number, an unknown type word, a missing number
  // and a non-frame body.
  for (const std::string body : {"FRAMEKEY x BZh9", "FRAMEKEY -1 BZh9", "FRAMENEW 1 BZh9", "FRAMEKEY", "SETTINGS 1 2"})
    EXPECT_FALSE(parse_frame_body(body)) << body;
}

TEST(PeerMessagesTest, RepeatPayloadIsTheReferencedNumber) {
  const std::string payload = bzip2_compress("7");
  // The payload decompresses within the 20-byte bound back to the text "7".
  auto text = bzip2_decompress(payload, REPEAT_PAYLOAD_BOUND);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_frame_number(*text), 7u);
  // 21 bytes of text exceed REPEAT_PAYLOAD_BOUND, so decompression fails.
  EXPECT_FALSE(bzip2_decompress(bzip2_compress(std::string(21, '7')), REPEAT_PAYLOAD_BOUND));
  // Empty text, a trailing space, a sign, a letter and 20 digits are all refused.
  for (const char* bad : {"", "7 ", "+7", "x", "99999999999999999999"}) EXPECT_FALSE(parse_frame_number(bad)) << bad;
  EXPECT_EQ(parse_frame_number("0"), 0u);
}

TEST(PeerMessagesTest, DifferenceIsModulo256BothWays) {
  const std::vector<std::uint8_t> previous = {250, 0, 255, 17, 128};
  const std::vector<std::uint8_t> next = {3, 255, 0, 17, 0};
  std::vector<std::uint8_t> diff(5), rebuilt(5);
  ASSERT_TRUE(frame_difference(next, previous, diff));
  // 3 - 250 wraps to 9, 255 - 0 is 255, 0 - 255 wraps to 1, 17 - 17 is 0, and 0 - 128 wraps to
  // 128.
  EXPECT_EQ(diff, (std::vector<std::uint8_t>{9, 255, 1, 0, 128}));
  ASSERT_TRUE(apply_frame_difference(previous, diff, rebuilt));
  EXPECT_EQ(rebuilt, next);
  std::vector<std::uint8_t> in_place = previous;
  // Passing one vector as both previous and out rebuilds next in place.
  ASSERT_TRUE(apply_frame_difference(in_place, diff, in_place));
  EXPECT_EQ(in_place, next);
  std::vector<std::uint8_t> shorter(4, 0);
  // Size mismatches return false.
  EXPECT_FALSE(frame_difference(next, shorter, diff));
  EXPECT_FALSE(apply_frame_difference(previous, shorter, rebuilt));
}

TEST(PeerMessagesTest, AskSideCut) {
  kvtest::LogCapture log;
  struct Case {
    std::string body;
    AskSideKind kind;
    std::string value;
  };
  // "NEED KEYIMAGE " and "NEED KEYIMAGES" are unknown because the rest must be exactly KEYIMAGE.
  // "DONE FRAMES 4" counts because FRAME only has to appear in the rest. "DONE FRAME", with or
  // without a trailing space, has no number and is skipped. "CHARS" is not CHAR. "NEED" and the
  // empty body have no rest and are skipped with a log line.
  const Case cases[] = {
      {"NEED KEYIMAGE", AskSideKind::key_request, ""},
      {"NEED  \tKEYIMAGE", AskSideKind::key_request, ""},
      {"NEED KEYIMAGE ", AskSideKind::unknown, ""},
      {"NEED KEYIMAGES", AskSideKind::unknown, ""},
      {"DONE FRAME 20", AskSideKind::acknowledgement, "20"},
      {"DONE FRAME 20 30", AskSideKind::acknowledgement, "20 30"},
      {"DONE FRAMES 4", AskSideKind::acknowledgement, "4"},
      {"DONE FRAME", AskSideKind::skipped, ""},
      {"DONE FRAME ", AskSideKind::skipped, ""},
      {"DONE KEY 3", AskSideKind::unknown, ""},
      {"MOUSE_EVT_MOTION (lp0\nI1\naI2\na.", AskSideKind::mouse, "(lp0\nI1\naI2\na."},
      {"XMOUSEX payload ", AskSideKind::mouse, "payload "},
      {"CHAR (lp0\nV \np1\naI32\na.", AskSideKind::character, "(lp0\nV \np1\naI32\na."},
      {"CHARS x", AskSideKind::unknown, ""},
      {"NEED", AskSideKind::skipped, ""},
      {"", AskSideKind::skipped, ""},
  };
  for (const auto& c : cases) {
    auto m = parse_ask_side_body(c.body);
    EXPECT_EQ(m.kind, c.kind) << c.body;
    EXPECT_EQ(m.value, c.value) << c.body;
  }
  EXPECT_TRUE(log.has("ERROR    [")) << log.text();
  // The logged body is the escaped text of the bare "NEED" case.
  EXPECT_TRUE(log.has("Peer message without fields dropped: NEED")) << log.text();
}

TEST(PeerMessagesTest, FrameSizeFollowsColourMode) {
  // 1920 x 1080 x 3 = 6,220,800 bytes for RGB, and one byte per pixel for L and P.
  EXPECT_EQ(frame_size({1920, 1080, "RGB", true, "linux"}), 6'220'800u);
  EXPECT_EQ(frame_size({1920, 1080, "L", true, "linux"}), 2'073'600u);
  EXPECT_EQ(frame_size({1920, 1080, "P", true, "linux"}), 2'073'600u);
  // Mode names are matched case-sensitively, and a zero width gives nullopt too.
  EXPECT_EQ(frame_size({1920, 1080, "rgb", true, "linux"}), std::nullopt);
  EXPECT_EQ(frame_size({0, 1080, "RGB", true, "linux"}), std::nullopt);
}

TEST(PeerMessagesTest, GiveSideBodies) {
  EXPECT_EQ(done_frame_body(20), "DONE FRAME 20");
  EXPECT_EQ(input_body("CHAR", "(lp0\n."), "CHAR (lp0\n.");
  // This expectation holds on builds that define neither _WIN32 nor __APPLE__.
  EXPECT_EQ(system_identifier(), "linux");
}

}  // namespace
