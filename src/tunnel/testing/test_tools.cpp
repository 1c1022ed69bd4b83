/*
 * Implements the shared test tools by driving external programs and real loopback sockets. The PKI
 * is made by running the openssl command: first a self-signed authority, then two server
 * certificates that it signs. SessionPair builds a full session in the order the product does: the
 * ask supervisor and its listener, then the give supervisor with the session the ask side
 * received, then the two local connections. TinyProxy writes a configuration into a temporary
 * folder and runs tinyproxy in the foreground until the object is destroyed.
 */
#include "tunnel/testing/test_tools.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kv::tunnel::testing {

namespace {

void run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  kvtest::Process p(args);
  // A run counts as failed when it does not end within 60 s or ends with a nonzero status.
  auto status = p.wait(std::chrono::seconds(60));
  if (!status || *status != 0) throw std::runtime_error("openssl failed: " + p.output());
}

void make_server_cert(const std::string& dir, const std::string& name, const std::string& san) {
  // A new P-256 key without a passphrase, and a signing request with the name as its common name.
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
  std::string ext = dir + "/" + name + ".ext";
  {
    FILE* f = std::fopen(ext.c_str(), "w");
    std::fprintf(f, "subjectAltName=%s\nextendedKeyUsage=serverAuth\n", san.c_str());
    std::fclose(f);
  }
  // Signed by the authority with the SAN and serverAuth usage from the ext file, valid for two
  // days. -CAcreateserial creates the serial file in dir on first use.
  run_openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
               "-CAcreateserial", "-days", "2", "-out", dir + "/" + name + ".pem", "-extfile", ext});
}

}  // namespace

TestPki make_test_pki(const std::string& dir) {
  // The authority must exist first, because both server certificates are signed with ca.pem and
  // ca.key.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=Kestrelview test authority"});
  make_server_cert(dir, "localhost", "DNS:localhost,IP:127.0.0.1");
  make_server_cert(dir, "other", "DNS:other.example");
  return {dir + "/ca.pem", dir + "/localhost.pem", dir + "/localhost.key", dir + "/other.pem", dir + "/other.key"};
}

std::string receive_exactly(const protocol::LoopbackSocket& socket, std::size_t n) {
  std::string out;
  char buffer[4096];
  socket.set_receive_timeout(20000);
  while (out.size() < n) {
    // Each read asks for at most what is still missing, so nothing past n is consumed. For n=10000
    // the reads ask for 4096, 4096 and then 1808.
    auto got = socket.receive(buffer, std::min(sizeof buffer, n - out.size()));
    if (got.status != protocol::ReceiveResult::Status::data) break;
    out.append(buffer, got.count);
  }
  return out;
}

std::optional<std::string> SessionPair::open(const RelaySettings& settings) {
  if (auto failure = open_ask(settings)) return failure;
  if (auto failure = open_give(settings)) return failure;
  return connect_ends();
}

std::optional<std::string> SessionPair::open_ask(const RelaySettings& settings) {
  ask = std::make_unique<Ask>(settings);
  if (!ask->running || ask->error.get()) return "Ask failed: " + ask->error.get().value_or("(no error)");
  ask->start();
  std::error_code ec;
  listener = protocol::LoopbackSocket::listen(ask->local_port, 1, ec);
  if (!listener.valid()) return "stream server cannot listen: " + ec.message();
  // value() holds here: the constructor leaves with running set and no error only once the session
  // is published.
  session = ask->tunnel->session.get().value();
  return std::nullopt;
}

std::optional<std::string> SessionPair::open_give(const RelaySettings& settings) {
  // Needs the session that open_ask stored.
  give = std::make_unique<Give>(settings, session.id, session.pwd);
  if (!give->running || give->error.get()) return "Give failed: " + give->error.get().value_or("(no error)");
  give->start();
  return std::nullopt;
}

std::optional<std::string> SessionPair::connect_ends() {
  // The helper's viewer connects, then tells the tunnel where it connects from.
  std::error_code ec;
  viewer = protocol::LoopbackSocket::connect(give->local_port, ec);
  if (!viewer.valid()) return "viewer cannot connect: " + ec.message();
  // Reported right after connecting, so the give tunnel can accept only this connection.
  give->set_viewer_address(viewer.local_address().value());

  if (!kvtest::eventually([&] { return ask->connected(); })) return "the ask tunnel never connected";
  // Accepted only after the ask tunnel reports connected; its peer must then be the address the
  // tunnel published.
  stream_server = listener.accept(ec);
  if (!stream_server.valid()) return "stream server accept failed: " + ec.message();
  // The tunnel's connection is the one the stream server expects.
  if (stream_server.peer_address() != ask->tunnel_address())
    return "the stream server's peer is not the address the tunnel published";
  return std::nullopt;
}

TinyProxy::TinyProxy(const std::string& extra_config) : dir_(std::make_unique<kvtest::TempDir>()) {
  port_ = kvtest::free_tcp_port();
  std::string config = "Port " + std::to_string(port_) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients 20\n"
                       "Allow 127.0.0.1\n"
                       "LogLevel Info\n"
                       "LogFile \"" +
                       dir_->path() + "/tinyproxy.log\"\n" + "PidFile \"" + dir_->path() + "/tinyproxy.pid\"\n" +
                       extra_config + "\n";
  std::string path = dir_->write("tinyproxy.conf", config);
  process_ = std::make_unique<kvtest::Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", path});
  // Throws with tinyproxy's output when nothing is listening on the port.
  if (!kvtest::wait_for_listener(port_)) throw std::runtime_error("tinyproxy did not start: " + process_->output());
}

// Members are destroyed in reverse order, so process_ goes before dir_ and its folder.
TinyProxy::~TinyProxy() = default;

std::string TinyProxy::log() const {
  return kvtest::read_file(dir_->path() + "/tinyproxy.log") + process_->output();
}

}  // namespace kv::tunnel::testing
