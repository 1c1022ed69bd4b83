// The relay's session rules and message texts, without sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <vector>

#include "protocol/relay_messages.h"
#include "relay/relay_answers.h"
#include "relay/relay_config.h"
#include "relay/secrets.h"
#include "relay/session_registry.h"

namespace kv::relay {
namespace {

// Splits at runs of whitespace, the same way the clients take tokens apart.
std::vector<std::string> tokens_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// "GIVE HELP:123" lacks the blank after the colon, so the prefix test already refuses it; a
// trailing newline fails the password's token test.
TEST(GiveHelpParsing, AcceptsOnlyDigitsDashToken) {
  struct Case {
    const char* text;
    bool ok;
    const char* id;
    const char* pwd;
  };
  const Case cases[] = {
      {"SERVICE - GIVE HELP: 123456789-abcDEF2345", true, "123456789", "abcDEF2345"},
      {"SERVICE - GIVE HELP: 12-a-b", true, "12", "a-b"},  // only the first hyphen ends the ID
      {"SERVICE - GIVE HELP: 123456789-", false, "", ""},
      {"SERVICE - GIVE HELP: -secret", false, "", ""},
      {"SERVICE - GIVE HELP: 12a-secret", false, "", ""},
      {"SERVICE - GIVE HELP: 123secret", false, "", ""},
      {"SERVICE - GIVE HELP: 123-sec ret", false, "", ""},
      {"SERVICE - GIVE HELP: 123-secret\n", false, "", ""},
      {"SERVICE - GIVE HELP:123-secret", false, "", ""},
      {"SERVICE - ASK HELP", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_give_help(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->pwd, c.pwd);
    }
  }
}

TEST(ConnectedParsing, TakesTheChannelAfterOneBlank) {
  EXPECT_EQ(parse_connected("SERVICE - CONNECTED abc123").value_or("-"), "abc123");
  for (const char* bad : {"SERVICE - CONNECTED", "SERVICE - CONNECTED ", "SERVICE - CONNECTEDabc",
                          "SERVICE - CONNECTED a b", "SERVICE - OK FORWARDING"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_connected(bad).has_value());
  }
}

// Token 6, the join token, is not read by any client, so only its position matters: the channel
// must still land at index 7.
TEST(Answers, TokenPositionsAreTheOnesClientsRead) {
  auto ask = tokens_of(build_ok_ask("123456789", "pw", "tk", "chan"));
  ASSERT_EQ(ask.size(), 8u);
  EXPECT_EQ(ask[2] + " " + ask[3], "OK ASK");
  EXPECT_EQ(ask[4], "123456789");
  EXPECT_EQ(ask[5], "pw");
  EXPECT_EQ(ask[7], "chan");
  EXPECT_TRUE(build_ok_ask("1", "p", "t", "c").starts_with(protocol::OK_ASK));

  auto give = tokens_of(build_ok_give("tk", "chan"));
  ASSERT_EQ(give.size(), 6u);
  EXPECT_EQ(give[3], "GIVE");
  EXPECT_EQ(give[5], "chan");
  EXPECT_TRUE(build_ok_give("t", "c").starts_with(protocol::OK_GIVE));
}

TEST(ListenAddress, ParsesHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8765", true, "127.0.0.1", 8765}, {"localhost:0", true, "localhost", 0},
      {"[::1]:443", true, "::1", 443},             {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.1:65536", false, "", 0},           {"127.0.0.1", false, "", 0},
      {":8765", false, "", 0},                     {"::1:443", false, "", 0},
      {"host:12x", false, "", 0},                  {"host:", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_listen(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

// A leading digit that is never 0 leaves nine-digit IDs with 9e8 possible values. The alphabet
// test refuses lookalike characters and whitespace.
TEST(Secrets, IdsAndSecretsHaveTheirForm) {
  std::set<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    auto id = random_session_id();
    ASSERT_EQ(id.size(), ID_DIGITS) << id;
    ASSERT_NE(id[0], '0');
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    ids.insert(id);
    auto pwd = random_secret(PASSWORD_LENGTH);
    ASSERT_EQ(pwd.size(), PASSWORD_LENGTH);
    ASSERT_EQ(pwd.find_first_not_of(SECRET_ALPHABET), std::string::npos) << pwd;
  }
  EXPECT_GT(ids.size(), 1990u);  // 2000 draws from 9e8 values hardly ever collide
  EXPECT_EQ(SECRET_ALPHABET.find_first_of("0O1lIio \t"), std::string::npos);
  EXPECT_GE(PASSWORD_LENGTH, 8u);
}

TEST(Secrets, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // Inputs of different lengths compare unequal.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

class Registry : public ::testing::Test {
 protected:
  using Clock = SessionRegistry::Clock;
  // The limits are kept small so the tests reach each one in a few calls. t0 is fixed once, and
  // every join gets an explicit time.
  SessionRegistry registry{{/*max_sessions=*/3, /*max_wrong_passwords=*/3, /*max_failures_per_minute=*/4}};
  Clock::time_point t0 = Clock::now();
};

TEST_F(Registry, JoinOutcomesAndTheirAnswers) {
  auto s = registry.create();
  ASSERT_TRUE(s);
  EXPECT_NE(s->ask_channel, s->give_channel);
  // Both candidates are valid nine-digit IDs; whichever one differs from the created ID is taken.
  const std::string other_id = s->id == "100000000" ? "100000001" : "100000000";

  EXPECT_EQ(registry.join(other_id, s->pwd, "a", t0).outcome, JoinOutcome::not_found);
  EXPECT_EQ(registry.join(s->id, s->pwd + "x", "b", t0).outcome, JoinOutcome::wrong_password);
  auto ok = registry.join(s->id, s->pwd, "c", t0);
  EXPECT_EQ(ok.outcome, JoinOutcome::accepted);
  EXPECT_EQ(ok.session, s);
  // Once one helper is accepted, a second correct join finds the session full.
  EXPECT_EQ(registry.join(s->id, s->pwd, "d", t0).outcome, JoinOutcome::full);

  // A wrong password and a rate limit get the same answer as an unknown ID, so the answer does not
  // tell these cases apart.
  EXPECT_EQ(join_answer_text(JoinOutcome::not_found), protocol::SESSION_NOT_FOUND);
  EXPECT_EQ(join_answer_text(JoinOutcome::wrong_password), protocol::SESSION_NOT_FOUND);
  EXPECT_EQ(join_answer_text(JoinOutcome::rate_limited), protocol::SESSION_NOT_FOUND);
  EXPECT_EQ(join_answer_text(JoinOutcome::full), protocol::FULL);
  EXPECT_EQ(join_answer_text(JoinOutcome::expired), protocol::SESSION_EXPIRED);
  EXPECT_EQ(join_answer_text(JoinOutcome::accepted), protocol::OK_GIVE);
}

TEST_F(Registry, LocksAfterTooManyWrongPasswords) {
  auto s = registry.create();
  // Different addresses, so that the per-address budget stays out of the way.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(registry.join(s->id, "wrong", "w" + std::to_string(i), t0).outcome, JoinOutcome::wrong_password);
  // After three wrong passwords even the right one gets expired, and an hour later it still does,
  // so the lock never runs out.
  EXPECT_EQ(registry.join(s->id, s->pwd, "right", t0).outcome, JoinOutcome::expired);
  EXPECT_EQ(registry.join(s->id, s->pwd, "right", t0 + std::chrono::hours(1)).outcome, JoinOutcome::expired);
}

// Four not_found joins from one address use up its budget of 4 per minute. At 59 s that address is
// still refused, while another address is not. At 60 s the budget is renewed, and the earlier
// wrong password from another address has not yet locked the session.
TEST_F(Registry, FailureBudgetPerAddressLastsOneMinute) {
  auto s = registry.create();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(registry.join("999", "x", "attacker", t0).outcome, JoinOutcome::not_found);
  // Over budget: refused before the session is even looked at, so the right password
  // neither helps nor counts against the session's lock.
  EXPECT_EQ(registry.join(s->id, s->pwd, "attacker", t0 + std::chrono::seconds(59)).outcome,
            JoinOutcome::rate_limited);
  EXPECT_EQ(registry.join(s->id, "wrong", "attacker", t0 + std::chrono::seconds(59)).outcome,
            JoinOutcome::rate_limited);
  EXPECT_EQ(registry.join(s->id, "wrong", "someone-else", t0).outcome, JoinOutcome::wrong_password);
  EXPECT_EQ(registry.join(s->id, s->pwd, "attacker", t0 + std::chrono::seconds(60)).outcome,
            JoinOutcome::accepted);
}

TEST_F(Registry, SessionLimitAndRemoval) {
  auto a = registry.create();
  auto b = registry.create();
  auto c = registry.create();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(std::set<std::string>({a->id, b->id, c->id}).size(), 3u);
  EXPECT_FALSE(registry.create());
  registry.remove(b);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.join(b->id, b->pwd, "x", t0).outcome, JoinOutcome::not_found);
  EXPECT_TRUE(registry.create());
  // Removing b again leaves the session created in its place, so the size stays 3.
  registry.remove(b);  // already gone: nothing else is touched
  EXPECT_EQ(registry.size(), 3u);
}

// An empty peer may be attached. Finishing the ask side returns null here because no give side was
// attached. After the end, attaching fails.
TEST(RelaySessionEnds, AttachAfterTheEndFails) {
  RelaySession s;
  auto ask = std::shared_ptr<Peer>();
  EXPECT_TRUE(s.attach(Side::ask, ask));
  EXPECT_EQ(s.finish(Side::ask), nullptr);
  EXPECT_FALSE(s.attach(Side::give, std::weak_ptr<Peer>()));
}

}  // namespace
}  // namespace kv::relay
