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

// Xlib ends the process when a display connection breaks (the server went away). For a
// connection opened by this program's capture or input code that would take the whole
// program down with it; instead the connection is marked lost (*lost becomes true), the
// failed call returns, and the owner reports the loss as an ordinary failure. Other
// connections keep whatever handling they had. Call release_connection before closing
// the display; *lost must live until then.
void keep_process_on_connection_loss(Display* display, bool* lost);
void release_connection(Display* display, const bool* lost);

}  // namespace kv::sharing::x11
