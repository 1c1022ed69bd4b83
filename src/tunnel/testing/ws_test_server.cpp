#include "tunnel/testing/ws_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace kv::tunnel::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsTestServer::State {
  net::io_context ioc;
  std::optional<ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<ReceivedMessage> messages;
  std::vector<std::string> handshakes;
  std::vector<int> live_fds;
  std::vector<std::thread> threads;
};

WsTestServer::WsTestServer(std::string cert_file, std::string key_file) : state_(std::make_shared<State>()) {
  if (!cert_file.empty()) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(cert_file);
    state_->tls->use_private_key_file(key_file, ssl::context::pem);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("WsTestServer: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

WsTestServer::~WsTestServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    for (int fd : state_->live_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
}

std::vector<ReceivedMessage> WsTestServer::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::vector<std::string> WsTestServer::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

void WsTestServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    std::lock_guard lock(state_->mutex);
    // A duplicate of the descriptor, so that the destructor can cut the connection
    // without racing the serving thread's close of the original.
    int wake_fd = ::dup(fd);
    state_->live_fds.push_back(wake_fd);
    state_->threads.emplace_back([this, fd, wake_fd] { serve(fd, wake_fd); });
  }
}

namespace {

template <class Ws>
void serve_ws(Ws& ws, WsTestServer::State& state, const std::atomic<bool>& echo, int fd) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(ws.next_layer(), buffer, request);
  {
    std::ostringstream headers;
    headers << request.base();
    std::lock_guard lock(state.mutex);
    state.handshakes.push_back(headers.str());
  }
  ws.accept(request);
  for (;;) {
    beast::flat_buffer message;
    ws.read(message);
    std::string payload = beast::buffers_to_string(message.data());
    bool text = ws.got_text();
    {
      std::lock_guard lock(state.mutex);
      state.messages.push_back({payload, text});
    }
    if (payload == "close") {
      ws.close(websocket::close_code::normal);
      // Read until the client's close answer arrives.
      beast::flat_buffer rest;
      boost::system::error_code ec;
      while (!ec) ws.read(rest, ec);
      return;
    }
    if (payload == "drop") {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (echo) {
      ws.text(text);
      ws.write(net::buffer(payload));
    }
  }
}

}  // namespace

void WsTestServer::serve(int fd, int wake_fd) {
  try {
    tcp::socket socket(state_->ioc);
    socket.assign(tcp::v4(), fd);
    if (state_->tls) {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *state_->tls);
      ws.next_layer().handshake(ssl::stream_base::server);
      serve_ws(ws, *state_, echo_, fd);
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      serve_ws(ws, *state_, echo_, fd);
    }
  } catch (const std::exception&) {
    // The client went away or failed its handshake; that is what some tests want.
  }
  std::lock_guard lock(state_->mutex);
  auto& fds = state_->live_fds;
  fds.erase(std::remove(fds.begin(), fds.end(), wake_fd), fds.end());
  ::close(wake_fd);
}

}  // namespace kv::tunnel::testing
