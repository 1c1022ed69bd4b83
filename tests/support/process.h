#pragma once
// A child process started by a test: argv and extra environment in, standard output and
// standard error captured to a file the test can read at any time. The destructor kills
// the child (SIGKILL) if it is still running, so a failing test leaves nothing behind.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

class Process {
 public:
  // env entries are "NAME=value" and are added to (or replace in) the current environment.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Everything the child wrote to stdout and stderr so far.
  std::string output() const;
  // Waits until output() contains text; false on time-out or if the child ended first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
  // Exit status once ended (128+signal for a signal), or nullopt after the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  void kill();

 private:
  int pid_ = -1;
  std::string out_path_;
  std::optional<int> status_;
};

// Path of a program built in this tree (KV_BINARY_DIR/bin/name).
std::string built_program(const std::string& name);

}  // namespace kvtest
