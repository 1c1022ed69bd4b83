// The supervisors and both tunnels against the real relay program, started on a free
// port: a whole session, and the relay going away mid-session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "common/logger.h"
#include "protocol/log_capture_test_util.h"
#include "protocol/loopback_socket.h"
#include "support/relay_process.h"
#include "support/wait.h"
#include "tunnel/processes.h"
#include "tunnel/testing/test_tools.h"

namespace kv::tunnel {
namespace {

using namespace std::chrono_literals;
using kvtest::eventually;
using kvtest::random_bytes;
using protocol::LoopbackSocket;
using testing::receive_exactly;
using ::testing::HasSubstr;
using ::testing::Not;

class RealRelay : public ::testing::Test {
 protected:
  void SetUp() override { kv::set_debug_level(); }
  RelaySettings settings() const { return {relay_.ws_url(), {}}; }
  kvtest::RelayProcess relay_;
};

TEST_F(RealRelay, WholeSessionThenTheRelayStopsAndBothSidesEnd) {
  kvtest::LogCapture log;
  testing::SessionPair s;
  ASSERT_EQ(s.open(settings()), std::nullopt);
  EXPECT_THAT(s.session.id, ::testing::MatchesRegex("[0-9]+"));

  std::string frame = random_bytes(200000, 1), input = random_bytes(3000, 2);
  ASSERT_FALSE(s.stream_server.send_all(frame));
  EXPECT_EQ(receive_exactly(s.viewer, frame.size()), frame);
  ASSERT_FALSE(s.viewer.send_all(input));
  EXPECT_EQ(receive_exactly(s.stream_server, input.size()), input);

  // The relay goes away: both tunnels end and both local connections see the end.
  relay_.kill();
  EXPECT_TRUE(eventually([&] { return !s.ask->tunnel->running; }, 5s));
  EXPECT_TRUE(eventually([&] { return !s.give->tunnel->running; }, 5s));
  char byte;
  EXPECT_NE(s.viewer.receive(&byte, 1).status, protocol::ReceiveResult::Status::data);
  EXPECT_NE(s.stream_server.receive(&byte, 1).status, protocol::ReceiveResult::Status::data);
  s.ask->stop();
  s.give->stop();

  // Nothing at any level held the password.
  EXPECT_THAT(log.text(), Not(HasSubstr(s.session.pwd)));
}

}  // namespace
}  // namespace kv::tunnel
