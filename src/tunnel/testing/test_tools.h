#pragma once
// Outside parts the tunnel tests run against: a test certificate authority made with
// the openssl command, and a real HTTP proxy (tinyproxy) on loopback.
#include <memory>
#include <string>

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

// Waits until something listens on 127.0.0.1:port; false after the time-out.
bool wait_for_listener(int port, int timeout_ms = 10000);

}  // namespace kv::tunnel::testing
