/*
 * Starts an Xvfb child, learns its display number through a pipe, and lets a test point DISPLAY at
 * a display for the length of a scope. The constructor blocks until Xvfb reports its number or 20
 * seconds pass, and throws with the child's output when no number arrived.
 */
#include "support/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace kvtest {

Xvfb::Xvfb(int width, int height, int depth) {
  // Xvfb writes its display number to the descriptor given with -displayfd once it
  // accepts connections; a pipe inherited by the child carries it back.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  process_ = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
      "-nolisten", "tcp", "-noreset", "+extension", "XTEST", "+extension", "MIT-SHM"});
  // Closing the parent's write end lets read return 0 once the child exits without writing,
  // instead of waiting out the deadline.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms per round, so the deadline is checked even when nothing arrives.
    if (poll(&p, 1, 100) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
      // Reads may deliver the number in pieces; only a newline ends it.
      if (number.find('\n') != std::string::npos) break;
    }
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) throw std::runtime_error("Xvfb did not start: " + process_->output());
  // For example, Xvfb writing "42\n" gives ":42".
  display_ = ":" + number;
}

Xvfb::~Xvfb() = default;

ScopedDisplay::ScopedDisplay(const std::string& display) {
  // Copies the old value now, because setenv may invalidate the pointer getenv returned; had_old_
  // keeps an unset variable apart from an empty one.
  const char* old = std::getenv("DISPLAY");
  had_old_ = old != nullptr;
  if (old) old_ = old;
  setenv("DISPLAY", display.c_str(), 1);
}

ScopedDisplay::~ScopedDisplay() {
  if (had_old_)
    setenv("DISPLAY", old_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace kvtest
