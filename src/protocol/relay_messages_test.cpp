/*
 * Tests the shared relay message functions: the outgoing service texts, the recognition order and
 * token positions on both sides, a random chunk's round trip through a data message checked
 * against the external bzip2 tool, the refusal of undecodable or oversized streams, and that
 * captured log lines hold no password or channel. Each table test loops over its cases and
 * attaches the payload to every failure message, so a failing case names itself.
 */
#include "protocol/relay_messages.h"

#include <gtest/gtest.h>

#include <random>

#include "protocol/bzip2.h"
#include "protocol/log_capture_test_util.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace kv::protocol;

TEST(RelayMessagesTest, OutgoingServiceTexts) {
  EXPECT_EQ(give_help_text("123456789", "s3cret"), "SERVICE - GIVE HELP: 123456789-s3cret");
  EXPECT_EQ(connected_text("ch7"), "SERVICE - CONNECTED ch7");
}

// Tokens 0 to 3 are "SERVICE", "-", "OK" and "ASK", so the ID is token 4, the password token 5 and
// the channel token 7, with token 6 skipped. The third case shows that tabs, newlines and leading
// blanks split like single blanks. With fewer than 8 tokens the kind is still ok_ask, but no
// session is issued.
TEST(RelayMessagesTest, AskSideTakesSessionTokensByPosition) {
  struct Case {
    std::string payload;
    std::optional<IssuedSession> issued;
  };
  const Case cases[] = {
      {"SERVICE - OK ASK 123456789 pw x ch", IssuedSession{"123456789", "pw", "ch"}},
      {"SERVICE - OK ASK 123456789 pw x ch extra", IssuedSession{"123456789", "pw", "ch"}},
      {"  SERVICE - OK ASK 1 pw\t6\n ch \n", IssuedSession{"1", "pw", "ch"}},
      {"SERVICE - OK ASK 123456789 pw x", std::nullopt},
      {"SERVICE - OK ASK", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = recognise_ask_message(c.payload, false);
    EXPECT_EQ(r.kind, AskMessage::ok_ask) << c.payload;
    ASSERT_EQ(r.issued.has_value(), c.issued.has_value()) << c.payload;
    if (c.issued) {
      EXPECT_EQ(r.issued->id, c.issued->id);
      EXPECT_EQ(r.issued->pwd, c.issued->pwd);
      EXPECT_EQ(r.issued->channel, c.issued->channel);
    }
  }
}

// The cases that hold two service texts fix the precedence: close and full win over connected and
// ok_ask, connected wins over ok_forwarding, and ok_ask wins over ok_forwarding. An unknown
// service text and a binary stream are data while forwarding and dropped before it.
TEST(RelayMessagesTest, AskSideTestOrderAndForwarding) {
  // A compressed payload holds no service text, so only the forwarding flag decides its kind.
  const std::string data = bzip2_compress("SETTINGS WIDTH=1");
  struct Case {
    std::string payload;
    bool forwarding;
    AskMessage kind;
  };
  const Case cases[] = {
      {"SERVICE - CLOSE", false, AskMessage::close},
      {"SERVICE - FULL", true, AskMessage::full},
      {"SERVICE - OK ASK 1 2 3 4 SERVICE - CLOSE", false, AskMessage::close},
      {"SERVICE - FULL SERVICE - CONNECTED", false, AskMessage::full},
      {"SERVICE - CONNECTED abc", false, AskMessage::connected},
      {"SERVICE - CONNECTED abc", true, AskMessage::connected},
      {"SERVICE - CONNECTED\nSERVICE - OK FORWARDING", false, AskMessage::connected},
      {"SERVICE - OK FORWARDING SERVICE - OK ASK 1 2 3 4", false, AskMessage::ok_ask},
      {"SERVICE - OK FORWARDING", false, AskMessage::ok_forwarding},
      {"SERVICE - SOMETHING NEW", false, AskMessage::dropped},
      {"SERVICE - SOMETHING NEW", true, AskMessage::data},
      {data, false, AskMessage::dropped},
      {data, true, AskMessage::data},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recognise_ask_message(c.payload, c.forwarding).kind, c.kind) << c.payload << " fw=" << c.forwarding;
}

// "SERVICE -CLOSE" lacks the prefix's second blank and so counts as data. OK FORWARDING has no
// give-side meaning and lands in unknown_service. The channel comes from token 5 even when token 4
// reads "SERVICE", and a CLOSE anywhere wins over OK GIVE.
TEST(RelayMessagesTest, GiveSideRecognition) {
  struct Case {
    std::string payload;
    GiveMessage kind;
    std::optional<std::string> channel;
  };
  const Case cases[] = {
      {"SERVICE - CLOSE", GiveMessage::close, std::nullopt},
      {"SERVICE - FULL", GiveMessage::full, std::nullopt},
      {"SERVICE - SESSION EXPIRED", GiveMessage::session_expired, std::nullopt},
      {"SERVICE - SESSION NOT FOUND", GiveMessage::session_not_found, std::nullopt},
      {"SERVICE - OK GIVE x ch", GiveMessage::ok_give, "ch"},
      {"SERVICE - OK GIVE SERVICE ch more", GiveMessage::ok_give, "ch"},
      {"SERVICE - OK GIVE x", GiveMessage::ok_give, std::nullopt},
      {"SERVICE - OK GIVE x ch SERVICE - CLOSE", GiveMessage::close, std::nullopt},
      {"SERVICE - SOMETHING NEW", GiveMessage::unknown_service, std::nullopt},
      {"SERVICE - OK FORWARDING", GiveMessage::unknown_service, std::nullopt},
      {"SERVICE -CLOSE", GiveMessage::data, std::nullopt},
      {bzip2_compress("x"), GiveMessage::data, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = recognise_give_message(c.payload);
    EXPECT_EQ(r.kind, c.kind) << c.payload;
    EXPECT_EQ(r.channel, c.channel) << c.payload;
  }
}

TEST(RelayMessagesTest, ChunkRoundTripsThroughDataMessages) {
  // The fixed seed keeps the random chunk the same on every run; it fills a whole RELAY_CHUNK_SIZE
  // chunk with arbitrary bytes, zeros included.
  std::mt19937 rng(3);
  std::string chunk(RELAY_CHUNK_SIZE, '\0');
  for (auto& c : chunk) c = static_cast<char>(rng());
  const std::string channel = "c0ffee";

  std::string message = build_relay_data_message(channel, chunk);
  // "BZh9" is the bzip2 stream header for block size 9, and it must follow the channel bytes
  // directly, with no separator.
  ASSERT_EQ(message.substr(0, channel.size() + 4), channel + "BZh9");
  std::string stream = message.substr(channel.size());

  kvtest::TempDir dir;
  // Decompressing with the external tool checks that the stream is standard bzip2; -k keeps the
  // input file, and the output is named after it with ".bz2" removed.
  kvtest::Process p({"bzip2", "-d", "-k", dir.write("chunk.bz2", stream)});
  ASSERT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.output();
  EXPECT_EQ(kvtest::read_file(dir.path() + "/chunk"), chunk);

  // The relay strips the token; the receiver gets the bare stream.
  ASSERT_EQ(recognise_give_message(stream).kind, GiveMessage::data);
  // The same stream must also decode in-process to the original chunk.
  EXPECT_EQ(decode_relay_data_message(stream), chunk);
}

TEST(RelayMessagesTest, UndecodableDataIsDroppedWithAnErrorLine) {
  kvtest::LogCapture log;
  const std::string bomb = kvtest::read_file(KV_SOURCE_DIR "/src/protocol/testdata/zeros_1gib.bz2");
  // The three payloads are refused for different reasons: not a stream at all, a stream from the
  // test data that expands past RELAY_DATA_BOUND, and a valid stream followed by a stray byte,
  // which is not exactly one stream.
  for (const std::string& payload : {std::string("not a stream"), bomb, bzip2_compress("ab") + "c"})
    EXPECT_FALSE(decode_relay_data_message(payload));
  EXPECT_TRUE(log.has("ERROR    ["));
  // The expected line is the one written for the test-data stream, the only payload that expands
  // past its bound.
  EXPECT_TRUE(log.has("Relay data message of 785 bytes dropped: bzip2 stream expands beyond its bound"));
}

TEST(RelayMessagesTest, NoLogLineHoldsPasswordOrChannel) {
  // The debug level must be set before capture starts, or the receive lines would not be written
  // at all. Every payload goes through both ask modes and the give side. The second payload
  // repeats the password after the channel, and the third is too short to issue a session but
  // still holds the password at token 5.
  kv::set_debug_level();
  kvtest::LogCapture log;
  const std::string pwd = "Pw9zQ";
  const std::string channel = "Ch4nnelTok";
  const std::string give_channel = "G1veCh";
  for (const std::string& payload :
       {"SERVICE - OK ASK 555123456 " + pwd + " x " + channel, "SERVICE - OK ASK 555123456 " + pwd + " x " + channel + " " + pwd,
        "SERVICE - OK ASK 555123456 " + pwd, "SERVICE - CONNECTED " + give_channel,
        "SERVICE - CONNECTED " + give_channel + " SERVICE - OK FORWARDING", "SERVICE - OK GIVE x " + give_channel}) {
    recognise_ask_message(payload, false);
    recognise_ask_message(payload, true);
    recognise_give_message(payload);
  }
  // The channel is stripped from the built message, as the relay does, before decoding, and the
  // "FORWARDING to websocket: 5" line checked below is this five-byte chunk.
  EXPECT_EQ(decode_relay_data_message(build_relay_data_message(channel, "chunk").substr(channel.size())), "chunk");
  const std::string text = log.text();
  EXPECT_EQ(text.find(pwd), std::string::npos) << text;
  EXPECT_EQ(text.find(channel), std::string::npos) << text;
  EXPECT_EQ(text.find(give_channel), std::string::npos) << text;
  // The lines themselves are there, with the session ID.
  EXPECT_NE(text.find("RECEIVING from websocket: "), std::string::npos);
  // Leaving out secrets must keep the rest: the ID and token 6 still appear, both in the safe text
  // and in the issued session's token list.
  EXPECT_NE(text.find("SERVICE - OK ASK 555123456"), std::string::npos);
  EXPECT_NE(text.find("'OK', 'ASK', '555123456', 'x'"), std::string::npos);
  EXPECT_NE(text.find("FORWARDING to websocket: 5"), std::string::npos);
  EXPECT_NE(text.find("SENDING to local socket: "), std::string::npos);
}

// A token that is left out keeps the blanks around it, so "123 pw x ch" becomes "123  x " with a
// double blank and a trailing one. A newline is escaped as \x0a.
TEST(RelayMessagesTest, LogSafeTextLeavesOutSecretsAndEscapesControlBytes) {
  struct Case {
    std::string payload, shown;
  };
  const Case cases[] = {
      {"SERVICE - OK ASK 123 pw x ch", "SERVICE - OK ASK 123  x "},
      {"SERVICE - OK GIVE x ch", "SERVICE - OK GIVE x "},
      {"SERVICE - CONNECTED ch SERVICE - OK FORWARDING", "SERVICE - CONNECTED  SERVICE - OK FORWARDING"},
      {"SERVICE - OK FORWARDING", "SERVICE - OK FORWARDING"},
      {"SERVICE - HELLO\n\x01\xff", "SERVICE - HELLO\\x0a\\x01\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe_text(c.payload), c.shown) << c.payload;
}

}  // namespace
