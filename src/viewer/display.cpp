/*
 * Turns rebuilt frames into the RGB pictures the viewer paints. image_to_bpm expands grey and
 * palette pixels to three bytes each. fit_size picks a size inside a box that keeps the aspect
 * ratio. resize combines the two and hands RGB data to a per-thread libswscale Lanczos scaler only
 * when the fitted size is smaller. resize relies on fit_size never returning more than its first
 * argument, so the scaler only shrinks. should_maximise compares the remote screen with the
 * window's client area side by side.
 */
#include "viewer/display.h"

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "protocol/palette.h"

namespace kv::viewer {

// An unknown mode (bpp 0), a non-positive side or too few bytes all give an empty result, so the
// loops below never read past the input.
Pixels image_to_bpm(const Pixels& image, int width, int height, std::string_view color_mode) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  int bpp = bytes_per_pixel(color_mode);
  if (bpp == 0 || width <= 0 || height <= 0 || image.size() < n * static_cast<std::size_t>(bpp)) return {};
  // RGB input longer than the frame is cut to exactly width*height*3 bytes.
  if (color_mode == "RGB") return Pixels(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n * 3));
  Pixels out(n * 3);
  auto* o = out.data();
  if (color_mode == "L") {
    for (std::size_t i = 0; i < n; ++i, o += 3) o[0] = o[1] = o[2] = image[i];
  } else {
    // Only "P" reaches here, since bytes_per_pixel accepts just "L", "P" and "RGB". Each byte
    // picks a palette entry whose first three bytes are copied.
    const auto& palette = protocol::fixed_palette();
    for (std::size_t i = 0; i < n; ++i, o += 3) std::memcpy(o, palette[image[i]].data(), 3);
  }
  return out;
}

Size fit_size(Size before, Size within) {
  if (before.width <= within.width && before.height <= within.height) return before;
  const int w_max = std::max(within.width, 1), h_max = std::max(within.height, 1);
  // Whichever side limits is set exactly; the other follows the aspect ratio, rounded
  // to the nearest pixel and kept inside the box.
  double sx = static_cast<double>(w_max) / before.width, sy = static_cast<double>(h_max) / before.height;
  Size out;
  // For example, 1920x1080 in 960x600 gives sx 0.5 and sy about 0.556, so the width is set to 960
  // and the height is lround(540) = 540.
  if (sx <= sy) {
    out.width = std::min(w_max, before.width);
    out.height = static_cast<int>(std::lround(before.height * sx));
  } else {
    out.height = std::min(h_max, before.height);
    out.width = static_cast<int>(std::lround(before.width * sy));
  }
  // The clamps catch rounding to zero. For example, 10x1000 in 100x5 gives a width of lround(0.05)
  // = 0, which is raised to 1.
  out.width = std::clamp(out.width, 1, std::min(w_max, before.width));
  out.height = std::clamp(out.height, 1, std::min(h_max, before.height));
  return out;
}

namespace {
struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
}  // namespace

Image resize(const Pixels& image, std::string_view color_mode, Size size_before, Size size_after) {
  if (color_mode != "RGB" && color_mode != "L") return {};
  Size target = fit_size(size_before, size_after);
  const std::size_t rgb_bytes =
      static_cast<std::size_t>(size_before.width) * static_cast<std::size_t>(size_before.height) * 3;
  // An RGB frame is scaled straight from the caller's buffer; only grey needs converting.
  Pixels converted;
  const Pixels* rgb = &image;
  // Converting also when nothing is scaled means an unscaled result is always a fresh RGB copy,
  // never the caller's buffer.
  if (color_mode != "RGB" || target == size_before) {
    converted = image_to_bpm(image, size_before.width, size_before.height, color_mode);
    rgb = &converted;
  }
  if (rgb->size() < rgb_bytes || rgb_bytes == 0) return {};
  if (target == size_before) return {size_before, std::move(converted)};

  static std::once_flag quiet;
  // Limits libav logging to errors, once per process, however many threads call resize.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  // The scaler context is costly to set up; keep one per thread for repeated sizes.
  thread_local std::unique_ptr<SwsContext, SwsDeleter> ctx;
  // release hands the old context to sws_getCachedContext, which reuses it when every parameter
  // matches and otherwise frees it and creates a new one; the unique_ptr then owns whatever comes
  // back.
  ctx.reset(sws_getCachedContext(ctx.release(), size_before.width, size_before.height, AV_PIX_FMT_RGB24, target.width,
                                 target.height, AV_PIX_FMT_RGB24, SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr,
                                 nullptr));
  if (!ctx) return {};
  Image out{target, Pixels(static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height) * 3)};
  const std::uint8_t* src[4] = {rgb->data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {size_before.width * 3, 0, 0, 0};
  std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {target.width * 3, 0, 0, 0};
  // sws_scale returns the number of output rows written; anything other than the full target
  // height counts as failure.
  if (sws_scale(ctx.get(), src, src_stride, 0, size_before.height, dst, dst_stride) != target.height) return {};
  return out;
}

bool should_maximise(Size remote, Size client_area) {
  return client_area.width < remote.width || client_area.height < remote.height;
}

}  // namespace kv::viewer
