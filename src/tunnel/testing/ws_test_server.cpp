/*
 * Runs a WebSocket test server on one io_context thread. accept_next accepts each TCP connection,
 * wraps it in a plain or TLS ConnectionImpl, registers it under an increasing id and re-arms
 * itself. Each connection does its TLS handshake if any, reads the HTTP upgrade request to record
 * its headers, accepts the WebSocket, then loops reading messages, recording each and either
 * calling the test's handler or giving the default answers. Outgoing messages go through a
 * per-connection queue written one at a time, and calls from other threads are posted onto the
 * io_context. State holds what both threads touch, behind its mutex, and is shared by the server,
 * its thread and every connection.
 */
#include "tunnel/testing/ws_test_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <optional>
#include <sstream>

namespace kv::tunnel::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsTestServer::State {
  // A concurrency hint of one, matching the single thread that runs it.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<ReceivedMessage> messages;
  std::vector<std::string> handshakes;
  // Weak pointers: the pending async handlers own each connection, so an entry expires with its
  // last handler and connection() then returns null.
  std::map<int, std::weak_ptr<Connection>> connections;
  Handler handler;
  // Also the count of connections ever accepted, which connections() returns.
  int next_id = 0;
  // Points at the owning server's echo_ flag; read atomically on the server thread without the
  // mutex.
  const std::atomic<bool>* echo = nullptr;
};

namespace {

// Everything runs on the server's one thread; calls from other threads are posted there.
template <class Ws>
class ConnectionImpl : public WsTestServer::Connection, public std::enable_shared_from_this<ConnectionImpl<Ws>> {
 public:
  ConnectionImpl(std::unique_ptr<Ws> ws, std::shared_ptr<WsTestServer::State> state)
      : ws_(std::move(ws)), state_(std::move(state)) {}

  void begin() {
    // The TLS variant must finish its TLS handshake before the upgrade request can be read; a
    // failed handshake ends the chain and the connection is released.
    if constexpr (std::is_same_v<Ws, websocket::stream<beast::ssl_stream<tcp::socket>>>) {
      ws_->next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](auto ec) {
        if (!ec) self->read_request();
      });
    } else {
      read_request();
    }
  }

  void send(std::string payload, bool text) override {
    net::post(state_->ioc, [self = this->shared_from_this(), payload = std::move(payload), text]() mutable {
      self->queue_.push_back({std::move(payload), text});
      // Only the push that makes the queue non-empty starts a write; later pushes are picked up by
      // write_next's completion, keeping one write in flight on the stream.
      if (self->queue_.size() == 1) self->write_next();
    });
  }
  void close() override {
    net::post(state_->ioc, [self = this->shared_from_this()] {
      self->closing_ = true;
      // With writes pending, write_next's completion sends the close once the queue drains, so
      // queued messages go out before the close frame.
      if (self->queue_.empty()) self->ws_->async_close(websocket::close_code::normal, [self](auto) {});
    });
  }
  void drop() override {
    net::post(state_->ioc, [self = this->shared_from_this()] { self->abort_now(); });
  }
  // Runs directly, not posted: stop() calls it after the io_context has stopped, so no handler
  // runs at the same time, and the next poll completes pending reads and writes with errors.
  void abort_now() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).close(ignored);
  }

 private:
  void read_request() {
    // Reads the upgrade request itself rather than leaving it to async_accept, so the raw headers
    // can be recorded before accepting.
    http::async_read(ws_->next_layer(), buffer_, request_, [self = this->shared_from_this()](auto ec, std::size_t) {
      if (ec) return;
      std::ostringstream headers;
      headers << self->request_.base();
      {
        std::lock_guard lock(self->state_->mutex);
        self->state_->handshakes.push_back(headers.str());
      }
      self->ws_->async_accept(self->request_, [self](auto ec2) {
        if (!ec2) self->read_next();
      });
    });
  }

  void read_next() {
    ws_->async_read(message_, [self = this->shared_from_this()](auto ec, std::size_t) {
      if (ec) return;
      // got_text reports the opcode of the message just read, so an echo keeps text as text and
      // binary as binary.
      ReceivedMessage m{beast::buffers_to_string(self->message_.data()), self->ws_->got_text()};
      // Empties the buffer so the next read does not append to this message.
      self->message_.consume(self->message_.size());
      // The handler is copied under the lock and called outside it, so it may call back into the
      // server and set_handler may replace it meanwhile.
      WsTestServer::Handler handler;
      {
        std::lock_guard lock(self->state_->mutex);
        self->state_->messages.push_back(m);
        handler = self->state_->handler;
      }
      std::shared_ptr<WsTestServer::Connection> me = self;
      if (handler) {
        handler(me, m);
      } else if (m.payload == "close") {
        self->close();
      } else if (m.payload == "drop") {
        self->drop();
      } else if (*self->state_->echo) {
        self->send(m.payload, m.text);
      }
      // The next read is armed even after close or drop, which only post work; the read then ends
      // with an error that stops the loop.
      self->read_next();
    });
  }

  void write_next() {
    ws_->text(queue_.front().text);
    ws_->async_write(net::buffer(queue_.front().payload), [self = this->shared_from_this()](auto ec, std::size_t) {
      // The written message is popped in every case; on an error the rest is discarded, so a later
      // send finds the queue at size one and starts a fresh write.
      self->queue_.pop_front();
      if (ec) return self->queue_.clear();
      if (!self->queue_.empty()) return self->write_next();
      // A close requested while writing is sent only here, after the last queued message.
      if (self->closing_) self->ws_->async_close(websocket::close_code::normal, [self](auto) {});
    });
  }

  std::unique_ptr<Ws> ws_;
  std::shared_ptr<WsTestServer::State> state_;
  beast::flat_buffer buffer_;
  beast::flat_buffer message_;
  http::request<http::string_body> request_;
  std::deque<ReceivedMessage> queue_;
  bool closing_ = false;
};

void accept_next(const std::shared_ptr<WsTestServer::State>& state) {
  // Each completion re-arms the accept; an error, such as the acceptor closing in stop(), ends the
  // loop.
  state->acceptor.async_accept([state](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::shared_ptr<WsTestServer::Connection> connection;
    if (state->tls) {
      using Ws = websocket::stream<beast::ssl_stream<tcp::socket>>;
      auto c = std::make_shared<ConnectionImpl<Ws>>(std::make_unique<Ws>(std::move(socket), *state->tls), state);
      connection = c;
      c->begin();
    } else {
      using Ws = websocket::stream<tcp::socket>;
      auto c = std::make_shared<ConnectionImpl<Ws>>(std::make_unique<Ws>(std::move(socket)), state);
      connection = c;
      c->begin();
    }
    {
      std::lock_guard lock(state->mutex);
      // Ids start at 0 and count up in accept order, so the first client is id 0.
      connection->id = state->next_id++;
      state->connections[connection->id] = connection;
    }
    accept_next(state);
  });
}

}  // namespace

WsTestServer::WsTestServer(std::string cert_file, std::string key_file) : state_(std::make_shared<State>()) {
  state_->echo = &echo_;
  // An empty cert_file means plain ws and key_file is then ignored.
  if (!cert_file.empty()) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(cert_file);
    state_->tls->use_private_key_file(key_file, ssl::context::pem);
  }
  // Port 0 lets the system pick; the chosen port is read back after listen.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // The first accept is queued before the thread starts, so run() has work and does not return at
  // once.
  accept_next(state_);
  thread_ = std::thread([state = state_] { state->ioc.run(); });
}

WsTestServer::~WsTestServer() {
  stop();
}

void WsTestServer::stop() {
  // A second call, such as the destructor after an explicit stop, returns here.
  if (!thread_.joinable()) return;
  // Stopping the io_context first lets abort_now and the final polls run on this thread alone.
  state_->ioc.stop();
  thread_.join();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(state_->mutex);
    state_->handler = nullptr;
    for (auto& [id, weak] : state_->connections)
      if (auto c = weak.lock()) live.push_back(c);
  }
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  for (auto& c : live) c->abort_now();
  // Dropping these references leaves the pending handlers as the only owners, so each connection
  // is freed as its last handler finishes.
  live.clear();
  // The handlers still pending hold the connections; let them finish with their errors.
  state_->ioc.restart();
  // Each handler now fails and arms no further work, so poll eventually finds nothing ready and
  // the loop ends.
  while (state_->ioc.poll() > 0) {
  }
}

void WsTestServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::shared_ptr<WsTestServer::Connection> WsTestServer::connection(int id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->connections.find(id);
  // Null for an unknown id and for a connection whose handlers have all finished.
  return it == state_->connections.end() ? nullptr : it->second.lock();
}

std::vector<ReceivedMessage> WsTestServer::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::vector<std::string> WsTestServer::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

int WsTestServer::connections() const {
  std::lock_guard lock(state_->mutex);
  // Counts connections ever accepted, not those still open.
  return state_->next_id;
}

}  // namespace kv::tunnel::testing
