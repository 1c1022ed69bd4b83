/*
 * Implements the two session supervisors and the free-port helper. Each constructor builds its
 * tunnel on a fresh local port, starts it and polls until the tunnel publishes success, reports an
 * error or the time-out passes. Every failure goes through fail(), which logs, stores the error
 * and then stops. start() runs a loop that ends only once running is cleared, which is why each
 * destructor calls stop() before joining.
 */
#include "tunnel/processes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/logger.h"
#include "common/translate.h"

namespace kv::tunnel {

namespace {
constexpr std::chrono::milliseconds wait_poll{200};
constexpr std::chrono::milliseconds run_poll{100};
}  // namespace

RelaySettings relay_settings(const kv::Settings& settings) {
  auto tls = settings.sslopt.get();
  // The verification flags are checked only for this warning; the returned settings do not carry
  // them.
  if (tls && (!tls->verify_certificate || !tls->verify_host_name))
    KV_LOG_WARNING("The relay's certificate and host name are verified whatever the TLS settings say");
  return {settings.auth_server_host.get().value_or(""), settings.proxy.get()};
}

int get_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  // Binding to port 0 makes the system pick a port, which getsockname then reads back. The port is
  // released again by close, so another process may take it before it is used.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

Ask::Ask(const RelaySettings& settings, std::chrono::milliseconds timeout) {
  // When the port lookup or the tunnel creation throws, tunnel stays null. stop() checks for that,
  // and the object ends with running false and error set.
  try {
    local_port = get_free_port();
    tunnel = std::make_unique<tunnel_ask::AskServer>(settings.auth_server_host, local_port, settings.proxy);
  } catch (const std::exception& e) {
    { fail(e.what()); return; }
  }
  tunnel->start();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // For the asking side, success is the relay's session being published.
  while (!tunnel->session.get()) {
    if (auto e = tunnel->error.get()) { fail(*e); return; }
    if (std::chrono::steady_clock::now() >= deadline) { fail(kv::_(RELAY_TIMEOUT_TEXT)); return; }
    std::this_thread::sleep_for(wait_poll);
  }
}

Ask::~Ask() {
  stop();
  if (thread_.joinable()) thread_.join();
}

// error is stored before stop() clears running, which keeps the order the header promises.
void Ask::fail(std::string text) {
  KV_LOG_ERROR("{}", text);
  error.set(std::move(text));
  stop();
}

void Ask::start() {
  // run() dereferences tunnel, so start() is meant only after a constructor that did not fail.
  thread_ = std::thread([this] { run(); });
}

void Ask::run() {
  while (running) {
    if (auto e = tunnel->error.get()) {
      fail(*e);
      break;
    }
    // Copies the tunnel's client_logged flag every 100 ms for other threads.
    client_logged = tunnel->client_logged.load();
    std::this_thread::sleep_for(run_poll);
  }
  stop();
}

void Ask::stop() {
  if (tunnel) tunnel->stop();
  running = false;
}

Give::Give(const RelaySettings& settings, std::string session_id, std::string session_pwd,
           std::chrono::milliseconds timeout) {
  try {
    local_port = get_free_port();
    // The proxy setting is not passed: the helper's side always connects directly.
    tunnel = std::make_unique<tunnel_give::GiveClient>(std::move(session_id), std::move(session_pwd),
                                                       settings.auth_server_host, local_port);
  } catch (const std::exception& e) {
    { fail(e.what()); return; }
  }
  tunnel->start();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // For the giving side, success is the tunnel's accepted flag.
  while (!tunnel->accepted) {
    if (auto e = tunnel->error.get()) { fail(*e); return; }
    if (std::chrono::steady_clock::now() >= deadline) { fail(kv::_(RELAY_TIMEOUT_TEXT)); return; }
    std::this_thread::sleep_for(wait_poll);
  }
}

Give::~Give() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void Give::fail(std::string text) {
  KV_LOG_ERROR("{}", text);
  error.set(std::move(text));
  stop();
}

void Give::start() {
  thread_ = std::thread([this] { run(); });
}

// Only waits until stop() or fail() clears running, then stops the tunnel.
void Give::run() {
  while (running) std::this_thread::sleep_for(run_poll);
  stop();
}

void Give::stop() {
  if (tunnel) tunnel->stop();
  running = false;
}

}  // namespace kv::tunnel
