#pragma once
// Test helper: a one-purpose HTTP server on 127.0.0.1 that answers every GET with a fixed
// status and body, or accepts and never answers. Runs on its own thread, stopped and
// joined by the destructor, so each test cleans up its port and thread.
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class HttpServer {
 public:
  // body unset: accept connections and never answer them.
  explicit HttpServer(std::optional<std::string> body, int status = 200);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  int requests() const { return requests_.load(); }

 private:
  void run();
  std::optional<std::string> body_;
  int status_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace kvtest
