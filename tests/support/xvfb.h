#pragma once
// A private X server for one test: Xvfb on a display number it picks itself
// (-displayfd), killed by the destructor. Several may run at once, so a test can
// capture one display and show a window on another.
#include <memory>
#include <string>

namespace kvtest {

class Process;

class Xvfb {
 public:
  explicit Xvfb(int width = 1280, int height = 800, int depth = 24);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", ready to be used as DISPLAY.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Process> process_;
  std::string display_;
};

// Sets DISPLAY for this process while it lives, and restores the old value after.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display);
  ~ScopedDisplay();

 private:
  std::string old_;
  bool had_old_;
};

}  // namespace kvtest
