// kestrelview-relay as a separate process, driven by Beast WebSocket clients (and one
// Python client): sessions, pairing, forwarding, refusals, limits, TLS, HTTP, shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/relay_messages.h"
#include "relay/secrets.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kv::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The relay program on a port of its own; killed when the test ends.
class RelayProcess {
 public:
  // The relay logs "Listening on" only after accepting has started, so once that line appears,
  // clients can connect. A relay that fails to start gives an exception with its output.
  explicit RelayProcess(std::vector<std::string> args = {}, std::vector<std::string> env = {})
      : port(kvtest::free_tcp_port()) {
    std::vector<std::string> argv{std::string(KV_BINARY_DIR) + "/bin/kestrelview-relay", "--listen",
                                  "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<kvtest::Process>(argv, env);
    if (!process->wait_for_output("Listening on", 30s))
      throw std::runtime_error("the relay did not start: " + process->output());
  }
  int port;
  std::unique_ptr<kvtest::Process> process;
};

struct Received {
  bool ok = false;  // a message arrived; otherwise error says why not
  bool binary = false;
  std::string data;
  std::string error;
};

// A synchronous client whose reads have a time-out (run as an async read on a private
// io_context), so that a relay that stays silent fails the test instead of hanging it.
template <class Stream>
class BasicClient {
 public:
  template <class... Args>
  explicit BasicClient(Args&&... args) : ws_(ioc_, std::forward<Args>(args)...) {}

  void text(std::string_view t) {
    ws_.text(true);
    ws_.write(net::buffer(t));
  }
  void binary(std::string_view b) {
    ws_.binary(true);
    ws_.write(net::buffer(b));
  }
  // The read runs on the client's private io_context with a time limit. On timeout the socket is
  // cancelled and the context runs until the handler fires, because the handler captures locals by
  // reference and must finish before they go out of scope.
  Received read(std::chrono::seconds timeout = 20s) {
    Received r;
    bool done = false;
    beast::flat_buffer buffer;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      done = true;
      if (ec) {
        r.error = ec.message();
        return;
      }
      r.ok = true;
      r.binary = ws_.got_binary();
      r.data = beast::buffers_to_string(buffer.data());
    });
    // restart is needed because the previous run left the context stopped.
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run();
      r.ok = false;
      r.error = "timed out";
    }
    return r;
  }
  std::string read_text() {
    auto r = read();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.binary);
    return r.data;
  }
  // Bytes already in the kernel buffer, found without reading, so a sender can check for an answer
  // between writes.
  std::size_t bytes_waiting() { return beast::get_lowest_layer(ws_).socket().available(); }
  websocket::stream<Stream>& ws() { return ws_; }
  net::io_context& ioc() { return ioc_; }

 protected:
  net::io_context ioc_;
  websocket::stream<Stream> ws_;
};

class Client : public BasicClient<beast::tcp_stream> {
 public:
  // receive_buffer: a small kernel receive buffer makes a client that stops reading
  // back up quickly.
  explicit Client(int port, int receive_buffer = 0) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    // The receive buffer size is set before connecting, so it applies to the window that the
    // connection advertises.
    if (receive_buffer) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/kestrelview");
  }
};

std::vector<std::string> tokens_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

struct Issued {
  std::string id, pwd, channel;
};

// An OK ASK answer has 8 tokens, with "OK ASK" at positions 2 and 3, the ID at 4, the password at
// 5 and the channel at 7. Any other shape fails the test and returns empty fields.
Issued ask_help(Client& ask) {
  ask.text(protocol::ASK_HELP);
  auto t = tokens_of(ask.read_text());
  if (t.size() != 8 || t[2] != "OK" || t[3] != "ASK") {
    ADD_FAILURE() << "not an OK ASK answer";
    return {};
  }
  return {t[4], t[5], t[7]};
}

std::string give_help_text(const std::string& id, const std::string& pwd) {
  // The join text is the GIVE_HELP prefix followed by "ID-password".
  return std::string(protocol::GIVE_HELP) + id + "-" + pwd;
}

// A session with both sides admitted and forwarding on.
struct Paired {
  Paired(int port, int give_receive_buffer = 0)
      : ask(std::make_unique<Client>(port)), give(std::make_unique<Client>(port, give_receive_buffer)) {
    issued = ask_help(*ask);
    give->text(give_help_text(issued.id, issued.pwd));
    // The OK GIVE answer has 6 tokens, with the give channel last. The guard keeps a wrong answer
    // from throwing before EXPECT_EQ reports it.
    auto t = tokens_of(give->read_text());
    EXPECT_EQ(t.size(), 6u);
    give_channel = t.size() > 5 ? t[5] : "";
    give->text(std::string(protocol::CONNECTED) + " " + give_channel);
    EXPECT_EQ(ask->read_text(), protocol::CONNECTED);
    EXPECT_EQ(ask->read_text(), protocol::OK_FORWARDING);
  }
  std::unique_ptr<Client> ask, give;
  Issued issued;
  std::string give_channel;
};

std::string random_bytes(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void expect_binary(Client& c, const std::string& expected) {
  auto r = c.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.binary);
  // Size and content are checked apart, so a mismatch does not print a payload of hundreds of
  // kilobytes.
  EXPECT_EQ(r.data.size(), expected.size());
  EXPECT_TRUE(r.data == expected) << "payload differs";
}

// The relay says goodbye with "SERVICE - CLOSE" and then ends the connection.
void expect_closed_with_close(Client& c) {
  EXPECT_EQ(c.read_text(), protocol::CLOSE);
  // After CLOSE the next read must fail without timing out, which proves the relay ends the
  // connection rather than just going quiet.
  auto after = c.read();
  EXPECT_FALSE(after.ok) << "more after CLOSE: " << after.data.substr(0, 40);
  EXPECT_NE(after.error, "timed out");
}

// A refusal: the one answer, then the relay closes the connection.
void expect_closed_with_close_text(Client& c, std::string_view answer) {
  EXPECT_EQ(c.read_text(), answer);
  auto after = c.read();
  EXPECT_FALSE(after.ok) << "more after the answer: " << after.data.substr(0, 40);
  EXPECT_NE(after.error, "timed out");
}

// Ends as soon as the relay closes the connection, whatever it sent before.
void expect_connection_ends(Client& c) {
  // Up to ten messages may come before the end. Ten reads that all succeed count as a connection
  // that stayed open.
  for (int i = 0; i < 10; ++i) {
    auto r = c.read();
    if (!r.ok) {
      EXPECT_NE(r.error, "timed out");
      return;
    }
  }
  ADD_FAILURE() << "connection still open";
}

TEST(RelayForwarding, AskJoinConnectAndDataBothWays) {
  RelayProcess relay;
  Client ask(relay.port);
  Client give(relay.port);
  Issued s = ask_help(ask);
  // The ID is nine digits and the password is at least 8 characters from SECRET_ALPHABET.
  EXPECT_EQ(s.id.size(), 9u);
  EXPECT_EQ(s.id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GE(s.pwd.size(), 8u);
  EXPECT_EQ(s.pwd.find_first_not_of(SECRET_ALPHABET), std::string::npos);

  give.text(give_help_text(s.id, s.pwd));
  auto t = tokens_of(give.read_text());
  ASSERT_EQ(t.size(), 6u);
  ASSERT_EQ(t[3], "GIVE");
  const std::string give_channel = t[5];
  EXPECT_NE(give_channel, s.channel);

  // Before the helper announces its viewer nothing reaches it.
  ask.binary(s.channel + "early");
  // A dropped message gets no answer, so the only evidence is the relay's log line.
  ASSERT_TRUE(relay.process->wait_for_output("dropped a binary message before forwarding began", 10s));
  give.text(std::string(protocol::CONNECTED) + " " + give_channel);
  EXPECT_EQ(ask.read_text(), protocol::CONNECTED);
  EXPECT_EQ(ask.read_text(), protocol::OK_FORWARDING);

  // The 200,000-byte message is much larger than one read piece, so it tests how do_read gathers a
  // message in parts.
  const std::vector<std::string> up = {random_bytes(1, 1), random_bytes(2048, 2), "BZh9" + random_bytes(200'000, 3),
                                       random_bytes(2048, 4)};
  for (const auto& m : up) ask.binary(s.channel + m);
  for (const auto& m : up) expect_binary(give, m);

  const std::vector<std::string> down = {random_bytes(700, 5), random_bytes(2048, 6)};
  for (const auto& m : down) give.binary(give_channel + m);
  for (const auto& m : down) expect_binary(ask, m);
}

class RelayClose : public ::testing::TestWithParam<bool> {};

TEST_P(RelayClose, EitherSideLeavingReachesTheOther) {
  const bool ask_leaves = GetParam();
  RelayProcess relay;
  Paired p(relay.port);
  Client& leaving = ask_leaves ? *p.ask : *p.give;
  Client& staying = ask_leaves ? *p.give : *p.ask;
  // A normal close from one side must reach the other as CLOSE followed by the end of the
  // connection.
  leaving.ws().close(websocket::close_code::normal);
  expect_closed_with_close(staying);

  // The session is over: its ID no longer admits anybody.
  Client late(relay.port);
  late.text(give_help_text(p.issued.id, p.issued.pwd));
  EXPECT_EQ(late.read_text(), protocol::SESSION_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Sides, RelayClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AskLeaves"s : "GiveLeaves"s; });

TEST(RelayForwarding, AbruptDisconnectAlsoEndsTheSession) {
  RelayProcess relay;
  Paired p(relay.port);
  // Closing the socket without a WebSocket close must end the session just like a normal close.
  beast::get_lowest_layer(p.give->ws()).socket().close();
  expect_closed_with_close(*p.ask);
}

// Refusals and the messages the relay ignores; each case runs against a fresh relay.
struct RefusalCase {
  std::string name;
  std::vector<std::string> relay_args;
  std::function<void(RelayProcess&)> run;
};

// gtest prints the case name instead of the bytes of the struct and its std::function.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RelayRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RelayRefusal, Case) {
  RelayProcess relay(GetParam().relay_args);
  GetParam().run(relay);
}

const RefusalCase refusal_cases[] = {
    {"UnknownId", {}, [](RelayProcess& r) {
       Client ask(r.port);
       Issued s = ask_help(ask);
       Client give(r.port);
       // Uses an ID that differs from the one issued, so it cannot match by chance.
       give.text(give_help_text(s.id == "123456789" ? "987654321" : "123456789", s.pwd));
       expect_closed_with_close_text(give, protocol::SESSION_NOT_FOUND);
     }},
    {"WrongPassword", {}, [](RelayProcess& r) {
       Client ask(r.port);
       Issued s = ask_help(ask);
       Client give(r.port);
       give.text(give_help_text(s.id, s.pwd + "x"));
       expect_closed_with_close_text(give, protocol::SESSION_NOT_FOUND);
     }},
    {"MalformedJoin", {}, [](RelayProcess& r) {
       Client give(r.port);
       // The space inside the ID makes the request malformed. The answer must not differ from the
       // one for an unknown ID.
       give.text(std::string(protocol::GIVE_HELP) + "12 34-secret");
       expect_closed_with_close_text(give, protocol::SESSION_NOT_FOUND);
     }},
    {"ThirdPartyOnAPairedSession", {}, [](RelayProcess& r) {
       Paired p(r.port);
       Client third(r.port);
       third.text(give_help_text(p.issued.id, p.issued.pwd));
       expect_closed_with_close_text(third, protocol::FULL);
       // The pair is untouched.
       p.ask->binary(p.issued.channel + "still here");
       expect_binary(*p.give, "still here");
     }},
    {"LockAfterWrongPasswords", {"--max-wrong-passwords", "3"}, [](RelayProcess& r) {
       Client ask(r.port);
       Issued s = ask_help(ask);
       // With a limit of 3 wrong passwords, the session is locked after the third, and even the
       // right password then gets SESSION_EXPIRED.
       for (int i = 0; i < 3; ++i) {
         Client give(r.port);
         give.text(give_help_text(s.id, "wrong" + std::to_string(i)));
         expect_closed_with_close_text(give, protocol::SESSION_NOT_FOUND);
       }
       Client right(r.port);
       right.text(give_help_text(s.id, s.pwd));
       expect_closed_with_close_text(right, protocol::SESSION_EXPIRED);
     }},
    {"PerAddressFailureLimit", {"--max-failures-per-minute", "2"}, [](RelayProcess& r) {
       Client ask(r.port);
       Issued s = ask_help(ask);
       for (const char* id : {"111111111", "222222222"}) {
         Client give(r.port);
         // Keeps the guessed ID from matching the issued one.
         give.text(give_help_text(id == s.id ? "333333333" : id, "x"));
         expect_closed_with_close_text(give, protocol::SESSION_NOT_FOUND);
       }
       Client right(r.port);
       right.text(give_help_text(s.id, s.pwd));
       expect_closed_with_close_text(right, protocol::SESSION_NOT_FOUND);
     }},
    {"SessionLimit", {"--max-sessions", "1"}, [](RelayProcess& r) {
       Client first(r.port);
       ask_help(first);
       Client second(r.port);
       second.text(protocol::ASK_HELP);
       expect_closed_with_close_text(second, protocol::FULL);
     }},
    {"OversizedMessage", {"--max-message-size", "4096"}, [](RelayProcess& r) {
       Paired p(r.port);
       // The channel token plus 4000 bytes stays under the 4096-byte limit. The next message, at
       // 5000 bytes, goes over it.
       p.ask->binary(p.issued.channel + std::string(4000, 'a'));  // within the limit
       expect_binary(*p.give, std::string(4000, 'a'));
       p.ask->binary(p.issued.channel + std::string(5000, 'b'));
       expect_closed_with_close(*p.give);
       // The sender is cut without a goodbye, so only the end of the connection is checked, not a
       // CLOSE.
       expect_connection_ends(*p.ask);
     }},
    {"DataWithoutTheSendersChannel", {}, [](RelayProcess& r) {
       Paired p(r.port);
       // Three bad messages, namely no token, the other side's token and a cut-off token, are
       // dropped. Only the correctly prefixed one arrives.
       p.give->binary("no token at all");
       p.give->binary(p.issued.channel + "the ask side's token");
       p.give->binary(p.give_channel.substr(0, 5));
       p.give->binary(p.give_channel + "good");
       expect_binary(*p.ask, "good");
       EXPECT_TRUE(r.process->wait_for_output("dropped a binary message without the sender's channel token", 10s));
     }},
    {"TextThatIsNotAServiceMessage", {}, [](RelayProcess& r) {
       Paired p(r.port);
       p.ask->text("hello-secret-words");
       p.ask->text("SERVICE - WHATEVER");
       p.give->text(protocol::ASK_HELP);  // not a thing a helper asks
       p.ask->binary(p.issued.channel + "up");
       expect_binary(*p.give, "up");
       p.give->binary(p.give_channel + "down");
       expect_binary(*p.ask, "down");
       // "hello-secret-words" is 18 bytes. Only its size may reach the log, never the text itself.
       EXPECT_TRUE(r.process->wait_for_output("ignored a text message of 18 bytes", 10s));
       EXPECT_EQ(r.process->output().find("hello-secret-words"), std::string::npos);
     }},
    {"ConnectedWithAWrongChannel", {}, [](RelayProcess& r) {
       Client ask(r.port);
       Issued s = ask_help(ask);
       Client give(r.port);
       give.text(give_help_text(s.id, s.pwd));
       auto t = tokens_of(give.read_text());
       ASSERT_EQ(t.size(), 6u);
       // The ask side's token is refused, so the binary that follows is dropped as too early.
       // Forwarding starts only with the right token, and a repeat changes nothing.
       give.text(std::string(protocol::CONNECTED) + " " + s.channel);  // the ask side's token
       give.binary(t[5] + "too early");
       give.text(std::string(protocol::CONNECTED) + " " + t[5]);
       give.text(std::string(protocol::CONNECTED) + " " + t[5]);  // a repeat changes nothing
       give.binary(t[5] + "first data");
       EXPECT_EQ(ask.read_text(), protocol::CONNECTED);
       EXPECT_EQ(ask.read_text(), protocol::OK_FORWARDING);
       expect_binary(ask, "first data");
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, RelayRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return info.param.name; });

TEST(RelayLimits, SlowConsumerIsCutOffAndMemoryStaysBounded) {
  // Reads one kB figure from /proc/PID/status. A field that is not found gives -1.
  auto rss_kb = [](int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
    return -1L;
  };
  // A small quarantine keeps freed buffers of the sanitizer build out of the figure.
  RelayProcess relay({"--max-queue", "1048576"}, {"ASAN_OPTIONS=quarantine_size_mb=4:detect_leaks=0"});
  // A 4 KiB receive buffer on a helper that never reads fills quickly, so the relay's queue for it
  // grows until it passes the 1 MiB max-queue.
  Paired p(relay.port, /*give_receive_buffer=*/4096);  // the helper never reads again
  const long baseline_kb = rss_kb(relay.process->pid(), "VmRSS:");

  const std::string chunk = p.issued.channel + random_bytes(64 * 1024, 7);
  const std::size_t give_up_after = 512u * 1024 * 1024;  // far beyond any buffering
  std::size_t sent = 0;
  bool closed = false;
  // Sends 64 KiB chunks until the relay says something to the ask side. That should be CLOSE, sent
  // once the give side is cut and its session ends.
  while (sent < give_up_after && !closed) {
    if (p.ask->bytes_waiting() > 0) {
      auto r = p.ask->read();
      closed = !r.ok || r.data == protocol::CLOSE;
      break;
    }
    p.ask->binary(chunk);
    sent += chunk.size();
  }
  EXPECT_TRUE(closed) << "no CLOSE after " << sent << " bytes";
  // The cut must come well before 64 MiB is sent. Peak resident memory must not grow by more than
  // 64 MiB over the baseline.
  EXPECT_LT(sent, 64u * 1024 * 1024);
  EXPECT_TRUE(relay.process->wait_for_output("does not keep up", 10s));
  const long peak_kb = rss_kb(relay.process->pid(), "VmHWM:");
  EXPECT_LT(peak_kb - baseline_kb, 64 * 1024) << "relay peak " << peak_kb << " kB, baseline " << baseline_kb;
}

std::pair<int, std::string> http_get(int port, const std::string& target) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // HTTP/1.1 GET with only a Host header. The relay sends one response and then shuts down its
  // side.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {res.result_int(), res.body()};
}

TEST(RelayHttp, VersionFileHealthAndNotFound) {
  RelayProcess relay({"--latest-version", "0.2"});
  EXPECT_EQ(http_get(relay.port, "/version.txt"), std::make_pair(200, "0.2\n"s));
  EXPECT_EQ(http_get(relay.port, "/healthz"), std::make_pair(200, "ok"s));
  // The query is stripped, but the path must match exactly, so a longer path is not found.
  EXPECT_EQ(http_get(relay.port, "/version.txt.bak").first, 404);
  EXPECT_EQ(http_get(relay.port, "/").first, 404);
  RelayProcess plain;
  // A relay started without --latest-version answers with 0.1.
  EXPECT_EQ(http_get(plain.port, "/version.txt").second, "0.1\n");
}

TEST(RelayShutdown, SigtermClosesEverySessionAndExitsZero) {
  RelayProcess relay;
  Paired p(relay.port);
  Client lone(relay.port);
  ask_help(lone);
  // Every connection, paired or still waiting, must get CLOSE, and the process must exit with code
  // 0.
  relay.process->signal(SIGTERM);
  expect_closed_with_close(*p.ask);
  expect_closed_with_close(*p.give);
  expect_closed_with_close(lone);
  EXPECT_EQ(relay.process->wait(15s), std::optional<int>(0));
}

// wss with a certificate authority made here, trusted by the client alone.
class RelayTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir.path();
    const std::string conf = dir.write("san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=kv-test-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile '" + conf + "'";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl failed";
    relay = std::make_unique<RelayProcess>(
        std::vector<std::string>{"--tls-cert", d + "/server.pem", "--tls-key", d + "/server.key"});
  }

  // A wss client trusting only the test authority and expecting the given host name.
  class TlsClient : public BasicClient<beast::ssl_stream<beast::tcp_stream>> {
   public:
    TlsClient(ssl::context& ctx, int port, const std::string& expected_host)
        : BasicClient<beast::ssl_stream<beast::tcp_stream>>(ctx) {
      beast::get_lowest_layer(ws_).connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      // SNI is set to the expected name. The verify callback then checks that the certificate
      // matches this name.
      SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), expected_host.c_str());
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(expected_host));
      ws_.next_layer().handshake(ssl::stream_base::client);
      ws_.handshake(expected_host + ":" + std::to_string(port), "/");
    }
  };

  ssl::context client_context() {
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(dir.path() + "/ca.pem");
    return ctx;
  }

  kvtest::TempDir dir;
  std::unique_ptr<RelayProcess> relay;
};

TEST_F(RelayTls, VerifiedClientGetsASession) {
  auto ctx = client_context();
  TlsClient ask(ctx, relay->port, "localhost");
  ask.text(protocol::ASK_HELP);
  auto r = ask.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(tokens_of(r.data).size(), 8u);
  EXPECT_TRUE(r.data.starts_with(protocol::OK_ASK));
}

TEST_F(RelayTls, ClientRejectsACertificateForAnotherHost) {
  auto ctx = client_context();
  EXPECT_THROW(TlsClient(ctx, relay->port, "other.example"), boost::system::system_error);
  // The relay is not disturbed by the failed handshake.
  TlsClient ok(ctx, relay->port, "localhost");
  ok.text(protocol::ASK_HELP);
  EXPECT_TRUE(ok.read().ok);
}

TEST(RelayForeignClient, PythonWebsocketsClientRunsASession) {
  RelayProcess relay;
  // An independent client written in Python must complete a session. It reports success with its
  // exit code and a line of output.
  kvtest::Process python({"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/src/relay/relay_foreign_client.py",
                          std::to_string(relay.port)});
  EXPECT_EQ(python.wait(60s), std::optional<int>(0)) << python.output();
  EXPECT_NE(python.output().find("foreign client passed"), std::string::npos) << python.output();
}

}  // namespace
}  // namespace kv::relay
