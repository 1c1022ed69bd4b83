/*
 * Tests the framing code against ScriptedSource, which hands out a fixed byte string in scripted
 * piece sizes and then ends with a chosen status. The cases cover the exact wire bytes of one
 * message, every two-cut split of two messages, header spellings and bad headers, each way a
 * stream can end, binary bodies, bounded body reads and the size limit. Most cases read a
 * following message too, to show the reader consumed exactly one frame.
 */
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "protocol/log_capture_test_util.h"

namespace {

using namespace kv::protocol;
using Outcome = Received::Outcome;
using Status = ReceiveResult::Status;

// Hands out a fixed byte string in the piece sizes it is given (never more than the
// reader asks for), then ends the way the test says. Records every request size.
class ScriptedSource : public ByteSource {
 public:
  // Each piece limits one data read and is then dropped. Once pieces run out, reads are limited
  // only by the requested size.
  ScriptedSource(std::string bytes, std::vector<std::size_t> pieces = {}, Status end = Status::closed)
      : bytes_(std::move(bytes)), pieces_(pieces.begin(), pieces.end()), end_(end) {}

  ReceiveResult read(char* buffer, std::size_t size) override {
    requests.push_back(size);
    ReceiveResult r;
    // After the last byte, every read returns end_. A failure end carries connection_reset as its
    // error.
    if (pos_ == bytes_.size()) {
      r.status = end_;
      if (end_ == Status::failure) r.error = std::make_error_code(std::errc::connection_reset);
      return r;
    }
    std::size_t n = std::min(size, bytes_.size() - pos_);
    if (!pieces_.empty()) {
      n = std::min(n, pieces_.front());
      pieces_.pop_front();
    }
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    r.status = Status::data;
    r.count = n;
    return r;
  }

  // Public so a test can check the size of each read request.
  std::vector<std::size_t> requests;

 private:
  std::string bytes_;
  std::deque<std::size_t> pieces_;
  Status end_;
  std::size_t pos_ = 0;
};

std::string framed(std::string_view body) { return length_header(body.size()) + std::string(body); }

const std::string kMotionBody = std::string("MOUSE_EVT_MOTION ") + "(lp0\nI10\naI20\na.";

TEST(FramingTest, WorkedExampleIsFortyNineBytes) {
  const unsigned char expected[] = {0x33, 0x33, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                                    0x20, 0x20, 0x20, 0x4D, 0x4F, 0x55, 0x53, 0x45, 0x5F, 0x45, 0x56, 0x54, 0x5F,
                                    0x4D, 0x4F, 0x54, 0x49, 0x4F, 0x4E, 0x20, 0x28, 0x6C, 0x70, 0x30, 0x0A, 0x49,
                                    0x31, 0x30, 0x0A, 0x61, 0x49, 0x32, 0x30, 0x0A, 0x61, 0x2E};
  // kMotionBody is 33 bytes, so the 16-byte header and the body make the 49 bytes checked here.
  EXPECT_EQ(framed(kMotionBody), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  EXPECT_EQ(length_header(0), "0" + std::string(15, ' '));
}

// Two messages back to back, cut at every pair of places: the reader must find both
// bodies, which it can only do if it never reads past the end of the first.
TEST(FramingTest, EverySplitOfTwoMessagesYieldsBothBodies) {
  const std::string second_body("DONE FRAME 20");
  const std::string stream = framed(kMotionBody) + framed(second_body);
  // The stream is 49 + 29 = 78 bytes. Cuts a and b set the first two pieces, then sizes 3, 1, 10
  // and 6 follow, and after that reads are unlimited.
  for (std::size_t a = 1; a < stream.size(); ++a) {
    for (std::size_t b = a + 1; b <= stream.size(); ++b) {
      ScriptedSource source(stream, {a, b - a, 3, 1, 10, 6});
      Received first = get_data_from_socket(source);
      Received second = get_data_from_socket(source);
      ASSERT_EQ(first.outcome, Outcome::message) << a << "," << b;
      ASSERT_EQ(first.body, kMotionBody) << a << "," << b;
      ASSERT_EQ(second.outcome, Outcome::message) << a << "," << b;
      ASSERT_EQ(second.body, second_body) << a << "," << b;
      // Both messages have been read to their last byte, so a third read finds the stream closed.
      ASSERT_EQ(get_data_from_socket(source).outcome, Outcome::closed);
    }
  }
  // One byte per read makes the header loop run sixteen times.
  std::vector<std::size_t> ones(stream.size(), 1);
  ScriptedSource byte_by_byte(stream, ones);
  EXPECT_EQ(get_data_from_socket(byte_by_byte).body, kMotionBody);
  EXPECT_EQ(get_data_from_socket(byte_by_byte).body, second_body);
}

TEST(FramingTest, HeaderSplitsAndForms) {
  struct Case {
    std::string header;
    std::vector<std::size_t> pieces;
    std::size_t length;
  };
  // The cases split the header across reads, use every whitespace character around the digits, use
  // leading zeros, and put the number last after leading whitespace only.
  const Case cases[] = {
      {"33" + std::string(14, ' '), {10, 6}, 33},
      {"33" + std::string(14, ' '), {1, 15}, 33},
      {"0" + std::string(15, ' '), {}, 0},
      {"  \t33\r\n\v\f" + std::string(7, ' '), {}, 33},
      {"0000000000000033", {}, 33},
      {"\n" + std::string(14, ' ') + "7", {}, 7},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.header.size(), HEADER_SIZE);
    const std::string body(c.length, 'b');
    // A following NEXT message shows the reader stopped exactly at the end of the body.
    ScriptedSource source(c.header + body + framed("NEXT"), c.pieces);
    Received r = get_data_from_socket(source);
    EXPECT_EQ(r.outcome, Outcome::message) << c.header;
    EXPECT_EQ(r.body, body) << c.header;
    EXPECT_EQ(get_data_from_socket(source).body, "NEXT") << c.header;
  }
}

// A bad header consumes its 16 bytes and nothing else: the next 16 bytes are a header.
TEST(FramingTest, BadHeadersAreErrorsAndTheNextHeaderFollows) {
  // No digits, a letter after digits, a sign, a space between digits, hex notation, an embedded
  // NUL and non-ASCII bytes must all be refused.
  for (const std::string& header :
       {std::string(16, ' '), "12x" + std::string(13, ' '), "-5" + std::string(14, ' '), "+5" + std::string(14, ' '),
        "1 2" + std::string(13, ' '), "0x10" + std::string(12, ' '), std::string("5\0", 2) + std::string(14, ' '),
        "\xd9\xa3" + std::string(14, ' ')}) {
    ASSERT_EQ(header.size(), HEADER_SIZE);
    ScriptedSource source(header + framed("NEED KEYIMAGE"));
    Received bad = get_data_from_socket(source);
    EXPECT_EQ(bad.outcome, Outcome::error) << header;
    EXPECT_TRUE(bad.body.empty());
    EXPECT_FALSE(bad.error.empty());
    Received next = get_data_from_socket(source);
    EXPECT_EQ(next.outcome, Outcome::message) << header;
    EXPECT_EQ(next.body, "NEED KEYIMAGE");
  }
}

TEST(FramingTest, EndsOfTheStream) {
  const std::string message = framed("FRAMEKEY 0 payload");
  struct Case {
    const char* name;
    std::string bytes;
    Status end;
    Outcome outcome;
  };
  // A time-out counts as error only while the header is awaited; inside a body it is a connection
  // failure.
  const Case cases[] = {
      {"nothing at all", "", Status::closed, Outcome::closed},
      {"after 7 header bytes", message.substr(0, 7), Status::closed, Outcome::closed},
      {"in the middle of the body", message.substr(0, 20), Status::closed, Outcome::closed},
      {"reset in the header", message.substr(0, 7), Status::failure, Outcome::connection_failure},
      {"reset in the body", message.substr(0, 20), Status::failure, Outcome::connection_failure},
      {"time-out awaiting the header", message.substr(0, 7), Status::timeout, Outcome::error},
      {"time-out in the body", message.substr(0, 20), Status::timeout, Outcome::connection_failure},
  };
  for (const auto& c : cases) {
    ScriptedSource source(c.bytes, {}, c.end);
    Received r = get_data_from_socket(source);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_TRUE(r.body.empty()) << c.name;
  }
}

TEST(FramingTest, BinaryBodyArrivesUnchanged) {
  // The length 20 is passed explicitly, so the embedded NULs stay in the body.
  const std::string body("FRAMEDIFF 3 \x00 \n\xff\x00\r\n  \xff", 20);
  // Header reads get 3 bytes, then 13 of the 17 allowed; the body then arrives as 2, 2 and the
  // remaining 16 bytes.
  ScriptedSource source(framed(body), {3, 17, 2, 2});
  Received r = get_data_from_socket(source);
  ASSERT_EQ(r.outcome, Outcome::message);
  EXPECT_EQ(r.body, body);
}

TEST(FramingTest, BodyBufferGrowsWithArrivingBytes) {
  // A peer announcing a large body and sending little: the reader asks for bounded
  // pieces and gives up with closed, having held only what arrived.
  ScriptedSource source(length_header(MAX_BODY_SIZE) + std::string(1000, 'x'));
  EXPECT_EQ(get_data_from_socket(source).outcome, Outcome::closed);
  // Each request is at most the 64 KiB piece, although 256 MiB were announced.
  for (std::size_t asked : source.requests) EXPECT_LE(asked, 64u * 1024);
}

TEST(FramingTest, BodyOverTheLimitIsAConnectionFailure) {
  kvtest::LogCapture log;
  ScriptedSource source(length_header(MAX_BODY_SIZE + 1) + "x");
  Received r = get_data_from_socket(source);
  EXPECT_EQ(r.outcome, Outcome::connection_failure);
  EXPECT_TRUE(log.has("ERROR    ["));
  // 268435457 is MAX_BODY_SIZE (256 MiB) plus one.
  EXPECT_TRUE(log.has("Peer message of 268435457 bytes is over the limit of 268435456 bytes"));
  // The largest value sixteen digits can hold still parses, then fails the size limit.
  ScriptedSource biggest(length_header(9999999999999999));
  EXPECT_EQ(get_data_from_socket(biggest).outcome, Outcome::connection_failure);
}

}  // namespace
