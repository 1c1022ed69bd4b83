/*
 * Runs the relay: it accepts TCP connections, with TLS when a certificate is configured, answers
 * two plain HTTP paths, and turns WebSocket upgrades into connections that pair an asking side
 * with a giving side and forward binary messages between them. Impl::on_accept gives each socket
 * its own strand and an HttpConnection, which either answers one request or hands its stream to a
 * WsConnection. A WsConnection handles the service text messages and the binary data, and it
 * reaches the other side of its session only through Peer::deliver and Peer::end_with_close, which
 * post onto that side's strand. Hub is the state every strand shares. Shutdown closes the
 * acceptor, asks each live connection to close, and polls until none are left or the grace period
 * ends.
 */
#include "relay/relay_server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "protocol/relay_messages.h"
#include "relay/peer.h"
#include "relay/relay_answers.h"
#include "relay/relay_log.h"
#include "relay/secrets.h"
#include "relay/session_registry.h"

namespace kv::relay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Sent as the Server header on plain HTTP answers and on the WebSocket upgrade answer.
constexpr const char* SERVER_NAME = "kestrelview-relay";
// How long a closing connection may take to say goodbye before its socket is cut.
constexpr auto CLOSE_GRACE = std::chrono::seconds(5);
// How long shutdown waits for sessions to close before the pool is stopped anyway.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(3);

// An immutable shared string lets one payload sit in several queues, and it stays alive until its
// async_write finishes, because the queue entry holds the pointer.
std::shared_ptr<const std::string> shared_text(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

// What every connection shares: the configuration, the session table and the live
// WebSocket connections (so that shutdown can reach them). Held by shared_ptr from each
// connection, so it outlives whichever of them is destroyed last.
struct Hub {
  // config is declared before registry, so it has already been moved in when registry's
  // initializer reads its limits. Reordering these fields would make registry read a moved-from
  // config.
  explicit Hub(RelayConfig c)
      : config(std::move(c)),
        registry({config.max_sessions, config.max_wrong_passwords, config.max_failures_per_minute}) {}

  const RelayConfig config;
  SessionRegistry registry;
  // Atomic because the signal handler sets it on the acceptor's strand while every connection
  // reads it on its own strand.
  std::atomic<bool> shutting_down{false};
  // The fixed answers are built once and shared by every connection, so a broadcast such as
  // shutdown allocates nothing per peer.
  const std::shared_ptr<const std::string> close_text = shared_text(protocol::CLOSE);
  const std::shared_ptr<const std::string> connected_text = shared_text(protocol::CONNECTED);
  const std::shared_ptr<const std::string> forwarding_text = shared_text(protocol::OK_FORWARDING);

  // The entry is keyed by the raw pointer and holds only a weak_ptr, so the hub never keeps a
  // connection alive. The connection's destructor erases the entry through forget.
  void add(const std::shared_ptr<Peer>& p) {
    std::lock_guard lock(mutex_);
    peers_[p.get()] = p;
  }
  void forget(const Peer* p) {
    std::lock_guard lock(mutex_);
    peers_.erase(p);
  }
  // An entry whose connection is already being destroyed fails lock() and is skipped. Its
  // destructor will erase it.
  std::vector<std::shared_ptr<Peer>> all() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Peer>> out;
    for (auto& [key, weak] : peers_)
      if (auto p = weak.lock()) out.push_back(std::move(p));
    return out;
  }
  // Counts entries even if they can no longer be locked, so shutdown keeps waiting until every
  // destructor has run.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return peers_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const Peer*, std::weak_ptr<Peer>> peers_;
};

std::string describe(const error_code& ec) {
  if (ec == websocket::error::closed) return "closed by the client";
  return ec.message();
}

// One WebSocket client, from the upgrade to the end of its connection. Owns the stream,
// its send queue and its side of a session. Everything runs on the connection's strand;
// other connections reach it only through Peer, which posts onto that strand.
template <class Stream>
class WsConnection final : public Peer, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  // close_timer_ uses the stream's executor, which is the strand the socket got at accept, so the
  // timer handler runs in order with the reads and writes.
  WsConnection(Stream&& stream, std::shared_ptr<Hub> hub, std::string address, std::string host)
      : ws_(std::move(stream)),
        close_timer_(ws_.get_executor()),
        hub_(std::move(hub)),
        address_(std::move(address)),
        host_(std::move(host)) {}

  // Runs when the last pending handler releases its shared_ptr, which means after both the read
  // chain and the write chain have ended.
  ~WsConnection() override { hub_->forget(this); }

  // Called on this connection's strand by HttpConnection::on_request. The connection joins the hub
  // before the upgrade is answered, so a shutdown during the handshake reaches it too.
  // end_with_close then does nothing because accepted_ is false, and on_accept sees shutting_down
  // instead. request_ is a member because async_accept reads it after this call returns.
  void start(http::request<http::string_body> request) {
    request_ = std::move(request);
    const auto& c = hub_->config;
    // The handshake and idle time-outs come from the config. The final true turns on keep-alive
    // pings, so a silent but live client is not counted as idle.
    ws_.set_option(websocket::stream_base::timeout{c.handshake_timeout, c.idle_timeout, true});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, SERVER_NAME); }));
    ws_.read_message_max(0);  // no limit here: do_read enforces max_message_size itself
    hub_->add(this->shared_from_this());
    ws_.async_accept(request_, beast::bind_front_handler(&WsConnection::on_accept, this->shared_from_this()));
  }

  // Callable from any strand. The post moves the work onto this connection's strand, where enqueue
  // applies the queue limit.
  void deliver(std::shared_ptr<const std::string> payload, bool binary) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), payload = std::move(payload), binary]() mutable {
      self->enqueue(std::move(payload), binary);
    });
  }

  void end_with_close() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->send_then_close(self->hub_->close_text); });
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> payload;  // null: the close handshake
    bool binary = false;
  };

  // A failed handshake sets gone_ without calling on_gone, because no session exists yet. After a
  // good handshake, reading starts even when closing, so the client's close reply or an error can
  // reach on_read and end the connection.
  void on_accept(error_code ec) {
    if (ec) {
      RELAY_LOG_INFO("{}: WebSocket handshake failed: {}", address_, ec.message());
      gone_ = true;
      return;
    }
    RELAY_LOG_DEBUG("{}: WebSocket connection open", address_);
    accepted_ = true;
    if (hub_->shutting_down) {
      send_then_close(hub_->close_text);
    }
    do_read();
  }

  // Reads in pieces and counts them, so that an oversized message is caught while it
  // arrives: the offender is cut off at once instead of waiting for it to answer a close
  // handshake, and the other side hears of it without delay.
  void do_read() {
    // The buffer gathers the pieces of one message, and room caps the total at max_message_size +
    // 1, so reaching that size proves the message is too big. Example: with max 4096 and 4000
    // bytes buffered, room is 97; if more than 96 bytes follow, the buffer reaches 4097 and
    // on_read cuts the connection.
    const std::size_t room = hub_->config.max_message_size + 1 - buffer_.size();
    ws_.async_read_some(buffer_, room, beast::bind_front_handler(&WsConnection::on_read, this->shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (ec) {
      // The reason is chosen in this order: a recorded cut reason, then a close started by the
      // relay, then the error itself.
      on_gone(!cut_reason_.empty() ? cut_reason_ : closing_ ? "closed by the relay" : describe(ec));
      return;
    }
    if (buffer_.size() > hub_->config.max_message_size) {
      cut_reason_ = fmt::format("message over {} bytes", hub_->config.max_message_size);
      RELAY_LOG_WARNING("{}: {}; ending its session", address_, cut_reason_);
      cut();
      on_gone(cut_reason_);
      return;
    }
    // Part of a message has arrived, so the next read appends to the same buffer.
    if (!ws_.is_message_done()) return do_read();
    auto data = buffer_.cdata();
    std::string_view message(static_cast<const char*>(data.data()), data.size());
    if (ws_.got_text())
      handle_text(message);
    else
      handle_binary(message);
    // The whole buffer is discarded once the message is handled. The handlers must copy anything
    // they keep, as handle_binary does when it forwards.
    buffer_.consume(buffer_.size());
    do_read();
  }

  void handle_text(std::string_view text) {
    // Only a connection with no role, and not already being closed after a refusal, may open or
    // join a session. A give side accepts only CONNECTED, and an ask side accepts no text at all.
    if (!role_ && !closing_) {
      if (text == protocol::ASK_HELP) return open_session();
      if (text.starts_with(protocol::GIVE_HELP)) return join_session(text);
    } else if (role_ == Side::give) {
      if (auto channel = parse_connected(text)) return helper_connected(*channel);
    }
    // The text may hold a password typed into the wrong place, so only its size is logged.
    RELAY_LOG_INFO("{}: ignored a text message of {} bytes that is not a service message expected here",
                   address_, text.size());
  }

  void open_session() {
    // No session is created during shutdown. A null result from the registry, which happens when
    // it is full, gets the same FULL answer.
    auto s = hub_->shutting_down ? nullptr : hub_->registry.create();
    if (!s) {
      RELAY_LOG_WARNING("{}: no new session: the relay is full or shutting down", address_);
      send_then_close(shared_text(protocol::FULL));
      return;
    }
    session_ = s;
    role_ = Side::ask;
    s->attach(Side::ask, this->weak_from_this());
    // The relay's own answer goes through enqueue_own, so the queue limit never refuses it.
    enqueue_own(shared_text(build_ok_ask(s->id, s->pwd, s->token, s->ask_channel)), false);
    RELAY_LOG_INFO("{}: session {} issued ({} live)", address_, s->id, hub_->registry.size());
  }

  void join_session(std::string_view text) {
    // A request that cannot be parsed gets the same answer as an unknown ID, so the reply does not
    // tell the client which part was wrong.
    auto request = parse_give_help(text);
    if (!request) {
      RELAY_LOG_INFO("{}: join refused: malformed request", address_);
      send_then_close(shared_text(protocol::SESSION_NOT_FOUND));
      return;
    }
    // host_, not address_, goes to the registry, so the per-address failure budget is shared by
    // every port of one client host.
    auto result = hub_->registry.join(request->id, request->pwd, host_);
    if (result.outcome != JoinOutcome::accepted) {
      RELAY_LOG_INFO("{}: join of session {} refused: {}", address_, request->id, join_outcome_name(result.outcome));
      send_then_close(shared_text(join_answer_text(result.outcome)));
      return;
    }
    session_ = result.session;
    role_ = Side::give;
    // attach fails when the session ended between join and attach. The helper is then closed
    // instead of being left on a dead session.
    if (!session_->attach(Side::give, this->weak_from_this())) {
      RELAY_LOG_INFO("{}: session {} ended while its helper was joining", address_, session_->id);
      send_then_close(hub_->close_text);
      return;
    }
    enqueue_own(shared_text(build_ok_give(session_->token, session_->give_channel)), false);
    RELAY_LOG_INFO("{}: helper joined session {}", address_, session_->id);
  }

  void helper_connected(std::string_view channel) {
    // Only the first valid CONNECTED counts. A repeat would send a second pair of answers to the
    // ask side.
    if (connected_seen_) {
      RELAY_LOG_INFO("{}: session {}: repeated CONNECTED ignored", address_, session_->id);
      return;
    }
    if (!constant_time_equal(channel, session_->give_channel)) {
      RELAY_LOG_WARNING("{}: session {}: CONNECTED with a wrong channel token ignored", address_, session_->id);
      return;
    }
    connected_seen_ = true;
    auto ask = session_->other(Side::give);
    // With no ask side left, forwarding stays off. connected_seen_ is already true, so a repeat is
    // still ignored.
    if (!ask) return;
    // Set before the ask side can hear of it: it sends data only after OK FORWARDING.
    session_->forwarding = true;
    ask->deliver(hub_->connected_text, false);
    ask->deliver(hub_->forwarding_text, false);
    RELAY_LOG_INFO("{}: session {}: helper connected, forwarding", address_, session_->id);
  }

  void handle_binary(std::string_view message) {
    if (!role_) return drop("before a session");
    const std::string& channel = *role_ == Side::ask ? session_->ask_channel : session_->give_channel;
    // Every binary message must begin with the sender's own channel token, which is removed before
    // forwarding. Example: with the token "abc", the message "abcXY" reaches the other side as
    // "XY". A message shorter than the token is dropped.
    if (message.size() < channel.size() || !constant_time_equal(message.substr(0, channel.size()), channel))
      return drop("without the sender's channel token");
    if (!session_->forwarding) return drop("before forwarding began");
    auto other = session_->other(*role_);
    if (!other) return drop("with no other side");
    // The payload is copied into a new shared string, because buffer_ is cleared as soon as this
    // returns.
    other->deliver(std::make_shared<const std::string>(message.substr(channel.size())), true);
    ++forwarded_;
  }

  void drop(std::string_view why) {
    // Only the first drop is a warning and later ones are debug lines, so a client sending many
    // bad messages does not flood the log.
    if (dropped_++ == 0) RELAY_LOG_WARNING("{}: dropped a binary message {}", address_, why);
    else RELAY_LOG_DEBUG("{}: dropped a binary message {}", address_, why);
  }

  // A message from the other side of the session: subject to the queue limit.
  void enqueue(std::shared_ptr<const std::string> payload, bool binary) {
    if (closing_ || gone_) return;
    // Only peer payloads count toward queued_bytes_. Example: with max_queue 1048576, the payload
    // that takes the total past 1 MiB cuts the connection instead of being queued.
    queued_bytes_ += payload->size();
    if (queued_bytes_ > hub_->config.max_queue) {
      cut_reason_ = fmt::format("send queue over {} bytes (the client does not keep up)", hub_->config.max_queue);
      RELAY_LOG_WARNING("{}: {}; ending its session", address_, cut_reason_);
      cut();
      return;
    }
    enqueue_own(std::move(payload), binary);
  }

  // A message of the relay's own: always small, never refused.
  void enqueue_own(std::shared_ptr<const std::string> payload, bool binary) {
    if (gone_) return;
    queue_.push_back({std::move(payload), binary});
    // A WebSocket stream allows one write in flight, so a new write starts only when none is
    // running. on_write continues the chain.
    if (!writing_) write_next();
  }

  // The text goes first, then a null entry that write_next turns into the close handshake.
  // closing_ makes every later call return at once. If the client does not finish closing within
  // CLOSE_GRACE, the timer cuts the socket.
  void send_then_close(std::shared_ptr<const std::string> text) {
    // Before the upgrade is answered nothing may be written; on_accept closes instead
    // if a shutdown began meanwhile.
    if (closing_ || gone_ || !accepted_) return;
    enqueue_own(std::move(text), false);
    closing_ = true;
    queue_.push_back({nullptr, false});
    if (!writing_) write_next();
    close_timer_.expires_after(CLOSE_GRACE);
    close_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec && !self->gone_) self->cut();
    });
  }

  void write_next() {
    if (queue_.empty() || gone_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const Outgoing& m = queue_.front();
    // A null payload is the close marker that send_then_close queued, so a close handshake is sent
    // in place of a data write.
    if (!m.payload) {
      ws_.async_close(websocket::close_code::normal,
                      beast::bind_front_handler(&WsConnection::on_close_sent, this->shared_from_this()));
      return;
    }
    // The text or binary flag is set for each message, because relay answers and forwarded data
    // share one queue.
    ws_.text(!m.binary);
    ws_.async_write(net::buffer(*m.payload),
                    beast::bind_front_handler(&WsConnection::on_write, this->shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    if (!queue_.empty()) {
      // The min keeps the counter from going below zero when the entry written is one of the
      // relay's own messages, which enqueue_own never added to it.
      queued_bytes_ -= std::min(queued_bytes_, queue_.front().payload->size());
      queue_.pop_front();
    }
    if (ec) {
      writing_ = false;
      cut();  // the pending read then ends the session
      return;
    }
    write_next();
  }

  // Its error is ignored. The pending read then sees the client's close reply or a failure, and
  // on_read ends the connection through on_gone.
  void on_close_sent(error_code) {
    writing_ = false;
    queue_.clear();
  }

  // Drops the socket without a goodbye: for a client that no longer reads.
  void cut() {
    // The message being written must stay alive until its write completes.
    if (writing_ && !queue_.empty()) queue_.erase(queue_.begin() + 1, queue_.end());
    else queue_.clear();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void on_gone(const std::string& reason) {
    // gone_ makes this run once, even if both a cut and a read error report the end.
    if (gone_) return;
    gone_ = true;
    close_timer_.cancel();
    if (session_) {
      // finish hands back the other side, if any, which is then told to close. The session leaves
      // the registry, so its ID admits nobody afterwards.
      if (auto other = session_->finish(*role_)) other->end_with_close();
      hub_->registry.remove(session_);
      RELAY_LOG_INFO("{}: session {} ended by the {} side: {} ({} messages forwarded, {} dropped)", address_,
                     session_->id, *role_ == Side::ask ? "ask" : "give", reason, forwarded_, dropped_);
    } else {
      RELAY_LOG_DEBUG("{}: connection ended: {}", address_, reason);
    }
  }

  websocket::stream<Stream> ws_;
  net::steady_timer close_timer_;
  std::shared_ptr<Hub> hub_;
  const std::string address_;  // host:port, for the log
  const std::string host_;     // host only, for the failure budget
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  // accepted_ is set once the upgrade is answered. Writes are allowed only after that.
  bool accepted_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool gone_ = false;
  std::string cut_reason_;
  std::optional<Side> role_;
  std::shared_ptr<RelaySession> session_;
  // Used only on the give side.
  bool connected_seen_ = false;
  std::uint64_t forwarded_ = 0;
  std::uint64_t dropped_ = 0;
};

// A fresh connection until it asks for a WebSocket upgrade; answers the plain HTTP
// requests itself. Owns the stream until it hands it to a WsConnection.
template <class Stream>
class HttpConnection final : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(Stream&& stream, std::shared_ptr<Hub> hub, std::string address, std::string host)
      : stream_(std::move(stream)), hub_(std::move(hub)), address_(std::move(address)), host_(std::move(host)) {}

  // One deadline covers both the TLS handshake and reading the request. It is turned off only when
  // the connection becomes a WebSocket.
  void start() {
    beast::get_lowest_layer(stream_).expires_after(hub_->config.handshake_timeout);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) {
          RELAY_LOG_INFO("{}: TLS handshake failed: {}", self->address_, ec.message());
          return;
        }
        self->read_request();
      });
    } else {
      read_request();
    }
  }

 private:
  void read_request() {
    // The parser is an optional so it can be rebuilt fresh. Its limits cap both the header and the
    // body at 8 KiB.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(8 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
  }

  void on_request(error_code ec) {
    if (ec) {
      // end_of_stream means the client closed without sending a request, which is not worth a log
      // line.
      if (ec != http::error::end_of_stream)
        RELAY_LOG_DEBUG("{}: HTTP request not read: {}", address_, ec.message());
      return;
    }
    auto request = parser_->release();
    if (websocket::is_upgrade(request)) {
      // From here on, the WebSocket timeout option set in start limits the time instead of the TCP
      // deadline.
      beast::get_lowest_layer(stream_).expires_never();
      // The stream moves into the WebSocket connection. This object then ends when its last
      // handler returns.
      std::make_shared<WsConnection<Stream>>(std::move(stream_), hub_, address_, host_)->start(std::move(request));
      return;
    }
    std::string_view target(request.target().data(), request.target().size());
    // The query string is removed before matching, so "/healthz?x=1" matches "/healthz".
    target = target.substr(0, target.find('?'));
    response_.version(request.version());
    response_.set(http::field::server, SERVER_NAME);
    response_.set(http::field::content_type, "text/plain");
    // One request per connection: finish shuts the connection down after the answer.
    response_.keep_alive(false);
    const bool get = request.method() == http::verb::get;
    if (get && target == "/version.txt") {
      response_.result(http::status::ok);
      response_.body() = hub_->config.latest_version + "\n";
    } else if (get && target == "/healthz") {
      response_.result(http::status::ok);
      response_.body() = "ok";
    } else {
      response_.result(http::status::not_found);
      response_.body() = "not found\n";
    }
    response_.prepare_payload();
    // response_ is a member and self keeps this object alive, so the response outlives the write.
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](error_code, std::size_t) { self->finish(); });
  }

  void finish() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // TLS sends close_notify first, then closes the socket whatever the result. Plain TCP only
      // shuts down the sending side, and the socket closes when the object is destroyed.
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {
        error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  std::shared_ptr<Hub> hub_;
  const std::string address_;
  const std::string host_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

// The timers and the signal set use the acceptor's strand, so accept, retry and shutdown handlers
// never run at the same time.
struct RelayServer::Impl {
  explicit Impl(RelayConfig config)
      : hub(std::make_shared<Hub>(std::move(config))),
        ioc(static_cast<int>(thread_count())),
        acceptor(net::make_strand(ioc)),
        retry_timer(acceptor.get_executor()),
        shutdown_timer(acceptor.get_executor()),
        signals(acceptor.get_executor(), SIGINT, SIGTERM) {
    const auto& c = hub->config;
    // A certificate without a key, or a key without a certificate, is refused before anything is
    // bound.
    if (c.tls_cert.empty() != c.tls_key.empty())
      throw std::runtime_error("--tls-cert and --tls-key must be given together");
    if (!c.tls_cert.empty()) {
      tls.emplace(ssl::context::tls_server);
      // These options turn off SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      error_code ec;
      tls->use_certificate_chain_file(c.tls_cert, ec);
      if (ec) throw std::runtime_error(fmt::format("cannot use certificate {}: {}", c.tls_cert, ec.message()));
      tls->use_private_key_file(c.tls_key, ssl::context::pem, ec);
      if (ec) throw std::runtime_error(fmt::format("cannot use key {}: {}", c.tls_key, ec.message()));
    }
    tcp::endpoint endpoint = resolve(c.listen);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // reuse_address is set before bind, so the relay can restart on a port whose old connections
    // are still in TIME_WAIT. The first failing step skips the rest.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", c.listen.host, c.listen.port, ec.message()));
  }

  unsigned thread_count() const {
    // 0 means automatic. hardware_concurrency may itself return 0, so the result is at least 1.
    if (hub->config.threads) return hub->config.threads;
    return std::max(1u, std::thread::hardware_concurrency());
  }

  tcp::endpoint resolve(const ListenAddress& listen) {
    error_code ec;
    // A literal address is used as it is. Otherwise the name is resolved and the first result is
    // taken.
    auto address = net::ip::make_address(listen.host, ec);
    if (!ec) return {address, listen.port};
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(listen.host, std::to_string(listen.port), ec);
    if (ec || results.empty())
      throw std::runtime_error(fmt::format("cannot resolve {}: {}", listen.host, ec.message()));
    return results.begin()->endpoint();
  }

  void accept() {
    // Each accepted socket gets a new strand of its own, and that strand is the executor for
    // everything the connection does.
    acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  }

  void on_accept(error_code ec, tcp::socket socket) {
    // A closed acceptor or an aborted accept ends the loop. This happens during shutdown.
    if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, for example: wait a little instead of spinning.
      RELAY_LOG_WARNING("accept failed: {}", ec.message());
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    error_code ignored;
    // If the peer has already gone, the error is ignored and the log shows a default address.
    auto remote = socket.remote_endpoint(ignored);
    std::string host = remote.address().to_string();
    std::string address = fmt::format("{}:{}", host, remote.port());
    // Nagle's delay is turned off so short service messages leave at once.
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls)
      std::make_shared<HttpConnection<TlsStream>>(TlsStream(std::move(socket), *tls), hub, std::move(address),
                                                   std::move(host))
          ->start();
    else
      std::make_shared<HttpConnection<PlainStream>>(PlainStream(std::move(socket)), hub, std::move(address),
                                                     std::move(host))
          ->start();
    // The acceptor is armed again for the next client. A failed accept returns above and retries
    // through the timer instead.
    accept();
  }

  void begin_shutdown(int sig) {
    hub->shutting_down = true;
    error_code ignored;
    acceptor.close(ignored);
    retry_timer.cancel();
    auto peers = hub->all();
    RELAY_LOG_INFO("Signal {}: closing {} connections and stopping", sig, peers.size());
    // Each end_with_close posts onto that connection's strand, so this loop never touches a
    // connection's stream.
    for (auto& p : peers) p->end_with_close();
    shutdown_deadline = std::chrono::steady_clock::now() + SHUTDOWN_GRACE;
    poll_shutdown();
  }

  void poll_shutdown() {
    // The pool stops once every connection is destroyed, or after SHUTDOWN_GRACE, whichever comes
    // first. Until then it checks every 50 ms.
    if (hub->count() == 0 || std::chrono::steady_clock::now() >= shutdown_deadline) {
      ioc.stop();
      return;
    }
    shutdown_timer.expires_after(std::chrono::milliseconds(50));
    shutdown_timer.async_wait([this](error_code ec) {
      if (!ec) poll_shutdown();
    });
  }

  void run_worker() {
    for (;;) {
      // A handler that throws is logged and run() is entered again. Only a normal return, after
      // ioc.stop(), ends the worker.
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        RELAY_LOG_ERROR("unexpected failure in a handler: {}", e.what());
      }
    }
  }

  std::shared_ptr<Hub> hub;
  std::optional<ssl::context> tls;  // before ioc: streams still queued in ioc refer to it
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry_timer;
  net::steady_timer shutdown_timer;
  net::signal_set signals;
  std::chrono::steady_clock::time_point shutdown_deadline;
};

RelayServer::RelayServer(RelayConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

RelayServer::~RelayServer() = default;

// Errors are ignored, so a closed acceptor yields a default address.
ListenAddress RelayServer::local_address() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return {ep.address().to_string(), ep.port()};
}

int RelayServer::run() {
  auto& impl = *impl_;
  // The signal handler is armed before accepting, so a signal during start-up still leads to an
  // orderly stop.
  impl.signals.async_wait([&impl](error_code ec, int sig) {
    if (!ec) impl.begin_shutdown(sig);
  });
  impl.accept();
  auto where = local_address();
  RELAY_LOG_INFO("Listening on {}:{} ({}, {} threads)", where.host, where.port, impl.tls ? "wss" : "ws",
                 impl.thread_count());
  std::vector<std::thread> pool;
  // The calling thread is one of the workers. Example: with 4 threads, 3 are started here and this
  // thread runs the fourth.
  for (unsigned i = 1; i < impl.thread_count(); ++i) pool.emplace_back([&impl] { impl.run_worker(); });
  impl.run_worker();
  for (auto& t : pool) t.join();
  RELAY_LOG_INFO("Stopped");
  return 0;
}

}  // namespace kv::relay
