// Both tunnels and their supervisors against the kestrelview-relay program, started on a
// free loopback port: whole sessions with the fields at each state, refusals, failures,
// the proxy, TLS and strangers on the ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/logger.h"
#include "protocol/log_capture_test_util.h"
#include "protocol/loopback_socket.h"
#include "protocol/relay_messages.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tunnel/processes.h"
#include "tunnel/testing/test_tools.h"
#include "tunnel/testing/ws_test_server.h"

namespace kv::tunnel {
namespace {

using namespace std::chrono_literals;
using kvtest::eventually;
using kvtest::random_bytes;
using protocol::LoopbackSocket;
using testing::receive_exactly;
using testing::SessionPair;
using ::testing::HasSubstr;
using ::testing::Not;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class TunnelSession : public ::testing::Test {
 protected:
  void SetUp() override { kv::set_debug_level(); }
  kvtest::RelayProcess relay;
  RelaySettings settings() { return {relay.ws_url(), {}}; }
};

TEST_F(TunnelSession, CarriesTheStreamBothWaysAndShowsEachState) {
  kvtest::LogCapture log;
  SessionPair s;

  // Session issued: the ask side has its session and channel, and waits for a helper.
  ASSERT_EQ(s.open_ask(settings()), std::nullopt);
  auto& ask_ws = *s.ask->tunnel->web_socket;
  EXPECT_THAT(s.session.id, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_FALSE(s.session.pwd.empty());
  EXPECT_EQ(s.ask->tunnel->session.get().value().pwd, s.session.pwd);
  const std::string ask_channel = ask_ws.channel.get().value_or("");
  EXPECT_FALSE(ask_channel.empty());
  EXPECT_TRUE(ask_ws.running && s.ask->tunnel->running && s.ask->running);
  EXPECT_FALSE(ask_ws.connected || ask_ws.forwarding || ask_ws.client_logged || s.ask->client_logged);
  EXPECT_FALSE(s.ask->error.get() || s.ask->tunnel->error.get());

  // Admitted: the give side has its channel and waits for the viewer; the ask side has
  // heard nothing yet, since the give side announces only after the viewer connected.
  ASSERT_EQ(s.open_give(settings()), std::nullopt);
  auto& give_ws = *s.give->tunnel->web_socket;
  const std::string give_channel = give_ws.channel.get().value_or("");
  EXPECT_FALSE(give_channel.empty());
  EXPECT_NE(give_channel, ask_channel);
  EXPECT_TRUE(give_ws.accepted && give_ws.forwarding && give_ws.need_init && give_ws.running);
  EXPECT_TRUE(s.give->tunnel->accepted && s.give->tunnel->running && s.give->running);
  EXPECT_FALSE(s.give->error.get());
  EXPECT_FALSE(ask_ws.connected || ask_ws.forwarding);

  // Announced, then bridging: the viewer connects, the announcement goes out once, and
  // the ask side connects to the stream server and starts forwarding.
  ASSERT_EQ(s.connect_ends(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !give_ws.need_init && ask_ws.forwarding; }));
  EXPECT_TRUE(ask_ws.connected);
  EXPECT_FALSE(s.ask->client_logged);  // nothing has come from the helper yet

  // A frame-sized burst one way, input the other way.
  std::string frame = random_bytes(300000, 1);
  std::string input = random_bytes(5000, 2);
  ASSERT_FALSE(s.stream_server.send_all(frame));
  EXPECT_EQ(receive_exactly(s.viewer, frame.size()), frame);
  EXPECT_FALSE(s.ask->client_logged);
  ASSERT_FALSE(s.viewer.send_all(input));
  EXPECT_EQ(receive_exactly(s.stream_server, input.size()), input);
  EXPECT_TRUE(ask_ws.client_logged);
  // The bridge publishes on its passes, and a pass waits for the stream server's next
  // write: the next frame drives it.
  ASSERT_FALSE(s.stream_server.send_all(frame.substr(0, 100)));
  EXPECT_EQ(receive_exactly(s.viewer, 100), frame.substr(0, 100));
  EXPECT_TRUE(eventually([&] { return s.ask->client_logged.load(); }));
  EXPECT_TRUE(ask_ws.client_logged && ask_ws.forwarding && ask_ws.connected && ask_ws.running);
  EXPECT_TRUE(give_ws.accepted && give_ws.forwarding && !give_ws.need_init && give_ws.running);

  // The viewer closing its end ends the give bridge but not its relay connection, so the
  // ask side's session goes on.
  s.viewer.close();
  EXPECT_TRUE(eventually([&] { return !s.give->tunnel->running; }));
  EXPECT_TRUE(give_ws.running);
  EXPECT_TRUE(s.give->running);
  EXPECT_TRUE(ask_ws.running && s.ask->tunnel->running);

  // The helper leaves: the relay sends the ask side "SERVICE - CLOSE". Its tunnel ends
  // without an error; the supervisor keeps running until the session control stops it.
  s.give->stop();
  s.give->stop();
  EXPECT_FALSE(s.give->running);
  EXPECT_TRUE(eventually([&] { return !give_ws.running; }));
  EXPECT_TRUE(eventually([&] { return !s.ask->tunnel->running && !ask_ws.running; }));
  // Its own stop and close follow the relay's message.
  const std::string text = log.text();
  const auto close_at = text.find(std::string(protocol::CLOSE));
  ASSERT_NE(close_at, std::string::npos);
  EXPECT_NE(text.find("Stopping Websocket ...", close_at), std::string::npos);
  EXPECT_NE(text.find("### CLOSED ###", close_at), std::string::npos);
  EXPECT_FALSE(ask_ws.forwarding || ask_ws.client_logged);
  EXPECT_TRUE(ask_ws.connected);  // never cleared
  EXPECT_TRUE(eventually([&] { return !s.ask->client_logged; }));
  EXPECT_TRUE(s.ask->running);
  EXPECT_FALSE(s.ask->error.get() || s.ask->tunnel->error.get());
  s.ask->stop();
  s.ask->stop();
  EXPECT_FALSE(s.ask->running);

  // Every line of the session was at DEBUG; none holds the password or a channel token.
  EXPECT_TRUE(log.has("RECEIVING from localsocket: "));
  EXPECT_TRUE(log.has("FORWARDING to websocket: "));
  EXPECT_TRUE(log.has("SENDING to local socket: "));
  EXPECT_TRUE(log.has("REQUEST AUTH"));
  for (const auto& secret : {s.session.pwd, ask_channel, give_channel})
    EXPECT_THAT(log.text(), Not(HasSubstr(secret)));
}

TEST_F(TunnelSession, StreamServerClosingStopsTheWholeAskTunnel) {
  kvtest::LogCapture log;
  SessionPair s;
  ASSERT_EQ(s.open(settings()), std::nullopt);
  s.stream_server.close();
  auto& ask_ws = *s.ask->tunnel->web_socket;
  EXPECT_TRUE(eventually([&] { return !s.ask->tunnel->running && !ask_ws.running; }));
  EXPECT_TRUE(log.has("Stopping Websocket ..."));
  EXPECT_TRUE(eventually([&] { return log.has("### CLOSED ###"); }));
  EXPECT_FALSE(s.ask->error.get());
  // The relay ends the helper's side too.
  EXPECT_TRUE(eventually([&] { return !s.give->tunnel->web_socket->running; }));
}

TEST_F(TunnelSession, RelayLostMidSessionEndsBothTunnels) {
  kvtest::LogCapture log;
  SessionPair s;
  ASSERT_EQ(s.open(settings()), std::nullopt);
  std::string frame = random_bytes(200000, 6);
  ASSERT_FALSE(s.stream_server.send_all(frame));
  EXPECT_EQ(receive_exactly(s.viewer, frame.size()), frame);

  // The relay vanishes without a word: both tunnels end, with the loss as the ask
  // side's error, and both local connections see the end.
  relay.kill();
  EXPECT_TRUE(eventually([&] { return !s.ask->tunnel->running; }, 5s));
  EXPECT_TRUE(eventually([&] { return !s.give->tunnel->running; }, 5s));
  EXPECT_TRUE(s.ask->tunnel->error.get().has_value());
  char byte;
  EXPECT_NE(s.viewer.receive(&byte, 1).status, protocol::ReceiveResult::Status::data);
  EXPECT_NE(s.stream_server.receive(&byte, 1).status, protocol::ReceiveResult::Status::data);
  s.ask->stop();
  s.give->stop();
  EXPECT_THAT(log.text(), Not(HasSubstr(s.session.pwd)));
}

TEST_F(TunnelSession, RelayShuttingDownClosesBothSidesWithoutAnError) {
  kvtest::LogCapture log;
  SessionPair s;
  ASSERT_EQ(s.open(settings()), std::nullopt);
  // A relay that stops in order says "SERVICE - CLOSE" to both sides first.
  ASSERT_TRUE(relay.stop());
  auto& give_ws = *s.give->tunnel->web_socket;
  EXPECT_TRUE(eventually([&] { return !s.ask->tunnel->running && !give_ws.running; }, 5s));
  EXPECT_FALSE(s.ask->tunnel->error.get() || s.ask->error.get());
  EXPECT_FALSE(give_ws.error.get() || s.give->error.get());
  EXPECT_FALSE(give_ws.forwarding);
  EXPECT_TRUE(s.ask->running && s.give->running);  // until the session control stops them
  EXPECT_TRUE(log.has(std::string(protocol::CLOSE)));
}

TEST_F(TunnelSession, GiveRefusedForWrongPasswordOrUnknownSession) {
  Ask ask(settings());
  ASSERT_TRUE(ask.running) << ask.error.get().value_or("");
  auto session = ask.tunnel->session.get().value();
  for (auto [id, pwd] : {std::pair{session.id, session.pwd + "x"}, std::pair{session.id + "1", session.pwd}}) {
    kvtest::LogCapture log;
    Give give(settings(), id, pwd);
    EXPECT_FALSE(give.running);
    EXPECT_EQ(give.error.get(), "Session not found");
    EXPECT_TRUE(log.has("Session not found"));
    EXPECT_THAT(log.text(), Not(HasSubstr(session.pwd)));
  }
  // The refusals did not touch the waiting session.
  EXPECT_TRUE(ask.running && ask.tunnel->running);
}

TEST_F(TunnelSession, RefusedGiveTunnelKeepsAcceptedUnsetUntilStopAndForwardsNothing) {
  kvtest::LogCapture log;
  tunnel_give::GiveClient tunnel("1", "pw", relay.ws_url(), get_free_port());
  tunnel.start();
  EXPECT_TRUE(eventually([&] { return tunnel.error.get().has_value(); }));
  EXPECT_EQ(tunnel.error.get(), "Session not found");
  EXPECT_FALSE(tunnel.accepted);
  EXPECT_TRUE(tunnel.running);
  EXPECT_TRUE(eventually([&] { return !tunnel.web_socket->running; }));
  tunnel.web_socket->forward("nothing");  // not forwarding: nothing goes out
  EXPECT_FALSE(log.has("FORWARDING to websocket"));
  tunnel.stop();
  EXPECT_TRUE(eventually([&] { return tunnel.accepted.load(); }));
  EXPECT_FALSE(tunnel.running);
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

// A WebSocket server that takes the opening requests and never answers them.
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
  SessionPair s;
  ASSERT_EQ(s.open_ask(settings()), std::nullopt);
  ASSERT_EQ(s.open_give(settings()), std::nullopt);
  // Another local process gets in before the viewer.
  std::error_code ec;
  auto stranger = LoopbackSocket::connect(s.give->local_port, ec);
  ASSERT_TRUE(stranger.valid());
  ASSERT_EQ(s.connect_ends(), std::nullopt);
  EXPECT_TRUE(log.has("that is not the viewer's"));
  char byte;
  stranger.set_receive_timeout(20000);
  EXPECT_EQ(stranger.receive(&byte, 1).status, protocol::ReceiveResult::Status::closed);
  // The session works with the viewer.
  std::string bytes = random_bytes(5000, 5);
  ASSERT_FALSE(s.stream_server.send_all(bytes));
  EXPECT_EQ(receive_exactly(s.viewer, bytes.size()), bytes);
  EXPECT_TRUE(s.give->running && s.give->tunnel->running);
}

TEST_F(TunnelSession, ProxyCarriesTheAskSideOnlyAndRefusalsAreReadable) {
  testing::TinyProxy proxy;
  RelaySettings through_proxy{relay.ws_url(), ProxySetting{true, "127.0.0.1", proxy.port()}};
  kvtest::LogCapture log;
  SessionPair s;
  ASSERT_EQ(s.open(through_proxy), std::nullopt);
  // Logged by the ask side only.
  EXPECT_EQ(count(log.text(), "Use proxy"), 1u);
  std::string bytes = random_bytes(10000, 3);
  ASSERT_FALSE(s.stream_server.send_all(bytes));
  EXPECT_EQ(receive_exactly(s.viewer, bytes.size()), bytes);
  // Only the ask side went through the proxy; the give side connected directly.
  std::string connect_line = "CONNECT 127.0.0.1:" + std::to_string(relay.port());
  EXPECT_EQ(count(proxy.log(), connect_line), 1u) << proxy.log();

  testing::TinyProxy refusing("ConnectPort 1");
  Ask refused(RelaySettings{relay.ws_url(), ProxySetting{true, "127.0.0.1", refusing.port()}});
  EXPECT_FALSE(refused.running);
  EXPECT_THAT(refused.error.get().value_or(""), HasSubstr("Proxy 127.0.0.1:" + std::to_string(refusing.port())));
  EXPECT_THAT(refused.error.get().value_or(""), HasSubstr("403"));
}

TEST_F(TunnelSession, SettingsFileDrivesTheSupervisorsAndProxyOffIsNotUsed) {
  kvtest::TempDir dir;
  std::string ini = dir.write("settings.ini", "[auth_server]\nhost = " + relay.ws_url() +
                                                  "\ndownload = " + relay.http_url() +
                                                  "\n\n"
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
    kvtest::RelayProcess relay({"--tls-cert", pki.server_cert, "--tls-key", pki.server_key});
    SessionPair s;
    ASSERT_EQ(s.open(RelaySettings{relay.ws_url("localhost"), {}}), std::nullopt);
    std::string bytes = random_bytes(20000, 4);
    ASSERT_FALSE(s.stream_server.send_all(bytes));
    EXPECT_EQ(receive_exactly(s.viewer, bytes.size()), bytes);
    ASSERT_FALSE(s.viewer.send_all(bytes.substr(0, 3000)));
    EXPECT_EQ(receive_exactly(s.stream_server, 3000), bytes.substr(0, 3000));
  }
  {
    kvtest::RelayProcess relay({"--tls-cert", pki.other_name_cert, "--tls-key", pki.other_name_key});
    Ask ask(RelaySettings{relay.ws_url("localhost"), {}});
    EXPECT_FALSE(ask.running);
    EXPECT_THAT(ask.error.get().value_or(""), HasSubstr("TLS handshake with the relay"));
    EXPECT_THAT(ask.error.get().value_or(""), HasSubstr("hostname mismatch"));
    Give give(RelaySettings{relay.ws_url("localhost"), {}}, "1", "2");
    EXPECT_FALSE(give.running);
    EXPECT_THAT(give.error.get().value_or(""), HasSubstr("hostname mismatch"));
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kv::tunnel

namespace kv::tunnel {
namespace {

// The relay program keeps to the message order the tunnels rely on, so the orders it
// never produces (data before a helper, a repeated "SERVICE - CONNECTED", data before
// forwarding) are scripted here on a bare WebSocket server.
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

}  // namespace
}  // namespace kv::tunnel
