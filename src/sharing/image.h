#pragma once
// An in-memory picture as it moves along the ask side's frame path: capture hands one
// over in "RGB", preparation turns it into the configured mode. Pixel bytes are rows from
// the top, each row left to right, with no padding between rows. A value type: whoever
// holds it owns it, and it is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::sharing {

struct Image {
  int width = 0;
  int height = 0;
  std::string mode;  // "L", "P", "RGB" or "RGBA"
  std::vector<std::uint8_t> pixels;

  bool operator==(const Image&) const = default;
};

// Bytes per pixel of a mode; 0 for a mode this program does not handle.
int bytes_per_pixel(const std::string& mode);

}  // namespace kv::sharing
