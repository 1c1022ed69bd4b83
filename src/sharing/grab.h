#pragma once
// Grab takes one picture of the shared screen per call, through the capture backend
// chosen when it is built: "region" (a fixed rectangle from the top-left corner, the
// size announced to the viewer) or "fullscreen" (the whole screen at its own size).
// Built on the thread that builds the streamer; afterwards used by the streamer's thread
// only. Owns its capturer, so the display connection lives exactly as long as the Grab.
#include <memory>
#include <optional>
#include <string>

#include "sharing/capture.h"
#include "sharing/image.h"

namespace kv::sharing {

struct CaptureRect {
  int top = 0;
  int left = 0;
  int width = 0;
  int height = 0;
};

class Grab {
 public:
  // backend unset means "region". display names the X display to capture ($DISPLAY when
  // unset). Throws std::runtime_error "Backend error: {name} Not found" for an unknown
  // backend, and the capturer's error when the display cannot be opened.
  Grab(int screen_width, int screen_height, std::optional<std::string> backend = std::nullopt,
       std::optional<std::string> display = std::nullopt);

  // One RGB picture; failures of the capture facility are thrown unchanged.
  Image grab();

  const std::string& backend() const { return backend_; }
  int screen_width() const { return screen_width_; }
  int screen_height() const { return screen_height_; }
  const CaptureRect& mon() const { return mon_; }

 private:
  std::string backend_;
  int screen_width_;
  int screen_height_;
  CaptureRect mon_;
  std::unique_ptr<ScreenCapture> capture_;
};

}  // namespace kv::sharing
