/*
 * Builds the screen capturer named by the backend and forwards each grab to it. The region backend
 * records a rectangle of the announced size at the top-left corner and captures only that.
 * fullscreen captures the whole screen and leaves mon_ at its zero defaults.
 */
#include "sharing/grab.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kv::sharing {

Grab::Grab(int screen_width, int screen_height, std::optional<std::string> backend, std::optional<std::string> display)
    : backend_(backend.value_or("region")), screen_width_(screen_width), screen_height_(screen_height) {
  if (backend_ == "region") {
    mon_ = CaptureRect{0, 0, screen_width_, screen_height_};
    capture_ = make_x11_region_capture(display, mon_.left, mon_.top, mon_.width, mon_.height);
  } else if (backend_ == "fullscreen") {
    capture_ = make_x11_fullscreen_capture(display);
  } else {
    throw std::runtime_error(fmt::format("Backend error: {} Not found", backend_));
  }
}

Image Grab::grab() { return capture_->capture(); }

}  // namespace kv::sharing
