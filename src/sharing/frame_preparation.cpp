/*
 * Turns a captured RGB picture into the frame the streamer compares and sends. The steps are depth
 * reduction on the RGB values, conversion to grey or palette, then an encode and decode through
 * the chosen format, so the frame equals what decoding that file yields. Formats that cannot hold
 * the mode are given RGB, and convert_to_mode brings the result back. convert_to_mode also settles
 * decoders that return another mode, or a palette other than the fixed one.
 * prepare_without_round_trip applies the first two steps without any codec.
 */
#include "sharing/frame_preparation.h"

#include <fmt/format.h>

#include <stdexcept>

#include "protocol/palette.h"

namespace kv::sharing {

namespace {

// The only target modes compress_image accepts. RGBA is handled by change_color_depth but is never
// a target.
bool known_mode(const std::string& mode) { return mode == "L" || mode == "P" || mode == "RGB"; }

Image reduce_if_asked(const Image& image, const FrameSettings& settings) {
  // A depth of 32 is skipped as well, so it keeps all 256 levels, even though change_color_depth
  // with 32 would map 100 to 96.
  if (settings.colors && *settings.colors != 32 && colors_in_range(*settings.colors)) {
    return change_color_depth(image, *settings.colors);
  }
  return image;
}

Image rgb_to(const Image& rgb, const std::string& mode) {
  if (mode == "L") {
    return rgb_to_grey(rgb);
  }
  if (mode == "P") {
    return rgb_to_palette(rgb);
  }
  return rgb;
}

}  // namespace

FrameSettings frame_settings_of(const kv::Settings& settings) {
  return FrameSettings{settings.colors.get(), settings.color_mode.get(), settings.format.get()};
}

Image compress_image(const Image& image, const kv::Settings& settings) {
  return compress_image(image, frame_settings_of(settings));
}

bool colors_in_range(int colors) { return colors >= 1 && colors <= 256; }

Image change_color_depth(const Image& image, int colorCount) {
  if (image.mode != "L" && image.mode != "RGB" && image.mode != "RGBA") {
    throw std::invalid_argument(fmt::format("Error when changing color mode: {}.", image.mode));
  }
  if (!colors_in_range(colorCount)) {
    throw std::invalid_argument(fmt::format("Colour depth {} is outside 1..256", colorCount));
  }
  // ratio is the width of one level band. For 4 colours ratio is 64, so 200 becomes 200/64*64 =
  // 192 and 63 becomes 0. When colorCount does not divide 256 the ratio rounds down: 3 colours
  // give ratio 85, and the levels are 0, 85, 170 and 255.
  const int ratio = 256 / colorCount;
  // A 256-entry lookup table, so each pixel byte costs one index instead of a division.
  std::uint8_t table[256];
  for (int v = 0; v < 256; ++v) {
    table[v] = static_cast<std::uint8_t>(v / ratio * ratio);
  }
  // Works on a copy, leaving the caller's image unchanged. Every byte is mapped, including alpha
  // for RGBA.
  Image out = image;
  for (auto& byte : out.pixels) {
    byte = table[byte];
  }
  return out;
}

Image rgb_to_grey(const Image& rgb) {
  // One grey byte per three input bytes. src walks the input three bytes at a time. Pure red
  // (255,0,0) gives (255*19595 + 0x8000) >> 16 = 76.
  Image out{rgb.width, rgb.height, "L", std::vector<std::uint8_t>(rgb.pixels.size() / 3)};
  const std::uint8_t* src = rgb.pixels.data();
  for (auto& grey : out.pixels) {
    // 0.299 R + 0.587 G + 0.114 B in 16-bit fixed point, rounded.
    grey = static_cast<std::uint8_t>((src[0] * 19595 + src[1] * 38470 + src[2] * 7471 + 0x8000) >> 16);
    src += 3;
  }
  return out;
}

Image rgb_to_palette(const Image& rgb) {
  Image out{rgb.width, rgb.height, "P", std::vector<std::uint8_t>(rgb.pixels.size() / 3)};
  const std::uint8_t* src = rgb.pixels.data();
  for (auto& index : out.pixels) {
    // Each RGB triple is replaced by one palette index, so the output has a third of the input's
    // bytes.
    index = protocol::nearest_palette_index(src[0], src[1], src[2]);
    src += 3;
  }
  return out;
}

Image to_rgb(const DecodedImage& decoded) {
  const Image& in = decoded.image;
  if (in.mode == "RGB") {
    return in;
  }
  if (in.mode != "L" && in.mode != "P") {
    throw std::invalid_argument(fmt::format("Cannot convert mode {} to RGB", in.mode));
  }
  // Palette indices are looked up in the decoder's palette only when it has all 256 entries (768
  // bytes). A shorter or empty palette falls back to the fixed palette.
  Image out{in.width, in.height, "RGB", std::vector<std::uint8_t>(in.pixels.size() * 3)};
  std::uint8_t* dst = out.pixels.data();
  const auto& fixed = protocol::fixed_palette();
  for (std::uint8_t value : in.pixels) {
    if (in.mode == "L") {
      dst[0] = dst[1] = dst[2] = value;
    } else if (decoded.palette.size() >= 768) {
      dst[0] = decoded.palette[value * 3];
      dst[1] = decoded.palette[value * 3 + 1];
      dst[2] = decoded.palette[value * 3 + 2];
    } else {
      dst[0] = fixed[value][0];
      dst[1] = fixed[value][1];
      dst[2] = fixed[value][2];
    }
    dst += 3;
  }
  return out;
}

Image convert_to_mode(DecodedImage&& decoded, const std::string& mode) {
  // Moves the picture out when it is already in the wanted mode and carries no palette of its own.
  // Otherwise it defers to the copying overload, which checks the palette.
  if (decoded.image.mode == mode && (mode != "P" || decoded.palette.empty())) {
    return std::move(decoded.image);
  }
  return convert_to_mode(static_cast<const DecodedImage&>(decoded), mode);
}

Image convert_to_mode(const DecodedImage& decoded, const std::string& mode) {
  const Image& in = decoded.image;
  if (in.mode == mode) {
    // A palette image counts as already in the wanted mode only when its palette equals the fixed
    // palette entry for entry. Otherwise its indices would stand for other colours, so it is taken
    // through RGB and indexed again.
    bool foreign_palette = mode == "P" && !decoded.palette.empty() && [&] {
      const auto& fixed = protocol::fixed_palette();
      for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) {
          if (decoded.palette[i * 3 + c] != fixed[i][c]) {
            return true;
          }
        }
      }
      return false;
    }();
    if (!foreign_palette) {
      return in;
    }
  }
  // Every other case goes through RGB: first to RGB with the image's own palette, then to the
  // wanted mode.
  return rgb_to(to_rgb(decoded), mode);
}

Image prepare_without_round_trip(const Image& image, const FrameSettings& settings) {
  Image reduced = reduce_if_asked(image, settings);
  // An unknown or unset colour mode leaves the reduced RGB as it is instead of throwing.
  if (settings.color_mode && known_mode(*settings.color_mode)) {
    return rgb_to(reduced, *settings.color_mode);
  }
  return reduced;
}

// Formats that cannot hold the configured mode carry the picture as RGB through the
// round trip, and the decoded RGB is brought back to the mode afterwards:
//   "P" in PPM, JPEG, JPEG2000 and WebP: palette colours out, nearest entry back
//       (exact for the lossless formats, since every fixed colour maps to itself);
//   "L" in WebP: grey replicated out, luma back.
// Decoders may also hand back another mode than was written (an 8-bit file whose
// palette happens to be the grey ramp, for instance); convert_to_mode settles that too.
Image compress_image(const Image& image, const FrameSettings& settings) {
  if (image.mode != "RGB") {
    throw std::invalid_argument(fmt::format("A capture must be RGB, not {}", image.mode));
  }
  // An unset mode becomes the empty string, which known_mode refuses, so it is reported as
  // unknown.
  const std::string mode = settings.color_mode.value_or("");
  if (!known_mode(mode)) {
    throw std::invalid_argument(fmt::format("Unknown colour mode {}", settings.color_mode.value_or("(unset)")));
  }
  // An unset format becomes "(unset)", which the codec lookup refuses with std::invalid_argument.
  const std::string format = settings.format.value_or("(unset)");
  const bool reduce = settings.colors && *settings.colors != 32 && colors_in_range(*settings.colors);
  std::optional<Image> reduced;
  if (reduce) {
    reduced = change_color_depth(image, *settings.colors);
  }
  const Image& rgb = reduced ? *reduced : image;
  std::vector<std::uint8_t> file;
  // RGB goes straight to the encoder. L and P frames are encoded as they are when the format holds
  // that mode. Otherwise they are expanded to RGB through the fixed palette, since the palette
  // passed is empty.
  if (mode == "RGB") {
    file = encode_image(rgb, format);
  } else {
    Image frame = rgb_to(rgb, mode);
    file = encode_image(format_holds_mode(format, mode) ? frame : to_rgb(DecodedImage{std::move(frame), {}}), format);
  }
  // Whatever mode the decoder returns is brought back to the configured mode. For a lossless
  // format that holds the mode, this reproduces the converted frame exactly.
  Image decoded = convert_to_mode(decode_image(file, format), mode);
  // If a codec returns another size, a runtime_error naming both sizes is thrown and the frame is
  // not passed on.
  if (decoded.width != image.width || decoded.height != image.height) {
    throw std::runtime_error(fmt::format("{} round trip changed the size from {}x{} to {}x{}", format, image.width,
                                         image.height, decoded.width, decoded.height));
  }
  return decoded;
}

}  // namespace kv::sharing
