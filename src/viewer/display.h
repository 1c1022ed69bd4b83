#pragma once
// Turning a rebuilt frame into the RGB picture the viewer shows: colour conversion of
// grey and palette frames, the fitted size, and Lanczos down-scaling through libswscale.
// Pure functions; the viewer calls them on the GUI thread, benchmarks from their own.
#include <cstdint>
#include <string_view>
#include <vector>

#include "viewer/frame_rebuild.h"

namespace kv::viewer {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Image {
  Size size;
  Pixels pixels;  // RGB rows, top row first
};

// RGB pixels of a frame: "RGB" unchanged, "L" as equal red, green and blue, "P" through
// the fixed palette both sides share. Empty when the frame is shorter than its size
// requires or the mode is unknown.
Pixels image_to_bpm(const Pixels& image, int width, int height, std::string_view color_mode);

// The largest size within `within` that keeps the aspect ratio of `before`, never
// larger than `before`; a size that already fits is returned unchanged. Each side is at
// least one pixel.
Size fit_size(Size before, Size within);

// Scales an "RGB" or "L" image down to fit_size(size_before, size_after) with a Lanczos
// filter; the result is RGB. An image that fits is returned unscaled (converted to RGB).
// An empty image comes back for data shorter than size_before needs.
Image resize(const Pixels& image, std::string_view color_mode, Size size_before, Size size_after);

// Whether a remote screen of this size needs the viewer maximised on a display whose
// client area is `client_area` (otherwise the window is fitted to show it at full size).
bool should_maximise(Size remote, Size client_area);

}  // namespace kv::viewer
