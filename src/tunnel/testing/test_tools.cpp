#include "tunnel/testing/test_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kv::tunnel::testing {

namespace {

void run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  kvtest::Process p(args);
  auto status = p.wait(std::chrono::seconds(60));
  if (!status || *status != 0) throw std::runtime_error("openssl failed: " + p.output());
}

void make_server_cert(const std::string& dir, const std::string& name, const std::string& san) {
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
  std::string ext = dir + "/" + name + ".ext";
  {
    FILE* f = std::fopen(ext.c_str(), "w");
    std::fprintf(f, "subjectAltName=%s\nextendedKeyUsage=serverAuth\n", san.c_str());
    std::fclose(f);
  }
  run_openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
               "-CAcreateserial", "-days", "2", "-out", dir + "/" + name + ".pem", "-extfile", ext});
}

}  // namespace

TestPki make_test_pki(const std::string& dir) {
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=Kestrelview test authority"});
  make_server_cert(dir, "localhost", "DNS:localhost,IP:127.0.0.1");
  make_server_cert(dir, "other", "DNS:other.example");
  return {dir + "/ca.pem", dir + "/localhost.pem", dir + "/localhost.key", dir + "/other.pem", dir + "/other.key"};
}

bool wait_for_listener(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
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
  if (!wait_for_listener(port_)) throw std::runtime_error("tinyproxy did not start: " + process_->output());
}

TinyProxy::~TinyProxy() = default;

std::string TinyProxy::log() const {
  return kvtest::read_file(dir_->path() + "/tinyproxy.log") + process_->output();
}

}  // namespace kv::tunnel::testing
