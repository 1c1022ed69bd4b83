// kestrelview-relay: pairs the two sides of a remote-assistance session and forwards
// their traffic. See relay_server.h for what it serves.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "relay/relay_config.h"
#include "relay/relay_log.h"
#include "relay/relay_server.h"

namespace {

// Every session holds two sockets; the default soft limit of 1024 descriptors would cap
// the relay far below its session limit.
void raise_descriptor_limit() {
  // The limit is raised only when getrlimit succeeds and the soft limit is below the hard one. A
  // failing setrlimit is ignored, which leaves the inherited limit in place.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kv::relay::RelayConfig config;
  // The text default matches RelayConfig's own listen default; it is turned into a ListenAddress
  // only after parsing, because CLI11 fills a plain string.
  std::string listen = "127.0.0.1:8765";
  // The timeout is handled as a plain count of seconds so that CLI11 can range-check it, and it is
  // converted back to a duration after parsing.
  long idle_timeout = config.idle_timeout.count();

  CLI::App app{"kestrelview-relay: pairs Kestrelview clients and forwards their sessions"};
  app.set_version_flag("--version", std::string("kestrelview-relay ") + KV_RELAY_VERSION);
  app.add_option("--listen", listen, "HOST:PORT to listen on")->capture_default_str();
  app.add_option("--tls-cert", config.tls_cert, "PEM certificate chain; with --tls-key, serve wss only")
      ->check(CLI::ExistingFile);
  app.add_option("--tls-key", config.tls_key, "PEM private key of the certificate")->check(CLI::ExistingFile);
  app.add_option("--latest-version", config.latest_version, "version served at /version.txt")
      ->capture_default_str();
  app.add_option("--max-sessions", config.max_sessions, "live sessions at most")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-wrong-passwords", config.max_wrong_passwords, "wrong passwords before a session is locked")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-failures-per-minute", config.max_failures_per_minute,
                 "failed joins per client address and minute")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-message-size", config.max_message_size, "largest WebSocket message accepted, bytes")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-queue", config.max_queue, "bytes queued for one client before its session is ended")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // With pings after half the idle timeout, the lower bound of 2 still leaves one whole second
  // before a ping.
  app.add_option("--idle-timeout", idle_timeout, "seconds without traffic before a connection is closed")
      ->capture_default_str()
      ->check(CLI::Range(2L, 86400L));
  // CLI11_PARSE returns from main itself on a parse error and after --help or --version, so
  // nothing below runs in those cases.
  CLI11_PARSE(app, argc, argv);

  auto address = kv::relay::parse_listen(listen);
  if (!address) {
    std::fprintf(stderr, "--listen: expected HOST:PORT, got \"%s\"\n", listen.c_str());
    // Exit status 2 means a bad command line; 1 is kept for exceptions from the server.
    return 2;
  }
  config.listen = *address;
  config.idle_timeout = std::chrono::seconds(idle_timeout);

  // The limit is raised before the server is built, so every socket it opens counts against the
  // raised limit.
  raise_descriptor_limit();
  try {
    kv::relay::RelayServer server(config);
    // Whatever run() returns becomes the process exit status.
    return server.run();
  } catch (const std::exception& e) {
    RELAY_LOG_ERROR("{}", e.what());
    return 1;
  }
}
