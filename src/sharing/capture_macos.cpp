// Whole-screen capture on macOS through Core Graphics: the main display's image is drawn
// into an RGBX bitmap context of the display's size in points, so that a high-density
// screen yields the size the rest of the program measures, and turned into RGB. Built
// only on macOS.
#include <CoreGraphics/CoreGraphics.h>

#include <stdexcept>
#include <vector>

#include "sharing/capture.h"

namespace kv::sharing {

namespace {

class CoreGraphicsFullscreenCapture final : public ScreenCapture {
 public:
  Image capture() override {
    const CGDirectDisplayID display = CGMainDisplayID();
    const CGRect bounds = CGDisplayBounds(display);
    const int width = static_cast<int>(bounds.size.width);
    const int height = static_cast<int>(bounds.size.height);
    CGImageRef shot = CGDisplayCreateImage(display);
    if (!shot || width <= 0 || height <= 0) {
      if (shot) CGImageRelease(shot);
      throw std::runtime_error("CGDisplayCreateImage failed");
    }
    std::vector<unsigned char> rgbx(static_cast<size_t>(width) * height * 4);
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGContextRef context = CGBitmapContextCreate(rgbx.data(), width, height, 8, static_cast<size_t>(width) * 4, space,
                                                 kCGImageAlphaNoneSkipLast | kCGBitmapByteOrder32Big);
    CGColorSpaceRelease(space);
    if (!context) {
      CGImageRelease(shot);
      throw std::runtime_error("CGBitmapContextCreate failed");
    }
    CGContextSetInterpolationQuality(context, kCGInterpolationHigh);
    CGContextDrawImage(context, CGRectMake(0, 0, width, height), shot);
    CGContextRelease(context);
    CGImageRelease(shot);

    Image image{width, height, "RGB", std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
    for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
      image.pixels[3 * i] = rgbx[4 * i];
      image.pixels[3 * i + 1] = rgbx[4 * i + 1];
      image.pixels[3 * i + 2] = rgbx[4 * i + 2];
    }
    return image;
  }
};

}  // namespace

std::unique_ptr<ScreenCapture> make_platform_fullscreen_capture() {
  return std::make_unique<CoreGraphicsFullscreenCapture>();
}

}  // namespace kv::sharing
