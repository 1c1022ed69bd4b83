#pragma once
// In-memory image files for the frame round trip. Each function handles one whole file
// in memory and is safe to call from any one thread at a time.
//
// Formats: "BMP", "IM", "PCX", "PPM" (written and read by this program), "JPEG", "PNG",
// "TIFF", "WebP", "JPEG2000" (through their libraries). Fixed parameters: JPEG quality 25,
// progressive with optimised tables; WebP quality 25 lossy; PNG level 9; JPEG 2000
// reversible 5/3 wavelet; the others uncompressed. A "P" image is always written with
// the fixed palette shared with the viewer.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sharing/image.h"

namespace kv::sharing {

struct DecodedImage {
  Image image;
  std::vector<std::uint8_t> palette;  // RGB triples, only for mode "P"
};

// Whether `format` can store `mode` ("L", "P" or "RGB") as it is.
bool format_holds_mode(const std::string& format, const std::string& mode);

// Throws std::invalid_argument for an unknown format or a mode the format cannot hold,
// std::runtime_error when the codec fails.
std::vector<std::uint8_t> encode_image(const Image& image, const std::string& format);

// Throws std::runtime_error for a file that does not decode.
DecodedImage decode_image(std::span<const std::uint8_t> file, const std::string& format);

// The hand-written formats, exposed for the codec dispatcher.
namespace formats {
std::vector<std::uint8_t> encode_bmp(const Image& image);
DecodedImage decode_bmp(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> encode_ppm(const Image& image);
DecodedImage decode_ppm(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> encode_pcx(const Image& image);
DecodedImage decode_pcx(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> encode_im(const Image& image);
DecodedImage decode_im(std::span<const std::uint8_t> file);
}  // namespace formats

}  // namespace kv::sharing
