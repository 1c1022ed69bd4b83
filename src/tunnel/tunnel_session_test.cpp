// Both tunnels and their supervisors against a relay on loopback: whole sessions, the
// fields at each state, refusals, failures, the proxy, TLS and strangers on the ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "common/logger.h"
#include "protocol/log_capture_test_util.h"
#include "protocol/loopback_socket.h"
#include "protocol/relay_messages.h"
#include "support/temp_dir.h"
#include "tunnel/processes.h"
#include "tunnel/testing/mini_relay.h"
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

// Reads exactly n bytes (or less on failure or after the time-out).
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

// One incoming and one outgoing session through the relay, with the test playing the
// stream server on the ask side and the viewer on the give side.
struct SessionPair {
  std::unique_ptr<Ask> ask;
  std::unique_ptr<Give> give;
  LoopbackSocket listener;       // the stream server's listening socket
  LoopbackSocket stream_server;  // its accepted connection from the tunnel
  LoopbackSocket viewer;
  Session session;

  // Fills the pair step by step; a failed step leaves the rest empty.
  void open(const RelaySettings& settings) {
    ask = std::make_unique<Ask>(settings);
    ASSERT_TRUE(ask->running) << ask->error.get().value_or("");
    ASSERT_FALSE(ask->error.get());
    ask->start();
    std::error_code ec;
    listener = LoopbackSocket::listen(ask->local_port, 1, ec);
    ASSERT_TRUE(listener.valid()) << ec.message();
    session = ask->tunnel->session.get().value();

    give = std::make_unique<Give>(settings, session.id, session.pwd);
    ASSERT_TRUE(give->running) << give->error.get().value_or("");
    ASSERT_FALSE(give->error.get());
    give->start();
    // The helper's viewer connects, then tells the tunnel where it connects from.
    viewer = LoopbackSocket::connect(give->local_port, ec);
    ASSERT_TRUE(viewer.valid()) << ec.message();
    give->set_viewer_address(viewer.local_address().value());

    ASSERT_TRUE(eventually([&] { return ask->connected(); }));
    stream_server = listener.accept(ec);
    ASSERT_TRUE(stream_server.valid()) << ec.message();
    // The tunnel's connection is the one the stream server expects.
    EXPECT_EQ(stream_server.peer_address(), ask->tunnel_address());
  }
};

class TunnelSession : public ::testing::Test {
 protected:
  void SetUp() override { kv::set_debug_level(); }
  testing::MiniRelay relay;
  RelaySettings settings() { return {relay.url(), {}}; }
};

TEST_F(TunnelSession, CarriesTheStreamBothWaysAndShowsEachState) {
  kvtest::LogCapture log;
  SessionPair s;
  ASSERT_NO_FATAL_FAILURE(s.open(settings()));

  // Bridging: a frame-sized burst one way, input the other way.
  std::string frame = random_bytes(300000, 1);
  std::string input = random_bytes(5000, 2);
  ASSERT_FALSE(s.stream_server.send_all(frame));
  EXPECT_EQ(receive_exactly(s.viewer, frame.size()), frame);
  EXPECT_FALSE(s.ask->client_logged);  // nothing has come back from the helper yet
  ASSERT_FALSE(s.viewer.send_all(input));
  EXPECT_EQ(receive_exactly(s.stream_server, input.size()), input);
  // The bridge publishes on its passes, which the next frame drives.
  ASSERT_FALSE(s.stream_server.send_all(frame.substr(0, 100)));
  EXPECT_EQ(receive_exactly(s.viewer, 100), frame.substr(0, 100));
  EXPECT_TRUE(eventually([&] { return s.ask->client_logged.load(); }));

  auto& ask_ws = *s.ask->tunnel->web_socket;
  auto& give_ws = *s.give->tunnel->web_socket;
  EXPECT_TRUE(ask_ws.forwarding && ask_ws.connected && ask_ws.running);
  EXPECT_TRUE(give_ws.accepted && give_ws.forwarding && !give_ws.need_init && give_ws.running);
  EXPECT_TRUE(s.give->tunnel->accepted && s.give->tunnel->running);

  // The relay ends the ask side: its tunnel ends, the supervisor keeps running until
  // the session control stops it.
  relay.send_to_ask("SERVICE - CLOSE");
  EXPECT_TRUE(eventually([&] { return !s.ask->tunnel->running && !ask_ws.running; }));
  EXPECT_TRUE(s.ask->running);
  EXPECT_FALSE(s.ask->error.get());
  EXPECT_TRUE(eventually([&] { return !s.ask->client_logged; }));
  EXPECT_TRUE(log.has("### CLOSED ###"));
  EXPECT_TRUE(log.has("Stopping Websocket ..."));

  // The viewer closing its end ends the give bridge but not its relay connection.
  s.viewer.close();
  EXPECT_TRUE(eventually([&] { return !s.give->tunnel->running; }));
  EXPECT_TRUE(give_ws.running);
  s.give->stop();
  s.give->stop();
  EXPECT_TRUE(eventually([&] { return !give_ws.running; }));
  EXPECT_FALSE(s.give->running);
  s.ask->stop();
  EXPECT_FALSE(s.ask->running);

  // Every line of the session was at DEBUG; none holds the password or a channel token.
  EXPECT_TRUE(log.has("RECEIVING from localsocket: "));
  EXPECT_TRUE(log.has("FORWARDING to websocket: "));
  EXPECT_TRUE(log.has("SENDING to local socket: "));
  EXPECT_TRUE(log.has("REQUEST AUTH"));
  for (const auto& secret : relay.secrets()) EXPECT_THAT(log.text(), Not(HasSubstr(secret)));
}

TEST_F(TunnelSession, StreamServerClosingStopsTheWholeAskTunnel) {
  kvtest::LogCapture log;
  SessionPair s;
  ASSERT_NO_FATAL_FAILURE(s.open(settings()));
  s.stream_server.close();
  auto& ask_ws = *s.ask->tunnel->web_socket;
  EXPECT_TRUE(eventually([&] { return !s.ask->tunnel->running && !ask_ws.running; }));
  EXPECT_TRUE(log.has("Stopping Websocket ..."));
  EXPECT_TRUE(eventually([&] { return log.has("### CLOSED ###"); }));
  EXPECT_FALSE(s.ask->error.get());
}

TEST_F(TunnelSession, GiveRefusedForWrongPasswordOrUnknownSession) {
  Ask ask(settings());
  ASSERT_TRUE(ask.running);
  auto session = ask.tunnel->session.get().value();
  for (auto [id, pwd] : {std::pair{session.id, std::string("wrong")}, std::pair{std::string("999"), session.pwd}}) {
    kvtest::LogCapture log;
    Give give(settings(), id, pwd);
    EXPECT_FALSE(give.running);
    EXPECT_EQ(give.error.get(), "Session not found");
    EXPECT_TRUE(log.has("Session not found"));
    EXPECT_THAT(log.text(), Not(HasSubstr(session.pwd)));
  }
}

TEST(TunnelFailures, UnusableRelayFailsTheConstructorsWithReadableText) {
  int refused = kvtest::free_tcp_port();
  struct Case {
    std::string url;
    std::string expected;
  };
  for (const auto& c : {Case{"http://127.0.0.1/", "is not ws or wss"},
                        Case{"ws://127.0.0.1:" + std::to_string(refused) + "/", "Cannot connect to the relay"},
                        Case{"ws://kv-no-such-host.invalid/", "Cannot resolve the relay host"}}) {
    SCOPED_TRACE(c.url);
    kvtest::LogCapture log;
    Ask ask(RelaySettings{c.url, {}});
    EXPECT_FALSE(ask.running);
    EXPECT_THAT(ask.error.get().value_or(""), HasSubstr(c.expected));
    EXPECT_THAT(log.text(), HasSubstr("ERROR"));
    EXPECT_THAT(log.text(), HasSubstr(c.expected));
    EXPECT_FALSE(ask.tunnel->running);
    EXPECT_THAT(ask.tunnel->error.get().value_or(""), HasSubstr(c.expected));

    Give give(RelaySettings{c.url, {}}, "1", "2");
    EXPECT_FALSE(give.running);
    EXPECT_THAT(give.error.get().value_or(""), HasSubstr(c.expected));
  }
}

TEST(TunnelFailures, SilentRelayEndsTheWaitByTheTimeOut) {
  testing::WsTestServer silent;
  silent.set_echo(false);
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto started = std::chrono::steady_clock::now();
  Ask ask(RelaySettings{url, {}}, 1s);
  EXPECT_FALSE(ask.running);
  EXPECT_EQ(ask.error.get(), "The relay server did not answer in time");
  Give give(RelaySettings{url, {}}, "1", "2", 1s);
  EXPECT_FALSE(give.running);
  EXPECT_EQ(give.error.get(), "The relay server did not answer in time");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  // Both asked, and got nothing back.
  EXPECT_EQ(silent.messages().size(), 2u);
}

TEST(TunnelFailures, FreePortCanBeBoundOnLoopbackAtOnce) {
  int port = get_free_port();
  EXPECT_GT(port, 0);
  std::error_code ec;
  auto socket = LoopbackSocket::listen(port, 1, ec);
  EXPECT_TRUE(socket.valid()) << ec.message();
}

TEST_F(TunnelSession, StrangersOnTheGivePortAreRefusedAndTheSessionGoesOn) {
  kvtest::LogCapture log;
  Ask ask(settings());
  ASSERT_TRUE(ask.running);
  auto session = ask.tunnel->session.get().value();
  std::error_code ec;
  auto listener = LoopbackSocket::listen(ask.local_port, 1, ec);
  Give give(settings(), session.id, session.pwd);
  ASSERT_TRUE(give.running);
  give.start();
  // Another local process gets in first.
  auto stranger = LoopbackSocket::connect(give.local_port, ec);
  ASSERT_TRUE(stranger.valid());
  auto viewer = LoopbackSocket::connect(give.local_port, ec);
  ASSERT_TRUE(viewer.valid());
  give.set_viewer_address(viewer.local_address().value());
  EXPECT_TRUE(eventually([&] { return log.has("that is not the viewer's"); }));
  char byte;
  stranger.set_receive_timeout(20000);
  EXPECT_EQ(stranger.receive(&byte, 1).status, protocol::ReceiveResult::Status::closed);
  EXPECT_TRUE(eventually([&] { return ask.connected(); }));
  EXPECT_TRUE(give.running && give.tunnel->running);
}

TEST_F(TunnelSession, ProxyCarriesTheAskSideOnlyAndRefusalsAreReadable) {
  testing::TinyProxy proxy;
  RelaySettings through_proxy{relay.url(), ProxySetting{true, "127.0.0.1", proxy.port()}};
  kvtest::LogCapture log;
  SessionPair s;
  ASSERT_NO_FATAL_FAILURE(s.open(through_proxy));
  EXPECT_TRUE(log.has("Use proxy"));
  std::string bytes = random_bytes(10000, 3);
  ASSERT_FALSE(s.stream_server.send_all(bytes));
  EXPECT_EQ(receive_exactly(s.viewer, bytes.size()), bytes);
  // Only the ask side went through the proxy; the give side connected directly.
  std::string proxy_log = proxy.log();
  std::string connect_line = "CONNECT 127.0.0.1:" + std::to_string(relay.port());
  auto first = proxy_log.find(connect_line);
  ASSERT_NE(first, std::string::npos) << proxy_log;
  EXPECT_EQ(proxy_log.find(connect_line, first + 1), std::string::npos);
  EXPECT_EQ(relay.server().connections(), 2);

  testing::TinyProxy refusing("ConnectPort 1");
  Ask refused(RelaySettings{relay.url(), ProxySetting{true, "127.0.0.1", refusing.port()}});
  EXPECT_FALSE(refused.running);
  EXPECT_THAT(refused.error.get().value_or(""), HasSubstr("Proxy 127.0.0.1:" + std::to_string(refusing.port())));
  EXPECT_THAT(refused.error.get().value_or(""), HasSubstr("403"));
}

TEST_F(TunnelSession, SettingsFileDrivesTheSupervisorsAndProxyOffIsNotUsed) {
  kvtest::TempDir dir;
  std::string ini = dir.write("settings.ini", "[auth_server]\nhost = " + relay.url() +
                                                  "\ndownload = http://127.0.0.1:1\n\n"
                                                  "[proxy]\nuse_proxy = False\nhost = 127.0.0.1\nport = 1\n");
  kv::Settings file_settings(ini);
  file_settings.init();
  kvtest::LogCapture log;
  Ask ask(file_settings);
  ASSERT_TRUE(ask.running) << ask.error.get().value_or("");
  EXPECT_FALSE(log.has("Use proxy"));
  auto session = ask.tunnel->session.get().value();
  Give give(file_settings, session.id, session.pwd);
  EXPECT_TRUE(give.running) << give.error.get().value_or("");
  EXPECT_FALSE(give.error.get());
}

TEST(TunnelTls, SessionOverWssAndAnotherHostsCertificateIsRefused) {
  kvtest::TempDir dir;
  auto pki = testing::make_test_pki(dir.path());
  ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
  {
    testing::MiniRelay relay(pki.server_cert, pki.server_key);
    SessionPair s;
    ASSERT_NO_FATAL_FAILURE(s.open(RelaySettings{relay.url("localhost"), {}}));
    std::string bytes = random_bytes(20000, 4);
    ASSERT_FALSE(s.stream_server.send_all(bytes));
    EXPECT_EQ(receive_exactly(s.viewer, bytes.size()), bytes);
  }
  {
    testing::MiniRelay relay(pki.other_name_cert, pki.other_name_key);
    Ask ask(RelaySettings{relay.url("localhost"), {}});
    EXPECT_FALSE(ask.running);
    EXPECT_THAT(ask.error.get().value_or(""), HasSubstr("TLS handshake with the relay"));
    EXPECT_THAT(ask.error.get().value_or(""), HasSubstr("hostname mismatch"));
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kv::tunnel

namespace kv::tunnel {
namespace {

// A relay scripted by the test: it answers the opening request and then sends only
// what the test pushes.
struct ScriptedRelay {
  testing::WsTestServer server;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/"; }
  std::shared_ptr<testing::WsTestServer::Connection> client() {
    std::shared_ptr<testing::WsTestServer::Connection> c;
    eventually([&] { return (c = server.connection(0)) != nullptr; });
    return c;
  }
};

TEST(TunnelAskOrder, DataWaitsForForwardingAndOnlyTheFirstConnectedConnects) {
  kv::set_debug_level();
  ScriptedRelay relay;
  relay.server.set_handler([](const auto& from, const testing::ReceivedMessage& m) {
    if (m.payload == "SERVICE - ASK HELP") from->send("SERVICE - OK ASK 42 secretpw x chan", true);
  });
  Ask ask(RelaySettings{relay.url(), {}});
  ASSERT_TRUE(ask.running);
  std::error_code ec;
  auto listener = LoopbackSocket::listen(ask.local_port, 4, ec);
  auto to_ask = relay.client();
  auto data = [](const std::string& bytes) { return protocol::build_relay_data_message("", bytes); };

  to_ask->send(data("early"), false);  // before any helper: dropped
  to_ask->send("SERVICE - CONNECTED", true);
  ASSERT_TRUE(eventually([&] { return ask.connected(); }));
  auto stream_server = listener.accept(ec);
  auto first_address = ask.tunnel_address();
  to_ask->send("SERVICE - CONNECTED", true);  // a second one changes nothing
  to_ask->send(data("still early"), false);   // connected, not forwarding: dropped
  to_ask->send("SERVICE - OK FORWARDING", true);
  to_ask->send(data("on time"), false);
  EXPECT_EQ(receive_exactly(stream_server, 7), "on time");
  EXPECT_EQ(ask.tunnel_address(), first_address);
  EXPECT_TRUE(ask.tunnel->web_socket->client_logged);

  // Data the stream server wrote goes out only now, with the channel in front.
  ASSERT_FALSE(stream_server.send_all("frame"));
  ASSERT_TRUE(eventually([&] { return relay.server.messages().size() >= 2; }));
  auto sent = relay.server.messages().back();
  EXPECT_FALSE(sent.text);
  ASSERT_EQ(sent.payload.rfind("chan", 0), 0u);
  EXPECT_EQ(protocol::decode_relay_data_message(sent.payload.substr(4)), "frame");

  // Once the relay has gone, a chunk is logged at info level and dropped.
  kvtest::LogCapture log;
  to_ask->close();
  ASSERT_TRUE(eventually([&] { return !ask.tunnel->web_socket->running; }));
  ask.tunnel->web_socket->forward("late");
  EXPECT_TRUE(log.has("INFO"));
  EXPECT_TRUE(log.has("The relay connection is closed"));
}

TEST(TunnelGiveOrder, RefusalKeepsAcceptedUnsetUntilStopAndForwardNeedsForwarding) {
  ScriptedRelay relay;
  relay.server.set_handler([](const auto& from, const testing::ReceivedMessage& m) {
    if (m.payload.rfind("SERVICE - GIVE HELP: ", 0) == 0) from->send("SERVICE - SESSION NOT FOUND", true);
  });
  tunnel_give::GiveClient tunnel("1", "pw", relay.url(), get_free_port());
  tunnel.start();
  EXPECT_TRUE(eventually([&] { return tunnel.error.get().has_value(); }));
  EXPECT_EQ(tunnel.error.get(), "Session not found");
  EXPECT_FALSE(tunnel.accepted);
  EXPECT_TRUE(tunnel.running);
  tunnel.web_socket->forward("nothing");  // not forwarding: nothing goes out
  tunnel.stop();
  EXPECT_TRUE(eventually([&] { return tunnel.accepted.load(); }));
  EXPECT_FALSE(tunnel.running);
  for (const auto& m : relay.server.messages()) EXPECT_TRUE(m.text);
}

}  // namespace
}  // namespace kv::tunnel
