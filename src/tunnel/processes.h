#pragma once
// The session supervisors and the free-port helper.
//
// Ask and Give are created on the creator's thread (the GUI thread), whose constructor
// waits, polling every 0.2 s, until the relay has answered, the tunnel has failed or the
// time-out has passed. The creator then calls start() to run the supervisor's own
// thread. stop() may be called from any thread, more than once; the destructor stops and
// joins. `error` is always stored before `running` is cleared, so a creator that sees
// `running` unset finds `error` set.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "protocol/loopback_socket.h"
#include "tunnel/published.h"
#include "tunnel/tunnel_ask.h"
#include "tunnel/tunnel_give.h"

namespace kv::tunnel {

// How long a constructor waits for the relay's answer.
inline constexpr std::chrono::seconds answer_timeout{15};
// The error text when it does not come in time (in English; shown through kv::_).
inline constexpr std::string_view RELAY_TIMEOUT_TEXT = "The relay server did not answer in time";

// A TCP port that the system had free a moment ago (bound on all interfaces, port 0).
// Throws std::system_error when no socket can be made.
int get_free_port();

// What the supervisors take from the settings.
struct RelaySettings {
  std::string auth_server_host;
  ProxySetting proxy;
};

// Reads the relay URL and the proxy from settings. TLS verification is not taken from
// the settings: the relay's chain and host name are always verified (a setting that
// asks otherwise is logged at warning level and has no effect).
RelaySettings relay_settings(const kv::Settings& settings);

class Ask {
 public:
  explicit Ask(const kv::Settings& settings) : Ask(relay_settings(settings)) {}
  explicit Ask(const RelaySettings& settings, std::chrono::milliseconds timeout = answer_timeout);
  ~Ask();
  Ask(const Ask&) = delete;
  Ask& operator=(const Ask&) = delete;

  void start();  // runs run() on the supervisor's thread
  void run();
  void stop();

  // For the stream server: the tunnel's state and the address its connection comes
  // from, so that it accepts only that connection.
  bool connected() const { return tunnel && tunnel->web_socket->connected; }
  std::optional<protocol::Endpoint> tunnel_address() const {
    return tunnel ? tunnel->web_socket->local_address.get() : std::nullopt;
  }

  Latest<std::string> error;
  std::atomic<bool> running{true};
  std::atomic<bool> client_logged{false};
  int local_port = 0;
  std::unique_ptr<tunnel_ask::AskServer> tunnel;

 private:
  void fail(std::string text);
  std::thread thread_;
};

class Give {
 public:
  Give(const kv::Settings& settings, std::string session_id, std::string session_pwd)
      : Give(relay_settings(settings), std::move(session_id), std::move(session_pwd)) {}
  Give(const RelaySettings& settings, std::string session_id, std::string session_pwd,
       std::chrono::milliseconds timeout = answer_timeout);
  ~Give();
  Give(const Give&) = delete;
  Give& operator=(const Give&) = delete;

  void start();  // runs run() on the supervisor's thread
  void run();
  void stop();

  // For the viewer: its stream client's own address right after it connects.
  void set_viewer_address(protocol::Endpoint address) {
    if (tunnel) tunnel->set_viewer_address(std::move(address));
  }

  std::atomic<bool> running{true};
  Latest<std::string> error;
  int local_port = 0;
  std::unique_ptr<tunnel_give::GiveClient> tunnel;

 private:
  void fail(std::string text);
  std::thread thread_;
};

}  // namespace kv::tunnel
