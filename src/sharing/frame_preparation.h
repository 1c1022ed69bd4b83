#pragma once
// Frame preparation: turns one captured RGB picture into the frame that is compared,
// stored and sent — fewer levels per channel, then the configured colour mode, then a
// round trip through the configured image format. Pure functions of their inputs, run
// on the streamer's thread.
#include <optional>
#include <string>

#include "settings/settings.h"
#include "sharing/image.h"
#include "sharing/image_codecs.h"

namespace kv::sharing {

// Difference frames are in use; switched off, every frame would be a key frame.
inline constexpr bool USE_DIFF = true;

// The three quality settings, read from the shared settings once per frame.
struct FrameSettings {
  std::optional<int> colors;
  std::optional<std::string> color_mode;
  std::optional<std::string> format;
};

// The three values as the shared settings hold them at this moment.
FrameSettings frame_settings_of(const kv::Settings& settings);

// Whether a colour depth gives a usable ratio (256 / colors, at least 1).
bool colors_in_range(int colors);

// Every channel value v becomes (v / ratio) * ratio, ratio = 256 / colorCount, for "L",
// "RGB" and "RGBA" (alpha included). Throws std::invalid_argument "Error when changing
// color mode: {mode}." for any other mode; a colorCount outside 1..256 is refused too.
Image change_color_depth(const Image& image, int colorCount);

// The standard conversions of an RGB image: grey by the ITU-R 601 luma weights, palette
// by the nearest entry of the fixed palette (no dithering).
Image rgb_to_grey(const Image& rgb);
Image rgb_to_palette(const Image& rgb);
// Any decoded picture to RGB: grey replicated, palette indices looked up in `palette`
// (RGB triples; the fixed palette when empty).
Image to_rgb(const DecodedImage& decoded);
// A decoded picture in the wanted mode ("L", "P" or "RGB").
Image convert_to_mode(const DecodedImage& decoded, const std::string& mode);
Image convert_to_mode(DecodedImage&& decoded, const std::string& mode);

// The prepared frame, in settings.color_mode and the capture's size. colors outside
// 1..256 or unset mean full depth (the streamer reports a bad value). Throws
// std::invalid_argument for an unknown colour mode or format and std::runtime_error
// when the codec fails.
Image compress_image(const Image& image, const FrameSettings& settings);
// The same with colors, color_mode and format read from the shared settings now, so a
// change by the settings dialog or by adaptation applies from the next frame on.
Image compress_image(const Image& image, const kv::Settings& settings);

// The picture at the configured depth and mode without the format round trip; what the
// streamer sends when the round trip fails. An unusable colour mode leaves it in RGB.
Image prepare_without_round_trip(const Image& image, const FrameSettings& settings);

}  // namespace kv::sharing
