/*
 * Runs a test's child program with fork and exec, sending its stdout and stderr to a fresh
 * temporary file that output() rereads in full on each call. The constructor merges the extra
 * environment into a copy of the current one. The child gets its own process group and /dev/null
 * as stdin. wait() caches the first exit status it reaps, after which signal() and kill() do
 * nothing. The destructor kills the group and deletes the output file.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kvtest {

namespace {
// mkstemp creates the file, so it already exists when the child opens it with O_WRONLY and no
// O_CREAT. Only the path is kept.
std::string make_output_path() {
  char tmpl[] = "/tmp/kvtest-out-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return tmpl;
}
}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env)
    : out_path_(make_output_path()) {
  std::vector<std::string> envs;
  // Copies each inherited entry unless env has one with the same name (the text before '='). For
  // example, env {"DISPLAY=:5"} drops the inherited DISPLAY, and the new one is appended after the
  // loop.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& add : env)
      if (add.substr(0, add.find('=')) == name) replaced = true;
    if (!replaced) envs.push_back(entry);
  }
  for (const auto& add : env) envs.push_back(add);

  // The char* arrays point into argv and envs and are built before fork, so the child needs no
  // allocation before exec.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    int null_in = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (null_in >= 0) dup2(null_in, 0);
    // A new process group whose ID is the child's pid lets kill() signal -pid_ and reach anything
    // the child started.
    setpgid(0, 0);
    // execve takes the path as given. If it fails, execvpe searches PATH. Exit code 127 means
    // neither ran.
    execve(cargv[0], cargv.data(), cenv.data());
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
}

Process::~Process() {
  kill();
  unlink(out_path_.c_str());
}

std::string Process::output() const {
  std::ifstream in(out_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return output().find(text) != std::string::npos;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal gives 128 plus the signal, e.g. 137 after SIGKILL (9).
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Kills the group, then the pid itself, then reaps for up to 10 seconds so status_ gets set.
void Process::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

// The compile-time KV_BINARY_DIR macro wins. Otherwise the environment variable is used, else the
// current directory.
std::string built_program(const std::string& name) {
#ifdef KV_BINARY_DIR
  return std::string(KV_BINARY_DIR) + "/bin/" + name;
#else
  const char* dir = std::getenv("KV_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/" + name;
#endif
}

}  // namespace kvtest
