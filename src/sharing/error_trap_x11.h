#pragma once
// RAII trap for X protocol errors on one display connection. Xlib's default handler
// ends the process on any error, which a capture of a vanished window or a refused
// request must never do. While a trap lives, errors of its display are recorded
// instead; errors of other connections go to whatever handler was there before.
//
// Xlib's error handler is process-wide, so traps are serialised by a process-wide
// mutex: a second thread that wants a trap waits until the first is gone.
#include <X11/Xlib.h>

#include <string>

namespace kv::sharing::x11 {

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Flushes the requests made so far (XSync) and returns the first error recorded for
  // this display since the trap was made, or an empty text when there was none.
  std::string sync_and_take_error();

 private:
  Display* display_;
};

}  // namespace kv::sharing::x11
