/*
 * Runs a WebSocket client for a relay, plain or over TLS and optionally through an HTTP CONNECT
 * proxy, on an io_context that the thread inside run() drives. parse_ws_url splits the relay URL.
 * Impl then goes through resolve, connect, the optional proxy CONNECT, the optional TLS handshake
 * and the WebSocket handshake, and each handler either starts the next step or calls finish with a
 * message. Once open, a read is kept pending, and outgoing messages pass through a queue that is
 * written one message at a time. Other threads reach the connection only through send_text,
 * send_binary and close, which share state, close_requested and a byte count under queue_mutex,
 * and which post their work to the strand.
 */
#include "tunnel/ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>

namespace kv::tunnel {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Connecting, the proxy exchange and the TLS handshake together must not take longer.
constexpr auto connect_timeout = std::chrono::seconds(15);
// The WebSocket opening and closing handshakes.
constexpr auto handshake_timeout = std::chrono::seconds(10);
// With no traffic for half of this, a ping goes out; with no answer at all, the
// connection counts as lost. Short enough for proxies that drop idle tunnels.
constexpr auto idle_timeout = std::chrono::seconds(30);
// Messages from the relay are service texts and compressed chunks of 2048 bytes.
constexpr std::size_t read_message_max = 1 << 20;
// Bytes queued for sending before a sender has to wait.
constexpr std::size_t send_queue_max = 8 << 20;

// Lowercases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when host parses as an IPv4 or IPv6 address, for example "::1" without brackets, which is
// the form parse_ws_url stores; "localhost" gives false.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::optional<WsUrl> parse_ws_url(std::string_view url, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<WsUrl> {
    if (why) *why = fmt::format("Invalid relay URL \"{}\": {}", url, reason);
    return std::nullopt;
  };
  WsUrl out;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("it has no scheme (ws:// or wss://)");
  // Only the scheme is compared case-insensitively; the host is kept as written.
  std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "ws") {
    out.tls = false;
  } else if (scheme == "wss") {
    out.tls = true;
  } else {
    return fail(fmt::format("the scheme \"{}\" is not ws or wss", scheme));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first slash or question mark; everything from there on, query
  // included, becomes the target.
  auto path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  std::string target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (target.front() == '?') target.insert(target.begin(), '/');
  if (authority.find('@') != std::string_view::npos) return fail("user names in the URL are not supported");
  std::string_view host_part = authority;
  std::string_view port_part;
  // Bracketed IPv6 hosts are handled first, because their colons would otherwise be taken as the
  // port separator.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address lacks its closing bracket");
    host_part = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("unexpected text after the IPv6 address");
      port_part = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_part = authority.substr(0, colon);
    port_part = authority.substr(colon + 1);
  }
  if (host_part.empty()) return fail("it has no host");
  out.host = std::string(host_part);
  if (port_part.empty()) {
    out.port = out.tls ? "443" : "80";
    out.default_port = true;
  } else {
    int port = 0;
    for (char c : port_part) {
      // The check comes before the multiply, so int cannot overflow on long digit strings:
      // "999999" reaches 99999 and fails at its sixth digit. "65536" gets through the loop and
      // fails at the range check below.
      if (c < '0' || c > '9' || port > 65535) return fail("the port is not a number from 1 to 65535");
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return fail("the port is not a number from 1 to 65535");
    out.port = std::to_string(port);
    out.default_port = out.port == (out.tls ? "443" : "80");
  }
  out.target = std::move(target);
  return out;
}

// Holds all connection state. Every handler captures shared_from_this, so the Impl stays alive
// while any operation or posted task refers to it.
struct WsClient::Impl : std::enable_shared_from_this<Impl> {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  // idle until start runs, connecting through the resolve and handshake steps, open for traffic,
  // closing once a close has begun, and closed after finish.
  enum class State { idle, connecting, open, closing, closed };

  struct Outgoing {
    std::string data;
    bool text;
  };

  std::string url_text;
  WsCallbacks callbacks;
  // The concurrency hint of 1 matches the single thread that calls run().
  net::io_context ioc{1};
  net::strand<net::io_context::executor_type> strand{net::make_strand(ioc)};

  // Touched only on the strand (that is, on the thread in run()).
  WsUrl url;
  std::optional<ProxyEndpoint> proxy;
  std::unique_ptr<ssl::context> tls_context;
  // start creates exactly one of plain and secure, chosen by url.tls; tcp_layer and with_ws use
  // whichever one exists, so neither may be called before start has built it.
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  tcp::resolver resolver{strand};
  beast::flat_buffer read_buffer;
  std::deque<Outgoing> queue;
  // Keeps at most one async_write outstanding on the stream; close_after_write holds a close back
  // until that write completes.
  bool write_in_flight = false;
  bool close_after_write = false;
  bool finished = false;
  // Kept as a member so the parser outlives the asynchronous header read that fills it.
  std::unique_ptr<http::response_parser<http::empty_body>> proxy_answer;

  // Read from any thread.
  std::atomic<State> state{State::idle};
  // Set by close() or the destructor from any thread and checked at several steps on the strand.
  std::atomic<bool> close_requested{false};
  std::mutex queue_mutex;
  std::condition_variable queue_room;
  // Bytes that send has accepted but that are not yet written or dropped. It is guarded by
  // queue_mutex and waited on through queue_room.
  std::size_t queued_bytes = 0;

  Impl(std::string u, WsCallbacks cb) : url_text(std::move(u)), callbacks(std::move(cb)) {}

  beast::tcp_stream& tcp_layer() {
    return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
  }
  template <class F>
  void with_ws(F&& f) {
    if (secure)
      f(*secure);
    else
      f(*plain);
  }

  std::string where() const { return fmt::format("{}:{}", url.host, url.port); }
  std::string proxy_where() const { return fmt::format("{}:{}", proxy->host, proxy->port); }

  void start() {
    std::string why;
    auto parsed = parse_ws_url(url_text, &why);
    if (!parsed) return finish(why);
    url = *parsed;
    if (url.tls) {
      tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
      boost::system::error_code ec;
      tls_context->set_default_verify_paths(ec);
      tls_context->set_verify_mode(ssl::verify_peer);
      secure = std::make_unique<TlsWs>(strand, *tls_context);
    } else {
      plain = std::make_unique<PlainWs>(strand);
    }
    state = State::connecting;
    // close() may have come after run() posted start; finish then closes the new socket without
    // any I/O having started.
    if (close_requested) return finish({});
    // With a proxy the socket goes to the proxy's host and port, and the relay address appears
    // only in the CONNECT request.
    const std::string& host = proxy ? proxy->host : url.host;
    std::string port = proxy ? std::to_string(proxy->port) : url.port;
    // The deadline is on the tcp_stream, so it covers connect, the proxy exchange and the TLS
    // handshake together; websocket_handshake clears it.
    tcp_layer().expires_after(connect_timeout);
    resolver.async_resolve(host, port, [self = shared_from_this()](auto ec, tcp::resolver::results_type results) {
      self->on_resolve(ec, std::move(results));
    });
  }

  void on_resolve(boost::system::error_code ec, tcp::resolver::results_type results) {
    if (ec) {
      if (proxy) return finish(fmt::format("Cannot resolve the proxy host {}: {}", proxy->host, ec.message()));
      return finish(fmt::format("Cannot resolve the relay host {}: {}", url.host, ec.message()));
    }
    // Tries each resolved endpoint in turn; the endpoint that was reached is not needed.
    tcp_layer().async_connect(results, [self = shared_from_this()](auto ec2, auto) { self->on_connect(ec2); });
  }

  void on_connect(boost::system::error_code ec) {
    if (ec) {
      if (proxy) return finish(fmt::format("Cannot connect to the proxy {}: {}", proxy_where(), ec.message()));
      return finish(fmt::format("Cannot connect to the relay {}: {}", where(), ec.message()));
    }
    if (proxy) return send_connect_request();
    after_tunnel();
  }

  void send_connect_request() {
    // Request target "host:port" with HTTP/1.1 (version 11). The request is shared and captured so
    // it lives until the write completes.
    auto request = std::make_shared<http::request<http::empty_body>>(http::verb::connect, where(), 11);
    request->set(http::field::host, where());
    http::async_write(tcp_layer(), *request, [self = shared_from_this(), request](auto ec, std::size_t) {
      if (ec) return self->finish(fmt::format("Proxy {} failed: {}", self->proxy_where(), ec.message()));
      self->read_connect_answer();
    });
  }

  void read_connect_answer() {
    proxy_answer = std::make_unique<http::response_parser<http::empty_body>>();
    // The answer to CONNECT has no body whatever its headers say.
    proxy_answer->skip(true);
    // Reads only up to the end of the header; any bytes past it stay in read_buffer.
    http::async_read_header(tcp_layer(), read_buffer, *proxy_answer, [self = shared_from_this()](auto ec, std::size_t) {
      self->on_connect_answer(ec);
    });
  }

  void on_connect_answer(boost::system::error_code ec) {
    if (ec) return finish(fmt::format("Proxy {} failed: {}", proxy_where(), ec.message()));
    const auto& answer = proxy_answer->get();
    int version = static_cast<int>(answer.version());
    // Only a 200 under HTTP/1.0 or 1.1 opens the tunnel. A 407 from the proxy, for example, ends
    // with "HTTP/1.1 407" and the proxy's reason text, because version 11 splits into 1 and 1 by
    // /10 and %10.
    if (answer.result_int() != 200 || (version != 10 && version != 11)) {
      return finish(fmt::format("Proxy {} refused the tunnel to {}: HTTP/{}.{} {} {}", proxy_where(), where(),
                                version / 10, version % 10, answer.result_int(), std::string(answer.reason())));
    }
    // Bytes already buffered past the answer would belong to the tunnel, but the handshakes that
    // follow read from the socket and not from read_buffer, so such bytes end the connection.
    if (read_buffer.size() != 0) {
      return finish(fmt::format("Proxy {} failed: unexpected data after its answer", proxy_where()));
    }
    after_tunnel();
  }

  void after_tunnel() {
    if (!secure) return websocket_handshake();
    SSL* handle = secure->next_layer().native_handle();
    // SNI carries names only, never addresses.
    if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(handle, url.host.c_str());
    // A name is matched against the certificate's names with partial wildcards such as
    // f*.example.com refused, and an address is matched against its IP entries instead.
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(url.host))
      X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
    secure->next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](auto ec) {
      if (ec) return self->finish(self->tls_failure(ec));
      self->websocket_handshake();
    });
  }

  // When certificate verification is what failed, OpenSSL's reason is appended to the error, for
  // example an expired or untrusted certificate.
  std::string tls_failure(boost::system::error_code ec) {
    long verify = SSL_get_verify_result(secure->next_layer().native_handle());
    std::string detail = ec.message();
    if (verify != X509_V_OK) detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    return fmt::format("TLS handshake with the relay {} failed: {}", where(), detail);
  }

  void websocket_handshake() {
    // Hands timing from the connect deadline over to the WebSocket timeouts set below; otherwise
    // the connect deadline would keep running into the handshake and the open session.
    tcp_layer().expires_never();
    // An IPv6 host gets its brackets back and a non-default port is appended: host ::1 with port
    // 8443 gives "[::1]:8443".
    std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!url.default_port) host_header += ":" + url.port;
    with_ws([&](auto& ws) {
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = handshake_timeout;
      timeouts.idle_timeout = idle_timeout;
      timeouts.keep_alive_pings = true;
      ws.set_option(timeouts);
      // The relay gets the bare handshake: no User-Agent or other added fields.
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.erase(http::field::user_agent);
      }));
      // A longer message makes the read fail, which ends the connection through on_read.
      ws.read_message_max(read_message_max);
      ws.async_handshake(host_header, url.target, [self = shared_from_this()](auto ec) { self->on_handshake(ec); });
    });
  }

  void on_handshake(boost::system::error_code ec) {
    if (ec) return finish(fmt::format("WebSocket handshake with the relay {} failed: {}", where(), ec.message()));
    state = State::open;
    if (close_requested) {
      // Closed while the handshake ran: end politely, the read below sees the close.
      start_close();
      return read_next();
    }
    // on_open may call send or close; both only post to the strand, so their work runs after this
    // handler.
    if (callbacks.on_open) callbacks.on_open();
    if (state == State::open) read_next();
  }

  void read_next() {
    with_ws([&](auto& ws) {
      ws.async_read(read_buffer, [self = shared_from_this()](auto ec, std::size_t) { self->on_read(ec); });
    });
  }

  // A close completed by either side ends the read with websocket::error::closed and is reported
  // without an error; any other failure, such as a time-out, a reset or an oversized message,
  // becomes the error text.
  void on_read(boost::system::error_code ec) {
    if (ec) {
      if (ec == websocket::error::closed) return finish({});
      return finish(fmt::format("Connection to the relay {} lost: {}", where(), ec.message()));
    }
    // Copies out the payload and empties the buffer before the callback, so the next read starts
    // clean; text and binary messages are delivered alike.
    std::string payload = beast::buffers_to_string(read_buffer.data());
    read_buffer.consume(read_buffer.size());
    if (callbacks.on_message) callbacks.on_message(std::move(payload));
    // The pending read is how closes and errors are noticed, so a new one starts until finish.
    if (!finished) read_next();
  }

  // Runs on the strand for each posted send. If the connection ended or began closing after send
  // counted the bytes, the message is dropped and its bytes are returned.
  void enqueue(Outgoing message) {
    if (finished || state != State::open) return release(message.data.size());
    queue.push_back(std::move(message));
    if (!write_in_flight) write_next();
  }

  // The message stays at the front of the queue until on_write, so its buffer is valid for the
  // whole write; its frame type is set just before.
  void write_next() {
    if (queue.empty() || finished) return;
    if (close_after_write) return start_close();
    write_in_flight = true;
    with_ws([&](auto& ws) {
      ws.text(queue.front().text);
      ws.async_write(net::buffer(queue.front().data), [self = shared_from_this()](auto ec, std::size_t) {
        self->on_write(ec);
      });
    });
  }

  // Pops and releases the front message whether or not the write succeeded, then reports an error,
  // starts a deferred close or writes the next message.
  void on_write(boost::system::error_code ec) {
    write_in_flight = false;
    if (!queue.empty()) {
      release(queue.front().data.size());
      queue.pop_front();
    }
    if (finished) return;
    if (ec) return finish(fmt::format("Connection to the relay {} lost: {}", where(), ec.message()));
    if (close_after_write) return start_close();
    write_next();
  }

  // Called for each message leaving the queue; notify_all wakes every waiting sender so each one
  // checks the limit again.
  void release(std::size_t bytes) {
    {
      std::lock_guard lock(queue_mutex);
      queued_bytes -= bytes;
    }
    queue_room.notify_all();
  }

  void do_close() {
    if (finished) return;
    switch (state.load()) {
      case State::idle:
        // run() will see close_requested and end at once.
        return;
      case State::connecting: {
        // Abandon whatever step is under way; its handler then ends without an error.
        resolver.cancel();
        boost::system::error_code ignored;
        tcp_layer().socket().close(ignored);
        return;
      }
      case State::open:
        // Messages queued behind an in-flight write are not sent; the close waits only for the
        // write already under way.
        state = State::closing;
        if (write_in_flight)
          close_after_write = true;
        else
          start_close();
        return;
      case State::closing:
      case State::closed:
        return;
    }
  }

  void start_close() {
    state = State::closing;
    // Cleared so that on_write does not start a second close after this one.
    close_after_write = false;
    with_ws([&](auto& ws) {
      ws.async_close(websocket::close_code::normal, [self = shared_from_this()](auto) {
        // The pending read ends with "closed" once the relay answers the close; if it
        // does not answer, the handshake time-out ends the read instead.
      });
    });
  }

  // Ends the connection once: a non-empty error goes to on_error unless we were
  // closing anyway, then on_close.
  void finish(std::string error) {
    if (finished) return;
    finished = true;
    state = State::closed;
    {
      std::lock_guard lock(queue_mutex);
      // Zeroing the count and waking all waiters lets blocked senders return; they then see that
      // the state is closed.
      queued_bytes = 0;
    }
    queue_room.notify_all();
    queue.clear();
    resolver.cancel();
    // The streams exist only once start has parsed the URL; before that there is no socket.
    if (plain || secure) {
      boost::system::error_code ignored;
      tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      tcp_layer().socket().close(ignored);
    }
    // Errors that arrive during a requested close are not reported, for example a time-out while
    // waiting for the relay to answer the close.
    if (!error.empty() && !close_requested && callbacks.on_error) callbacks.on_error(std::move(error));
    if (callbacks.on_close) callbacks.on_close();
    // The stream's own timers (pings, handshake time-outs) would otherwise hold run()
    // until they expire.
    ioc.stop();
  }

  // Runs on the caller's thread. Returns nullopt once the message is queued, or a message if the
  // connection is not open. It blocks while 8 MiB or more are queued, until writes drain it, the
  // connection leaves open or close is requested.
  std::optional<std::string> send(std::string data, bool text) {
    State s = state.load();
    if (s != State::open) {
      return s == State::idle || s == State::connecting ? std::string("The relay connection is not open yet")
                                                       : std::string("The relay connection is closed");
    }
    {
      std::unique_lock lock(queue_mutex);
      queue_room.wait(lock, [&] { return queued_bytes < send_queue_max || state.load() != State::open || close_requested.load();
      });
      if (state.load() != State::open || close_requested.load()) return std::string("The relay connection is closed");
      // A single message is accepted whenever the count is below the limit, so the count can
      // exceed it: 7 MiB queued plus a 4 MiB message gives 11 MiB.
      queued_bytes += data.size();
    }
    net::post(strand, [self = shared_from_this(), message = Outgoing{std::move(data), text}]() mutable {
      self->enqueue(std::move(message));
    });
    return std::nullopt;
  }
};

// Nothing connects until run() is called.
WsClient::WsClient(std::string url, WsCallbacks callbacks)
    : impl_(std::make_shared<Impl>(std::move(url), std::move(callbacks))) {}

WsClient::~WsClient() {
  // run() has returned or never ran (the owner joins its thread first). Handlers posted
  // since then hold the Impl; running them here releases it.
  impl_->close_requested = true;
  // Destroying the streams cancels their timers, so every pending handler completes.
  impl_->plain.reset();
  impl_->secure.reset();
  impl_->resolver.cancel();
  // restart clears the stopped flag that finish set, so poll runs the handlers that are ready, and
  // each one drops its reference to the Impl.
  impl_->ioc.restart();
  impl_->ioc.poll();
}

// Blocks the calling thread for the connection's whole life, and every callback runs on this
// thread. The proxy is stored before start is posted, so start sees it.
void WsClient::run(std::optional<ProxyEndpoint> proxy) {
  auto impl = impl_;
  impl->proxy = std::move(proxy);
  net::post(impl->strand, [impl] { impl->start(); });
  // Returns when finish stops the io_context or when no work is left.
  impl->ioc.run();
  // Everything has completed; make sure the callbacks have been called whatever happened.
  impl->finish({});
  // Drop handlers (and the references they hold) that were posted after the end.
  impl->ioc.restart();
  impl->ioc.poll();
}

// Sends a text frame; send_binary below sends a binary frame, with the same blocking and return
// rules.
std::optional<std::string> WsClient::send_text(std::string text) {
  return impl_->send(std::move(text), true);
}

std::optional<std::string> WsClient::send_binary(std::string bytes) {
  return impl_->send(std::move(bytes), false);
}

// May be called from any thread and more than once, but only the first call has an effect. It
// wakes blocked senders, which then return the closed message, and leaves the rest to do_close on
// the strand.
void WsClient::close() {
  if (impl_->close_requested.exchange(true)) return;
  {
    // Taking the lock orders the flag before a sender's wait, so no wake-up is lost.
    std::lock_guard lock(impl_->queue_mutex);
  }
  impl_->queue_room.notify_all();
  net::post(impl_->strand, [impl = impl_] { impl->do_close(); });
}

}  // namespace kv::tunnel
