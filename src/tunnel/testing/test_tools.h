#pragma once
// What the tunnel tests (and the tunnel benchmark) share: a test certificate authority
// made with the openssl command, a real HTTP proxy (tinyproxy) on loopback, and one
// whole session through both supervisors with the test on both local ends.
#include <memory>
#include <optional>
#include <string>

#include "protocol/loopback_socket.h"
#include "tunnel/processes.h"

namespace kvtest {
class Process;
class TempDir;
}  // namespace kvtest

namespace kv::tunnel::testing {

// Files of a throw-away authority and two server certificates it signed: one for
// "localhost" (and 127.0.0.1), one for a different host name.
struct TestPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string other_name_cert;
  std::string other_name_key;
};

// Writes the files into dir; throws when the openssl command fails.
TestPki make_test_pki(const std::string& dir);

// tinyproxy on 127.0.0.1 at a free port, its configuration and log in a private folder,
// killed by the destructor. extra_config lines are appended to the configuration (for
// example "ConnectPort 1" to refuse tunnels to any other port).
class TinyProxy {
 public:
  explicit TinyProxy(const std::string& extra_config = {});
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string log() const;

 private:
  std::unique_ptr<kvtest::TempDir> dir_;
  std::unique_ptr<kvtest::Process> process_;
  int port_ = 0;
};

// Reads exactly n bytes (fewer on failure, end of stream or after a 20 s time-out).
std::string receive_exactly(const protocol::LoopbackSocket& socket, std::size_t n);

// One incoming and one outgoing session through a relay, with the test playing the
// stream server on the ask side and the viewer on the give side.
struct SessionPair {
  std::unique_ptr<Ask> ask;
  std::unique_ptr<Give> give;
  protocol::LoopbackSocket listener;       // the stream server's listening socket
  protocol::LoopbackSocket stream_server;  // its accepted connection from the tunnel
  protocol::LoopbackSocket viewer;
  Session session;

  // Builds the pair as the session control and the two local ends do, up to the bridged
  // session: open_ask, open_give, connect_ends in turn. Each step returns what went wrong
  // (the later members stay empty), or nullopt. Tests that look at the states in between
  // call the steps themselves.
  std::optional<std::string> open(const RelaySettings& settings);
  // The incoming session is issued and the stream server listens on its port.
  std::optional<std::string> open_ask(const RelaySettings& settings);
  // The helper is admitted to that session.
  std::optional<std::string> open_give(const RelaySettings& settings);
  // The viewer connects to the give tunnel, and the stream server accepts the ask tunnel.
  std::optional<std::string> connect_ends();
};

}  // namespace kv::tunnel::testing
