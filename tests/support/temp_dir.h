#pragma once
// Temporary directories and small file helpers for tests.
#include <string>

namespace kvtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();  // removes the tree
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes content to path()/name (creating parent folders) and returns the full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

// A TCP port that was free on 127.0.0.1 a moment ago.
int free_tcp_port();

}  // namespace kvtest
