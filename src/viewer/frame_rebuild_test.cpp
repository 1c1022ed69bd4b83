/*
 * Drives FrameRebuild and read_settings with hand-built messages. The helpers build "TYPE number
 * payload" strings with a bzip2 payload and turn byte lists into strings or pixels. Most tests use
 * a 2x2 grey screen whose frames are four bytes. They cover settings parsing, key and difference
 * arithmetic, repeats and the history, the cut-off at frame 100, damaged payloads, dropped frames,
 * and how SETTINGS changes acknowledgement.
 */
#include "viewer/frame_rebuild.h"

#include <gtest/gtest.h>

#include "protocol/bzip2.h"
#include "protocol/peer_messages.h"

namespace kv::viewer {
namespace {

using Outcome = FrameRebuild::Outcome;

// The payload is compressed so that decompression succeeds; the type and number stay plain text.
std::string frame(std::string_view type, int number, std::string_view payload) {
  return std::string(type) + " " + std::to_string(number) + " " + protocol::bzip2_compress(payload);
}
// Builds a string from integers, so bytes such as 0 and 255 need no escapes.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
Pixels pixels(std::string_view s) { return Pixels(s.begin(), s.end()); }

// A 2x2 grey screen: frames are four bytes.
StreamParams grey(bool safe_mode = true) { return {2, 2, "L", safe_mode, "Linux"}; }

TEST(ParseSettings, ReadsFieldsByPositionAndSafeModeValues) {
  struct Case {
    const char* body;
    int width, height;
    const char* mode;
    bool safe;
    const char* system;
  };
  // Only "False" turns safe mode off; "false" and an empty value both read as true.
  const Case cases[] = {
      {"SETTINGS WIDTH=1920 HEIGHT=1080 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=Linux", 1920, 1080, "RGB", true, "Linux"},
      {"SETTINGS WIDTH=800 HEIGHT=600 COLOR_MODE=L SAFE_MODE=False SYSTEM=Windows", 800, 600, "L", false, "Windows"},
      {"SETTINGS WIDTH=8 HEIGHT=6 COLOR_MODE=P SAFE_MODE=false SYSTEM=Darwin", 8, 6, "P", true, "Darwin"},
      {"SETTINGS WIDTH=8 HEIGHT=6 COLOR_MODE=P SAFE_MODE= SYSTEM=x", 8, 6, "P", true, "x"},
      // by position, not by key; values end at a further "="; the system keeps the rest
      {"SETTINGS HEIGHT=768 WIDTH=1024 COLOR_MODE=RGB SAFE_MODE=False=x SYSTEM=Linux 6.1  ", 768, 1024, "RGB", false,
       "Linux 6.1  "},
      {"  SETTINGS\tWIDTH=4  HEIGHT=3 COLOR_MODE=L SAFE_MODE=True SYSTEM=", 4, 3, "L", true, ""},
  };
  for (const auto& c : cases) {
    auto p = read_settings(c.body);
    ASSERT_TRUE(p) << c.body;
    EXPECT_EQ(p->width, c.width) << c.body;
    EXPECT_EQ(p->height, c.height) << c.body;
    EXPECT_EQ(p->color_mode, c.mode) << c.body;
    EXPECT_EQ(p->safe_mode, c.safe) << c.body;
    EXPECT_EQ(p->system, c.system) << c.body;
  }
}

TEST(ParseSettings, RejectsUnusableMessages) {
  // Each body fails for the reason noted beside it. The CMYK body is well formed, but
  // read_settings refuses its colour mode.
  const char* cases[] = {
      "",
      "SETTINGS WIDTH=1920 HEIGHT=1080 COLOR_MODE=RGB SAFE_MODE=True",          // five fields
      "FRAMEKEY WIDTH=1920 HEIGHT=1080 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=x",  // other type
      "SETTINGS WIDTH=abc HEIGHT=1080 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=x",
      "SETTINGS WIDTH=-5 HEIGHT=1080 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=x",
      "SETTINGS WIDTH=0 HEIGHT=1080 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=x",
      "SETTINGS WIDTH1920 HEIGHT=1080 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=x",  // no "="
      "SETTINGS WIDTH=1920 HEIGHT=1080 COLOR_MODE=CMYK SAFE_MODE=True SYSTEM=x",
      "SETTINGS WIDTH=100000 HEIGHT=100000 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=x",  // beyond the frame bound
  };
  for (const char* body : cases) EXPECT_FALSE(read_settings(body)) << body;
}

TEST(FrameRebuild, KeyThenZeroDiffShowsTheSamePicture) {
  FrameRebuild r(grey());
  ASSERT_EQ(r.handle(frame(protocol::FRAMEKEY, 0, "\x01\x02\x03\x04")), Outcome::show);
  EXPECT_EQ(*r.full_image(), pixels("\x01\x02\x03\x04"));
  // An all-zero difference leaves every byte of the key frame as it was.
  ASSERT_EQ(r.handle(frame(protocol::FRAMEDIFF, 1, std::string(4, '\0'))), Outcome::show);
  EXPECT_EQ(*r.full_image(), pixels("\x01\x02\x03\x04"));
  EXPECT_EQ(r.frame_count(), 1);
}

TEST(FrameRebuild, DiffAddsModulo256) {
  FrameRebuild r(grey());
  r.handle(frame(protocol::FRAMEKEY, 0, bytes({10, 250, 0, 255})));
  // Bytes add modulo 256: 10+250 = 260 becomes 4, 250+9 = 259 becomes 3, and 255+1 = 256 becomes
  // 0.
  ASSERT_EQ(r.handle(frame(protocol::FRAMEDIFF, 1, bytes({250, 9, 0, 1}))), Outcome::show);
  EXPECT_EQ(*r.full_image(), (Pixels{4, 3, 0, 0}));
}

TEST(FrameRebuild, RepeatShowsTheStoredFrameEvenAfterLaterFrames) {
  FrameRebuild r(grey());
  r.handle(frame(protocol::FRAMEKEY, 0, bytes({0, 0, 0, 0})));
  // Each difference adds one, so frame n holds n in every byte and frame 3 is {3,3,3,3}.
  for (int n = 1; n <= 5; ++n) r.handle(frame(protocol::FRAMEDIFF, n, bytes({1, 1, 1, 1})));
  ASSERT_EQ(*r.full_image(), (Pixels{5, 5, 5, 5}));
  // A repeat's payload is the decimal number of the frame it refers to.
  ASSERT_EQ(r.handle(frame(protocol::FRAMEEXISTS, 6, "3")), Outcome::show);
  EXPECT_EQ(*r.full_image(), (Pixels{3, 3, 3, 3}));
  EXPECT_FALSE(r.in_history(6)) << "a repeat is not stored";
  // a difference after a repeat applies to the repeated picture
  r.handle(frame(protocol::FRAMEDIFF, 7, bytes({1, 0, 0, 0})));
  EXPECT_EQ(*r.full_image(), (Pixels{4, 3, 3, 3}));
}

TEST(FrameRebuild, FromFrame100TheHistoryIsEmptiedAndRepeatsAreDropped) {
  FrameRebuild r(grey());
  r.handle(frame(protocol::FRAMEKEY, 0, bytes({7, 7, 7, 7})));
  // Frame numbers need not be consecutive; frame 99 is stored as the second history entry.
  r.handle(frame(protocol::FRAMEDIFF, 99, bytes({1, 1, 1, 1})));
  EXPECT_EQ(r.history_size(), 2u);
  // Frame 100 is stored and then at once removed by the cut-off, which also empties entries 0 and
  // 99.
  ASSERT_EQ(r.handle(frame(protocol::FRAMEKEY, 100, bytes({9, 9, 9, 9}))), Outcome::show);
  EXPECT_EQ(r.history_size(), 0u);
  ASSERT_EQ(r.handle(frame(protocol::FRAMEDIFF, 101, bytes({1, 1, 1, 1}))), Outcome::show);
  EXPECT_EQ(r.history_size(), 0u);
  EXPECT_EQ(r.handle(frame(protocol::FRAMEEXISTS, 102, "101")), Outcome::dropped);
  // The picture from frame 101 stays, 9+1 = 10 in every byte.
  EXPECT_EQ(*r.full_image(), (Pixels{10, 10, 10, 10})) << "the picture stays";
}

TEST(FrameRebuild, DamagedPayloadAsksForAKeyFrameAndKeepsThePicture) {
  FrameRebuild r(grey());
  r.handle(frame(protocol::FRAMEKEY, 0, bytes({1, 2, 3, 4})));
  // Every message fails in decompression. The first is not bzip2. The second decompresses to five
  // bytes, over the four-byte bound. The third is a cut stream. The fourth is 100 bytes, which the
  // repeat bound does not allow.
  const std::string damaged[] = {
      "FRAMEDIFF 1 not bzip2 at all",
      "FRAMEDIFF 1 " + protocol::bzip2_compress(std::string(5, '\0')),             // more than one frame
      "FRAMEKEY 1 " + protocol::bzip2_compress(std::string(4, 'x')).substr(0, 20),  // truncated stream
      "FRAMEEXISTS 1 " + protocol::bzip2_compress(std::string(100, '1')),           // not a short number
  };
  for (const auto& m : damaged) {
    EXPECT_EQ(r.handle(m), Outcome::need_keyimage) << m.substr(0, 12);
    EXPECT_EQ(*r.full_image(), (Pixels{1, 2, 3, 4}));
    EXPECT_FALSE(r.in_history(1));
  }
}

TEST(FrameRebuild, FramesThatCannotBeRebuiltAreDropped) {
  FrameRebuild r(grey());
  // Without any picture yet, a difference cannot be applied.
  EXPECT_EQ(r.handle(frame(protocol::FRAMEDIFF, 0, bytes({1, 1, 1, 1}))), Outcome::dropped) << "no picture yet";
  EXPECT_EQ(r.handle(frame(protocol::FRAMEKEY, 0, bytes({1, 1, 1}))), Outcome::dropped) << "short key frame";
  EXPECT_FALSE(r.full_image());
  r.handle(frame(protocol::FRAMEKEY, 1, bytes({1, 1, 1, 1})));
  EXPECT_EQ(r.handle(frame(protocol::FRAMEDIFF, 2, bytes({1}))), Outcome::dropped) << "short difference";
  EXPECT_EQ(r.handle(frame(protocol::FRAMEEXISTS, 3, "9")), Outcome::dropped) << "repeat of an unknown frame";
  EXPECT_EQ(*r.full_image(), (Pixels{1, 1, 1, 1}));
  EXPECT_EQ(r.handle(""), Outcome::ignored);
  // An unreadable frame number makes parse_frame_body fail, so the message is ignored rather than
  // dropped.
  EXPECT_EQ(r.handle("FRAMEKEY x " + protocol::bzip2_compress("abcd")), Outcome::ignored);
  EXPECT_EQ(r.handle("HELLO 1 " + protocol::bzip2_compress("abcd")), Outcome::ignored);
}

TEST(FrameRebuild, SettingsEmptiesHistoryKeepsPictureAndSwitchesAcknowledgements) {
  FrameRebuild r(grey(true));
  std::vector<std::int64_t> acked;
  auto feed = [&](std::string_view type, int n, std::string_view payload) {
    // Acknowledges the way the viewer would: only after a shown frame, and only when acknowledge()
    // holds for its number.
    if (r.handle(frame(type, n, payload)) == Outcome::show && r.acknowledge()) acked.push_back(r.frame_count());
  };
  feed(protocol::FRAMEKEY, 0, bytes({1, 1, 1, 1}));
  for (int n = 1; n <= 21; ++n) feed(protocol::FRAMEDIFF, n, bytes({0, 0, 0, 0}));
  // Of frames 0 to 21 in safe mode, exactly those divisible by ten are acknowledged.
  EXPECT_EQ(acked, (std::vector<std::int64_t>{0, 10, 20}));

  ASSERT_EQ(r.handle("SETTINGS WIDTH=2 HEIGHT=2 COLOR_MODE=L SAFE_MODE=False SYSTEM=Linux"), Outcome::settings);
  EXPECT_EQ(r.history_size(), 0u);
  EXPECT_EQ(*r.full_image(), (Pixels{1, 1, 1, 1}));
  acked.clear();
  feed(protocol::FRAMEKEY, 0, bytes({2, 2, 2, 2}));
  // Frame 10 would qualify by number, but safe mode is now off.
  feed(protocol::FRAMEDIFF, 10, bytes({0, 0, 0, 0}));
  EXPECT_TRUE(acked.empty());

  ASSERT_EQ(r.handle("SETTINGS WIDTH=1 HEIGHT=1 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=Linux"), Outcome::settings);
  // A 1x1 RGB screen makes every frame three bytes.
  EXPECT_EQ(r.frame_bytes(), 3u);
  feed(protocol::FRAMEKEY, 0, "abc");
  feed(protocol::FRAMEDIFF, 5, std::string(3, '\0'));
  // The key frame 0 stored after the last SETTINGS is found, so repeat 10 is shown and
  // acknowledged under its own number.
  feed(protocol::FRAMEEXISTS, 10, "0");
  EXPECT_EQ(acked, (std::vector<std::int64_t>{0, 10}));
  // a damaged frame numbered 20 is not acknowledged
  EXPECT_EQ(r.handle("FRAMEDIFF 20 junk"), Outcome::need_keyimage);
  // The failed frame's number is still recorded, even though nothing was shown.
  EXPECT_EQ(r.frame_count(), 20);
}

}  // namespace
}  // namespace kv::viewer
