/*
 * Paints a fixed RGB pattern or a solid colour over the whole root window of an X display as an
 * ordinary client, and computes the bytes a capture of the pattern should give. pattern_channel is
 * the one definition of the pattern: paint_pattern uses it both to fill the XImage it uploads and
 * to build the expected buffer, so the two always agree. Each painting call opens its own display
 * connection, syncs and closes it, so calls share no state.
 */
#include "sharing/test_pattern_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kv::sharing::testing {

// Each channel wraps modulo 256 through the cast: at x=10, y=4 the channels are 74, 10^12=6 and
// 255-20+3=238, and at x=40, y=0 channel 0 is 280, stored as 24.
std::uint8_t pattern_channel(int x, int y, int channel) {
  switch (channel) {
    case 0:
      return static_cast<std::uint8_t>(x * 7 + y);
    case 1:
      return static_cast<std::uint8_t>(x ^ (y * 3));
    default:
      return static_cast<std::uint8_t>(255 - y * 5 + x / 3);
  }
}

std::vector<std::uint8_t> paint_pattern(const std::string& display_name, int width, int height) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    throw std::runtime_error("cannot open " + display_name);
  }
  int screen = DefaultScreen(display);
  int screen_width = DisplayWidth(display, screen);
  int screen_height = DisplayHeight(display, screen);
  // XDestroyImage frees the data with free(), so it must come from malloc.
  auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(screen_width) * screen_height * 4));
  // A bytes_per_line of 0 lets Xlib compute the row length from the width and the 32-bit pad.
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0, data,
                               screen_width, screen_height, 32, 0);
  for (int y = 0; y < screen_height; ++y) {
    for (int x = 0; x < screen_width; ++x) {
      // Packs the channels as 0xRRGGBB, with channel 0 in the high byte.
      unsigned long pixel = (static_cast<unsigned long>(pattern_channel(x, y, 0)) << 16) |
                            (static_cast<unsigned long>(pattern_channel(x, y, 1)) << 8) | pattern_channel(x, y, 2);
      XPutPixel(image, x, y, pixel);
    }
  }
  GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  XPutImage(display, DefaultRootWindow(display), gc, image, 0, 0, 0, 0, screen_width, screen_height);
  // Blocks until the server has processed the upload, so the root window already shows the pattern
  // when the function returns.
  XSync(display, False);
  XFreeGC(display, gc);
  XDestroyImage(image);
  XCloseDisplay(display);

  // Only the width x height top-left part, row by row, three bytes per pixel in channel order.
  std::vector<std::uint8_t> expected;
  expected.reserve(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        expected.push_back(pattern_channel(x, y, c));
      }
    }
  }
  return expected;
}

void paint_solid(const std::string& display_name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    throw std::runtime_error("cannot open " + display_name);
  }
  int screen = DefaultScreen(display);
  GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  // Same 0xRRGGBB packing as paint_pattern.
  XSetForeground(display, gc, (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b);
  XFillRectangle(display, DefaultRootWindow(display), gc, 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
                 static_cast<unsigned>(DisplayHeight(display, screen)));
  XSync(display, False);
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

}  // namespace kv::sharing::testing
