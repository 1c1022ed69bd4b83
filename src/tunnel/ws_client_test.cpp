/*
 * Tests WsClient against a local WebSocket test server, an HTTP CONNECT proxy and a test
 * certificate authority. Recorder turns each callback into a string such as "message:..." under a
 * mutex and wakes waiters through a condition variable; it also flags any callback that arrives on
 * a thread other than the one that called run(). Running starts run() on its own thread, records
 * that thread's id first, and closes and joins in its destructor. Each test drives the client
 * through the public API and then checks the recorded events, the server's view and the proxy log.
 */
#include "tunnel/ws_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "tunnel/testing/test_tools.h"
#include "tunnel/testing/ws_test_server.h"

namespace kv::tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Records the callbacks in order, and checks they all come on the run() thread.
class Recorder {
 public:
  // Each lambda captures this, so the Recorder must outlive every call to run() that uses these
  // callbacks.
  WsCallbacks callbacks() {
    return {
        [this] { add("open"); },
        [this](std::string payload) { add("message:" + payload); },
        [this](std::string error) { add("error:" + error); },
        [this] { add("close"); },
    };
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Matches by prefix: rfind(prefix, 0) == 0 is true only when the event starts with prefix.
  // Returns false once the timeout passes without a match.
  bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (auto& e : events_)
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& e : events_) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // Text of the first error event with the six-character "error:" prefix removed, or an empty
  // string when no error was recorded.
  std::string error() {
    std::lock_guard lock(mutex_);
    for (auto& e : events_)
      if (e.rfind("error:", 0) == 0) return e.substr(6);
    return {};
  }
  std::thread::id run_thread;
  std::atomic<bool> wrong_thread{false};

 private:
  void add(std::string e) {
    // run_thread must already hold the run() thread's id when the first callback fires. The check
    // runs before the lock because the flag is atomic.
    if (std::this_thread::get_id() != run_thread) wrong_thread = true;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A client running on its own thread, joined by the destructor.
struct Running {
  Recorder recorder;
  std::unique_ptr<WsClient> client;
  std::thread thread;
  std::atomic<bool> returned{false};

  explicit Running(const std::string& url, std::optional<ProxyEndpoint> proxy = std::nullopt) {
    client = std::make_unique<WsClient>(url, recorder.callbacks());
    std::promise<void> started;
    // started is a local captured by reference, so the constructor must wait for set_value before
    // returning. Waiting also means run_thread is written before the test goes on.
    thread = std::thread([this, proxy, &started] {
      recorder.run_thread = std::this_thread::get_id();
      started.set_value();
      client->run(proxy);
      returned = true;
    });
    started.get_future().wait();
  }
  // close() must come before join(), because run() returns only after the connection has ended.
  ~Running() {
    client->close();
    thread.join();
  }
  // The last event must be the one close, with nothing after it.
  void expect_closed_once() {
    // On timeout the ASSERT returns from this function early, and the destructor still closes and
    // joins the thread.
    ASSERT_TRUE(recorder.wait_for("close"));
    thread.join();
    // join() leaves the thread unjoinable. Putting an empty thread in its place keeps the
    // destructor's join valid.
    thread = std::thread([] {});
    auto events = recorder.events();
    // events is not empty here, since "close" was seen above.
    EXPECT_EQ(events.back(), "close");
    EXPECT_EQ(recorder.count("close"), 1);
    EXPECT_FALSE(recorder.wrong_thread);
  }
};

std::string ws_url(int port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

TEST(WsUrl, SplitsSchemeHostPortAndTarget) {
  std::string why;
  auto u = parse_ws_url("wss://relay.example:8443/ws?x=1", &why);
  ASSERT_TRUE(u) << why;
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->host, "relay.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->target, "/ws?x=1");
  EXPECT_FALSE(u->default_port);

  u = parse_ws_url("ws://[::1]", &why);
  ASSERT_TRUE(u) << why;
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "80");
  EXPECT_EQ(u->target, "/");

  // Each rejected URL must be quoted in the reason, so the user can see which setting was wrong.
  for (const char* bad : {"http://relay.example/", "relay.example:80", "ws://:80/", "ws://h:0/", "ws://h:65536/",
                          "ws://h:8x/", "ws://[::1/", "ws://user@h/"}) {
    EXPECT_FALSE(parse_ws_url(bad, &why)) << bad;
    EXPECT_THAT(why, HasSubstr(bad));
  }
}

TEST(WsClient, CarriesTextAndBinaryBothWaysFromOtherThreads) {
  testing::WsTestServer server;
  Running r(ws_url(server.port()));
  ASSERT_TRUE(r.recorder.wait_for("open"));

  // Two senders at once; each one's messages must arrive in its own order, whole.
  auto sender = [&](char tag) {
    for (int i = 0; i < 200; ++i) {
      // Lengths vary with i. For i = 199: 199*37 = 7363, 7363 % 3000 = 1363, plus 1 gives 1364 tag
      // characters, then "199".
      std::string m(1 + i * 37 % 3000, tag);
      m += std::to_string(i);
      // 'a' sends binary and 'b' sends text, so the frame type shows who sent each message.
      ASSERT_EQ(tag == 'a' ? r.client->send_binary(m) : r.client->send_text(m), std::nullopt);
    }
  };
  std::thread a(sender, 'a'), b(sender, 'b');
  a.join();
  b.join();
  // Both last messages echoed back means the server has read everything.
  ASSERT_TRUE(r.recorder.wait_for("message:b" + std::string(1 + 199 * 37 % 3000 - 1, 'b') + "199"));
  ASSERT_TRUE(r.recorder.wait_for("message:a" + std::string(1 + 199 * 37 % 3000 - 1, 'a') + "199"));

  auto got = server.messages();
  int next_a = 0, next_b = 0;
  for (auto& m : got) {
    // The first character names the sender, and each sender keeps its own expected index.
    int& next = m.payload[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(m.text, m.payload[0] == 'b');
    // The digits after the run of tag characters must equal the next index. A reordered, merged or
    // cut message fails here.
    EXPECT_EQ(m.payload.substr(m.payload.find_first_not_of(m.payload[0])), std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next_a, 200);
  EXPECT_EQ(next_b, 200);

  // The relay sees the bare handshake.
  auto handshake = server.handshakes().at(0);
  EXPECT_THAT(handshake, Not(HasSubstr("User-Agent")));
  EXPECT_THAT(handshake, Not(HasSubstr("Sec-WebSocket-Protocol")));
  EXPECT_THAT(handshake, HasSubstr("Host: 127.0.0.1:" + std::to_string(server.port())));

  // The second close() checks that close is idempotent.
  r.client->close();
  r.client->close();
  r.expect_closed_once();
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.recorder.count("error"), 0);
  // Once closed, sending returns a reason instead of nullopt.
  EXPECT_NE(r.client->send_text("late"), std::nullopt);
}

TEST(WsClient, EndsOfTheConnection) {
  struct Case {
    const char* what;
    const char* trigger;
    bool error;
  };
  // The trigger is sent as an ordinary message and the test server reacts to it. A clean close by
  // the relay must report no error, while a cut connection must report one containing "lost".
  for (auto c : {Case{"relay closes", "close", false}, Case{"connection cut", "drop", true}}) {
    SCOPED_TRACE(c.what);
    testing::WsTestServer server;
    Running r(ws_url(server.port()));
    ASSERT_TRUE(r.recorder.wait_for("open"));
    ASSERT_EQ(r.client->send_text(c.trigger), std::nullopt);
    r.expect_closed_once();
    if (c.error)
      EXPECT_THAT(r.recorder.error(), HasSubstr("lost"));
    else
      EXPECT_EQ(r.recorder.count("error"), 0);
  }
}

TEST(WsClient, FailuresToConnectGiveReadableErrors) {
  // The port is expected to refuse connections; the case below names it in the expected text.
  int refused = kvtest::free_tcp_port();
  struct Case {
    std::string url;
    std::string expected;
  };
  for (const auto& c : {Case{"http://127.0.0.1/", "is not ws or wss"},
                        Case{ws_url(refused), "Cannot connect to the relay 127.0.0.1:" + std::to_string(refused)},
                        Case{"ws://kv-no-such-host.invalid/", "Cannot resolve the relay host kv-no-such-host.invalid"}}) {
    SCOPED_TRACE(c.url);
    Running r(c.url);
    r.expect_closed_once();
    EXPECT_THAT(r.recorder.error(), HasSubstr(c.expected));
    EXPECT_EQ(r.recorder.count("open"), 0);
  }
}

// run() is called directly here, so the test thread itself is the run thread.
TEST(WsClient, CloseBeforeOrDuringConnectEndsQuietly) {
  {
    Recorder recorder;
    recorder.run_thread = std::this_thread::get_id();
    WsClient quiet(ws_url(1), recorder.callbacks());
    quiet.close();
    // close() came first, so run() must end at once with only "close": no open and no error.
    quiet.run();
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"close"});
  }
  // A listener that accepts but never answers the handshake: close() must end it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr has port 0, so bind picks a free port, and getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    Running r(ws_url(ntohs(addr.sin_port)));
    // After 300 ms the client must still be waiting; only the close() below may end it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.recorder.count("close"), 0);
    r.client->close();
    r.expect_closed_once();
    EXPECT_EQ(r.recorder.events(), std::vector<std::string>{"close"});
  }
  ::close(fd);
}

// Points the system trust store at the test authority for one test.
class ScopedCertFile {
 public:
  // Remembers any earlier value so the destructor can restore it, or unset the variable when there
  // was none.
  explicit ScopedCertFile(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~ScopedCertFile() {
    if (old_)
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> old_;
};

class WsClientTls : public ::testing::Test {
 protected:
  // One temporary directory and one test PKI serve the whole suite. pki_ is deleted before dir_
  // because its files live in that directory.
  static void SetUpTestSuite() {
    dir_ = new kvtest::TempDir;
    pki_ = new testing::TestPki(testing::make_test_pki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static kvtest::TempDir* dir_;
  static testing::TestPki* pki_;
};
kvtest::TempDir* WsClientTls::dir_ = nullptr;
testing::TestPki* WsClientTls::pki_ = nullptr;

TEST_F(WsClientTls, VerifiesChainAndHostName) {
  struct Case {
    const char* what;
    bool other_name_cert;
    const char* host;
    bool trust_test_ca;
    const char* expected_error;  // empty: the connection must work
  };
  for (auto c : {Case{"trusted, right name", false, "localhost", true, ""},
                 Case{"trusted, right address", false, "127.0.0.1", true, ""},
                 Case{"trusted, other name", true, "localhost", true, "hostname mismatch"},
                 Case{"unknown authority", false, "localhost", false, "certificate verify failed"}}) {
    SCOPED_TRACE(c.what);
    // Without the test authority, the trust store points at none.pem in the temporary directory
    // instead of the test CA.
    ScopedCertFile trust(c.trust_test_ca ? pki_->ca_cert : dir_->path() + "/none.pem");
    testing::WsTestServer server(c.other_name_cert ? pki_->other_name_cert : pki_->server_cert,
                                 c.other_name_cert ? pki_->other_name_key : pki_->server_key);
    Running r(std::string("wss://") + c.host + ":" + std::to_string(server.port()) + "/relay");
    // An empty expected_error marks a case where the connection must work.
    if (*c.expected_error == 0) {
      ASSERT_TRUE(r.recorder.wait_for("open")) << r.recorder.error();
      ASSERT_EQ(r.client->send_text("over tls"), std::nullopt);
      EXPECT_TRUE(r.recorder.wait_for("message:over tls"));
      r.client->close();
      r.expect_closed_once();
      EXPECT_EQ(r.recorder.count("error"), 0);
    } else {
      r.expect_closed_once();
      EXPECT_THAT(r.recorder.error(), HasSubstr("TLS handshake with the relay"));
      EXPECT_THAT(r.recorder.error(), HasSubstr(c.expected_error));
      EXPECT_EQ(r.recorder.count("open"), 0);
      // A failed TLS handshake must not let any message reach the server.
      EXPECT_TRUE(server.messages().empty());
    }
  }
}

TEST_F(WsClientTls, GoesThroughAnHttpProxyPlainAndTls) {
  ScopedCertFile trust(pki_->ca_cert);
  testing::TinyProxy proxy;
  testing::WsTestServer plain_server;
  testing::WsTestServer tls_server(pki_->server_cert, pki_->server_key);
  // The same proxy carries a plain and a TLS connection. The wss URL uses localhost so that the
  // host name check can succeed.
  for (std::string url : {ws_url(plain_server.port()), "wss://localhost:" + std::to_string(tls_server.port()) + "/"}) {
    SCOPED_TRACE(url);
    Running r(url, ProxyEndpoint{"127.0.0.1", proxy.port()});
    ASSERT_TRUE(r.recorder.wait_for("open")) << r.recorder.error() << proxy.log();
    ASSERT_EQ(r.client->send_binary("through the proxy"), std::nullopt);
    EXPECT_TRUE(r.recorder.wait_for("message:through the proxy"));
    r.client->close();
    r.expect_closed_once();
  }
  // The proxy really carried both connections.
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(plain_server.port())));
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT localhost:" + std::to_string(tls_server.port())));
}

TEST(WsClientProxy, RefusedOrMissingProxyGivesReadableErrors) {
  testing::WsTestServer server;
  {
    // This proxy only opens tunnels to port 1.
    testing::TinyProxy refusing("ConnectPort 1");
    Running r(ws_url(server.port()), ProxyEndpoint{"127.0.0.1", refusing.port()});
    r.expect_closed_once();
    EXPECT_THAT(r.recorder.error(), HasSubstr("Proxy 127.0.0.1:" + std::to_string(refusing.port())));
    EXPECT_THAT(r.recorder.error(), HasSubstr("403"));
  }
  {
    int nothing = kvtest::free_tcp_port();
    Running r(ws_url(server.port()), ProxyEndpoint{"127.0.0.1", nothing});
    r.expect_closed_once();
    EXPECT_THAT(r.recorder.error(), HasSubstr("Cannot connect to the proxy 127.0.0.1:" + std::to_string(nothing)));
  }
  // Neither proxy case may reach the relay server.
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace kv::tunnel
