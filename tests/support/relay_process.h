#pragma once
// The real kestrelview-relay of this build, started by a test on a free loopback port and
// killed by the destructor. The constructor returns once the relay accepts connections
// (and throws if it never does), so a test can connect straight away.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

class Process;

class RelayProcess {
 public:
  // extra_args go after --listen, e.g. {"--tls-cert", cert, "--tls-key", key} (the relay
  // then serves TLS on the whole port, and the URLs below say wss/https).
  explicit RelayProcess(std::vector<std::string> extra_args = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  int port() const { return port_; }
  // "ws://host:port/" (wss with TLS); host defaults to the address it listens on.
  std::string ws_url(const std::string& host = "127.0.0.1") const;
  // "http://host:port" (https with TLS), for the version file the relay serves.
  std::string http_url(const std::string& host = "127.0.0.1") const;
  // Everything the relay wrote so far (its log).
  std::string output() const;
  bool running();
  // SIGKILL: the relay vanishes without closing its connections.
  void kill();
  // SIGTERM, then waits up to the time-out for it to end; true when it ended.
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<Process> process_;
};

}  // namespace kvtest
