/*
 * Maps a colour mode name to its bytes per pixel, the factor used to check a pixel buffer's
 * length. Modes other than L, P, RGB and RGBA give 0.
 */
#include "sharing/image.h"

namespace kv::sharing {

int bytes_per_pixel(const std::string& mode) {
  if (mode == "L" || mode == "P") {
    return 1;
  }
  if (mode == "RGB") {
    return 3;
  }
  if (mode == "RGBA") {
    return 4;
  }
  return 0;
}

}  // namespace kv::sharing
