// The supervisors and both tunnels against the real relay program, started on a free
// port: a whole session, refusals, and the relay going away mid-session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "common/logger.h"
#include "protocol/log_capture_test_util.h"
#include "protocol/loopback_socket.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tunnel/processes.h"
#include "tunnel/testing/test_tools.h"

namespace kv::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::LoopbackSocket;
using ::testing::HasSubstr;
using ::testing::Not;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string receive_exactly(const LoopbackSocket& socket, std::size_t n) {
  std::string out;
  char buffer[4096];
  socket.set_receive_timeout(20000);
  while (out.size() < n) {
    auto got = socket.receive(buffer, std::min(sizeof buffer, n - out.size()));
    if (got.status != protocol::ReceiveResult::Status::data) break;
    out.append(buffer, got.count);
  }
  return out;
}

class RealRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::set_debug_level();
    port_ = kvtest::free_tcp_port();
    relay_ = std::make_unique<kvtest::Process>(std::vector<std::string>{
        kvtest::built_program("kestrelview-relay"), "--listen", "127.0.0.1:" + std::to_string(port_)});
    ASSERT_TRUE(testing::wait_for_listener(port_)) << relay_->output();
  }
  RelaySettings settings() const { return {"ws://127.0.0.1:" + std::to_string(port_) + "/", {}}; }
  int port_ = 0;
  std::unique_ptr<kvtest::Process> relay_;
};

TEST_F(RealRelay, WholeSessionThenTheRelayStopsAndBothSidesEnd) {
  kvtest::LogCapture log;
  Ask ask(settings());
  ASSERT_TRUE(ask.running) << ask.error.get().value_or("");
  ask.start();
  std::error_code ec;
  auto listener = LoopbackSocket::listen(ask.local_port, 1, ec);
  auto session = ask.tunnel->session.get().value();
  EXPECT_THAT(session.id, ::testing::MatchesRegex("[0-9]+"));

  Give give(settings(), session.id, session.pwd);
  ASSERT_TRUE(give.running) << give.error.get().value_or("");
  EXPECT_FALSE(give.error.get());
  give.start();
  auto viewer = LoopbackSocket::connect(give.local_port, ec);
  give.set_viewer_address(viewer.local_address().value());
  ASSERT_TRUE(eventually([&] { return ask.connected(); }));
  auto stream_server = listener.accept(ec);
  ASSERT_TRUE(stream_server.valid());
  EXPECT_EQ(stream_server.peer_address(), ask.tunnel_address());

  std::string frame = random_bytes(200000, 1), input = random_bytes(3000, 2);
  ASSERT_FALSE(stream_server.send_all(frame));
  EXPECT_EQ(receive_exactly(viewer, frame.size()), frame);
  ASSERT_FALSE(viewer.send_all(input));
  EXPECT_EQ(receive_exactly(stream_server, input.size()), input);

  // The relay goes away: both tunnels end and both local connections see the end.
  relay_->signal(SIGKILL);
  EXPECT_TRUE(eventually([&] { return !ask.tunnel->running; }, 5s));
  EXPECT_TRUE(eventually([&] { return !give.tunnel->running; }, 5s));
  char byte;
  EXPECT_NE(viewer.receive(&byte, 1).status, protocol::ReceiveResult::Status::data);
  EXPECT_NE(stream_server.receive(&byte, 1).status, protocol::ReceiveResult::Status::data);
  ask.stop();
  give.stop();

  // Nothing at any level held the password.
  EXPECT_THAT(log.text(), Not(HasSubstr(session.pwd)));
}

TEST_F(RealRelay, WrongPasswordAndUnknownSessionAreNotFound) {
  Ask ask(settings());
  ASSERT_TRUE(ask.running) << ask.error.get().value_or("");
  auto session = ask.tunnel->session.get().value();
  Give wrong(settings(), session.id, session.pwd + "x");
  EXPECT_FALSE(wrong.running);
  EXPECT_EQ(wrong.error.get(), "Session not found");
  Give unknown(settings(), session.id + "1", session.pwd);
  EXPECT_FALSE(unknown.running);
  EXPECT_EQ(unknown.error.get(), "Session not found");
}

}  // namespace
}  // namespace kv::tunnel
