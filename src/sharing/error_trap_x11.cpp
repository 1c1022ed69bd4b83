#include "sharing/error_trap_x11.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace kv::sharing::x11 {

namespace {
std::mutex trap_mutex;
// Guarded by trap_mutex: only the thread holding a trap installs and reads these.
Display* trapped_display = nullptr;
int first_error_code = 0;
unsigned char first_request_code = 0;
XErrorHandler previous_handler = nullptr;

int record_error(Display* display, XErrorEvent* event) {
  if (display != trapped_display) {
    return previous_handler != nullptr ? previous_handler(display, event) : 0;
  }
  if (first_error_code == 0) {
    first_error_code = event->error_code;
    first_request_code = event->request_code;
  }
  return 0;
}
}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  trap_mutex.lock();
  XSync(display_, False);  // errors of earlier requests do not belong to this trap
  trapped_display = display_;
  first_error_code = 0;
  previous_handler = XSetErrorHandler(record_error);
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  XSetErrorHandler(previous_handler);
  trapped_display = nullptr;
  trap_mutex.unlock();
}

std::string ErrorTrap::sync_and_take_error() {
  XSync(display_, False);
  if (first_error_code == 0) {
    return {};
  }
  char text[256] = {};
  XGetErrorText(display_, first_error_code, text, sizeof text);
  std::string message = fmt::format("X error {} ({}) in request {}", static_cast<int>(first_error_code), text,
                                    static_cast<int>(first_request_code));
  first_error_code = 0;
  return message;
}

namespace {
std::mutex connections_mutex;
std::map<Display*, bool*> watched_connections;
XIOErrorHandler previous_io_handler = nullptr;

// The process-wide handler: for our connections it returns, so that Xlib goes on to the
// connection's own exit handler below instead of ending the process.
int io_error(Display* display) {
  {
    std::lock_guard lock(connections_mutex);
    auto it = watched_connections.find(display);
    if (it != watched_connections.end()) {
      *it->second = true;
      return 0;
    }
  }
  return previous_io_handler != nullptr ? previous_io_handler(display) : 0;
}

void connection_lost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }
}  // namespace

void keep_process_on_connection_loss(Display* display, bool* lost) {
  static std::once_flag installed;
  std::call_once(installed, [] { previous_io_handler = XSetIOErrorHandler(io_error); });
  {
    std::lock_guard lock(connections_mutex);
    watched_connections[display] = lost;
  }
  XSetIOErrorExitHandler(display, connection_lost, lost);
}

void release_connection(Display* display, const bool* lost) {
  std::lock_guard lock(connections_mutex);
  // Only our own entry: once closed, the same address may already be another connection.
  auto it = watched_connections.find(display);
  if (it != watched_connections.end() && it->second == lost) {
    watched_connections.erase(it);
  }
}

}  // namespace kv::sharing::x11
