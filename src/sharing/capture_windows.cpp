// Whole-screen capture on Windows through GDI: the primary screen's device context is
// copied into a 32-bit top-down DIB section, whose BGRX rows are turned into RGB. Built
// only on Windows.
#include <windows.h>

#include <stdexcept>

#include "sharing/capture.h"

namespace kv::sharing {

namespace {

class GdiFullscreenCapture final : public ScreenCapture {
 public:
  Image capture() override {
    // Size of the primary screen in pixels; a zero or negative value stops the capture before any
    // GDI object exists.
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width <= 0 || height <= 0) throw std::runtime_error("GetSystemMetrics gave no screen size");

    HDC screen = GetDC(nullptr);
    if (!screen) throw std::runtime_error("GetDC failed");
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // negative: rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // The memory context's previous object is kept so it can be selected back before the DIB is
    // deleted.
    HGDIOBJ old = bitmap ? SelectObject(memory, bitmap) : nullptr;
    // No bitmap counts as a failed copy; CAPTUREBLT also copies layered windows shown over the
    // screen.
    const bool copied = bitmap && BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY | CAPTUREBLT);

    // Left empty unless the copy succeeded.
    Image image;
    if (copied) {
      image.width = width;
      image.height = height;
      image.mode = "RGB";
      image.pixels.resize(static_cast<size_t>(width) * height * 3);
      const auto* src = static_cast<const unsigned char*>(bits);
      auto* dst = image.pixels.data();
      // Each 32-bit pixel is blue, green, red, padding in memory; rows of 32-bit pixels carry no
      // padding, so the buffer is scanned as one run.
      for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
        dst[3 * i] = src[4 * i + 2];
        dst[3 * i + 1] = src[4 * i + 1];
        dst[3 * i + 2] = src[4 * i];
      }
    }
    // The DIB and both device contexts are released before the failure is thrown, so the error
    // path frees the same objects as success.
    if (old) SelectObject(memory, old);
    if (bitmap) DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!copied) throw std::runtime_error("BitBlt of the screen failed");
    return image;
  }
};

}  // namespace

std::unique_ptr<ScreenCapture> make_platform_fullscreen_capture() { return std::make_unique<GdiFullscreenCapture>(); }

}  // namespace kv::sharing
