#include "support/relay_process.h"

#include <signal.h>

#include <algorithm>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kvtest {

// tls_ is only a search for "--tls-cert" among the extra arguments, and picks the wss/https
// schemes.
RelayProcess::RelayProcess(std::vector<std::string> extra_args)
    : port_(free_tcp_port()),
      tls_(std::find(extra_args.begin(), extra_args.end(), "--tls-cert") != extra_args.end()) {
  std::vector<std::string> argv{built_program("kestrelview-relay"), "--listen", "127.0.0.1:" + std::to_string(port_)};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<Process>(argv);
  // A relay that exits at once (bad arguments, port taken) fails the test without the wait.
  const bool listening = eventually([this] { return port_accepts(port_) || !process_->running(); }) &&
                         port_accepts(port_);
  if (!listening) {
    const std::string out = process_->output();
    process_->kill();
    throw std::runtime_error("kestrelview-relay did not start listening: " + out);
  }
}

RelayProcess::~RelayProcess() = default;

std::string RelayProcess::ws_url(const std::string& host) const {
  return std::string(tls_ ? "wss" : "ws") + "://" + host + ":" + std::to_string(port_) + "/";
}

std::string RelayProcess::http_url(const std::string& host) const {
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::string RelayProcess::output() const { return process_->output(); }

bool RelayProcess::running() { return process_->running(); }

void RelayProcess::kill() { process_->kill(); }

bool RelayProcess::stop(std::chrono::milliseconds timeout) {
  // An already ended relay counts as stopped.
  if (!process_->running()) return true;
  process_->signal(SIGTERM);
  return process_->wait(timeout).has_value();
}

}  // namespace kvtest
