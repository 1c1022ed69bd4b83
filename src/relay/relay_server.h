#pragma once
// The relay server: one listening port for WebSocket sessions (ws, or wss when a
// certificate is given) and the plain HTTP endpoints /version.txt and /healthz.
// run() drives an Asio thread pool until SIGTERM or SIGINT, then closes every session
// with "SERVICE - CLOSE" and returns. Each connection lives on its own strand; the only
// state shared between strands is the session table and the list of live connections.
#include <memory>

#include "relay/relay_config.h"

namespace kv::relay {

class RelayServer {
 public:
  // Binds and listens; throws std::runtime_error with a readable text on failure.
  explicit RelayServer(RelayConfig config);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  ListenAddress local_address() const;
  // Serves until a shutdown signal; returns the process exit code.
  int run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::relay
