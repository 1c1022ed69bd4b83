#pragma once
// The platform edge of screen capture. Portable code (Grab, the streamer) sees only this
// interface; the X11 versions live in capture_x11.cpp and never leak X headers.
//
// A capturer owns its connection to the display system and is used by one thread at a
// time (the streamer's); capture() hands over an RGB image the caller then owns.
// Failures of the display system are thrown as std::runtime_error.
#include <memory>
#include <optional>
#include <string>

#include "sharing/image.h"

namespace kv::sharing {

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual Image capture() = 0;
};

// The rectangle left, top, width x height of the screen of X display `display`
// ($DISPLAY when unset). The connection and the shared-memory segment are set up here,
// once, and reused by every capture.
std::unique_ptr<ScreenCapture> make_x11_region_capture(const std::optional<std::string>& display, int left, int top,
                                                       int width, int height);

// The same through XGetImage only, the path taken when the server lacks MIT-SHM; kept
// callable so that both paths can be checked and measured on one server.
std::unique_ptr<ScreenCapture> make_x11_region_capture_without_shm(const std::optional<std::string>& display,
                                                                   int left, int top, int width, int height);

// The whole root window of X display `display` at its size at the moment of each capture.
std::unique_ptr<ScreenCapture> make_x11_fullscreen_capture(const std::optional<std::string>& display);

// The platform's own whole-screen capture: GDI on Windows (capture_windows.cpp), Core
// Graphics on macOS (capture_macos.cpp). Declared everywhere, built only there.
std::unique_ptr<ScreenCapture> make_platform_fullscreen_capture();

}  // namespace kv::sharing
