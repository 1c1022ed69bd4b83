// The four uncompressed formats this program writes itself. Each writer produces what
// common readers (PIL among them) accept; each reader accepts at least what the writer
// produces and checks every size against the file before touching pixels.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "protocol/palette.h"
#include "sharing/image_codecs.h"

namespace kv::sharing::formats {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

// Every reader failure goes through here, so a damaged file always surfaces as std::runtime_error
// with the format name and the reason in its message.
[[noreturn]] void bad(const char* format, const std::string& why) {
  throw std::runtime_error(fmt::format("{} file does not decode: {}", format, why));
}

// Little-endian: low byte first, so 0x1234 is written as 0x34, 0x12; put32 writes the low half
// before the high half.
void put16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
// Little-endian readers with no bounds check; callers first ensure the span holds at + 2 (or at +
// 4) bytes, as the 54- and 128-byte header checks do.
std::uint32_t get16(Span in, std::size_t at) { return in[at] | (in[at + 1] << 8); }
std::uint32_t get32(Span in, std::size_t at) { return get16(in, at) | (get16(in, at + 2) << 16); }

// Flattens the shared palette into consecutive RGB bytes; the writers index the result as 256
// triples.
Bytes fixed_palette_bytes() {
  Bytes out;
  for (const auto& entry : protocol::fixed_palette()) {
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

// A 768-byte ramp where entry i is (i, i, i), used both to write "L" images and to recognise them
// on reading.
Bytes grey_palette_bytes() {
  Bytes out;
  for (int i = 0; i < 256; ++i) {
    out.insert(out.end(), 3, static_cast<std::uint8_t>(i));
  }
  return out;
}

// An 8-bit image with a palette is "L" when the palette is the grey ramp, "P" otherwise.
DecodedImage indexed(int width, int height, Bytes pixels, Bytes palette) {
  DecodedImage out;
  // The whole palette is compared byte for byte with the ramp, so one differing entry makes the
  // image "P"; an "L" result keeps an empty palette.
  out.image = Image{width, height, palette == grey_palette_bytes() ? "L" : "P", std::move(pixels)};
  if (out.image.mode == "P") {
    out.palette = std::move(palette);
  }
  return out;
}

// Widening before the multiply keeps 65535 * 65535 from overflowing int.
std::size_t pixel_count(int width, int height) { return static_cast<std::size_t>(width) * height; }

// Takes long so a negative width from the PCX subtraction, or an oversized PPM or IM number,
// reaches this check intact; zero is rejected as well.
void check_size(const char* format, long width, long height) {
  // Large enough for any screen, small enough that width * height * 3 cannot overflow.
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
    bad(format, fmt::format("size {}x{}", width, height));
  }
}

// Both tables are built once on first use; any mode other than "P", including "L", gets the grey
// ramp.
const Bytes& palette_for(const Image& image) {
  static const Bytes fixed = fixed_palette_bytes();
  static const Bytes grey = grey_palette_bytes();
  return image.mode == "P" ? fixed : grey;
}

// Throws std::invalid_argument, not runtime_error, so callers can tell a mode the format cannot
// store from a codec failure.
void require_mode(const Image& image, std::initializer_list<const char*> modes, const char* format) {
  for (const char* mode : modes) {
    if (image.mode == mode) {
      return;
    }
  }
  throw std::invalid_argument(fmt::format("{} cannot hold mode {}", format, image.mode));
}

}  // namespace

// BMP: BITMAPINFOHEADER, bottom-up rows padded to 4 bytes; 24-bit BGR for "RGB", 8-bit
// with a 256-entry colour table for "L" (grey ramp) and "P" (the fixed palette).
Bytes encode_bmp(const Image& image) {
  require_mode(image, {"L", "P", "RGB"}, "BMP");
  const bool rgb = image.mode == "RGB";
  const int bpp = rgb ? 3 : 1;
  // Row bytes rounded up to a multiple of 4: width 5 gives 15 -> 16 bytes for RGB and 5 -> 8 for
  // 8-bit.
  const std::size_t stride = (static_cast<std::size_t>(image.width) * bpp + 3) / 4 * 4;
  // 256 colour-table entries of 4 bytes (blue, green, red, reserved), only for 8-bit images.
  const std::uint32_t table = rgb ? 0 : 256 * 4;
  // 14-byte file header plus 40-byte info header plus table: 54 for RGB, 1078 for 8-bit.
  const std::uint32_t offset = 14 + 40 + table;
  const std::size_t data = stride * image.height;
  Bytes out;
  out.reserve(offset + data);
  out.push_back('B');
  out.push_back('M');
  put32(out, static_cast<std::uint32_t>(offset + data));
  put32(out, 0);
  put32(out, offset);
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(image.width));
  // A positive height marks the rows as stored bottom-up.
  put32(out, static_cast<std::uint32_t>(image.height));
  put16(out, 1);
  put16(out, rgb ? 24 : 8);
  put32(out, 0);  // uncompressed
  put32(out, static_cast<std::uint32_t>(data));
  put32(out, 2835);  // 72 dpi
  put32(out, 2835);
  // Colours used is 256 for 8-bit images and 0 for RGB, which has no table.
  put32(out, rgb ? 0 : 256);
  put32(out, 0);
  if (!rgb) {
    const Bytes& palette = palette_for(image);
    for (int i = 0; i < 256; ++i) {
      // Table entries are stored blue, green, red, so each palette triple is written reversed,
      // followed by a zero pad byte.
      out.push_back(palette[i * 3 + 2]);
      out.push_back(palette[i * 3 + 1]);
      out.push_back(palette[i * 3]);
      out.push_back(0);
    }
  }
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * bpp;
  const std::size_t start = out.size();
  // Zero-filling here leaves the padding between row_bytes and stride as zeros.
  out.resize(start + data, 0);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + y * row_bytes;
    // Image row y lands at file row height - 1 - y, so the first stored row is the bottom of the
    // picture.
    std::uint8_t* dst = out.data() + start + stride * (image.height - 1 - y);
    if (rgb) {
      for (int x = 0; x < image.width; ++x, dst += 3, row += 3) {
        dst[0] = row[2];
        dst[1] = row[1];
        dst[2] = row[0];
      }
    } else {
      // Indexed rows are copied unchanged; the writers assume pixels holds width * height * bpp
      // bytes and do not check it.
      std::memcpy(dst, row, row_bytes);
    }
  }
  return out;
}

DecodedImage decode_bmp(Span in) {
  // 54 bytes covers the file header and the 40-byte info header whose fields are read below.
  if (in.size() < 54 || in[0] != 'B' || in[1] != 'M') {
    bad("BMP", "no BMP header");
  }
  const std::uint32_t offset = get32(in, 10);
  const std::uint32_t header = get32(in, 14);
  const auto width = static_cast<std::int32_t>(get32(in, 18));
  const auto raw_height = static_cast<std::int32_t>(get32(in, 22));
  const unsigned bits = get16(in, 28);
  const std::uint32_t compression = get32(in, 30);
  std::uint32_t colours = get32(in, 46);
  // Longer info headers are accepted since only their first 40 bytes are read; INT32_MIN is
  // refused because negating it overflows.
  if (header < 40 || compression != 0 || (bits != 8 && bits != 24) || raw_height == INT32_MIN) {
    bad("BMP", "unsupported layout");
  }
  const bool top_down = raw_height < 0;
  const int height = top_down ? -raw_height : raw_height;
  check_size("BMP", width, height);
  const int bpp = static_cast<int>(bits / 8);
  const std::size_t stride = (static_cast<std::size_t>(width) * bpp + 3) / 4 * 4;
  // Dividing instead of multiplying stride by height avoids overflow: with stride 16, height 10
  // and 150 bytes after the offset, 150 / 16 = 9 < 10, so the file is rejected.
  if (offset > in.size() || (in.size() - offset) / stride < static_cast<std::size_t>(height)) {
    bad("BMP", "pixel data is short");
  }
  Bytes pixels(pixel_count(width, height) * bpp);
  for (int y = 0; y < height; ++y) {
    // Choosing the source row by orientation makes the output top-down for both bottom-up and
    // top-down files.
    const std::uint8_t* row = in.data() + offset + stride * (top_down ? y : height - 1 - y);
    std::uint8_t* dst = pixels.data() + static_cast<std::size_t>(y) * width * bpp;
    if (bpp == 3) {
      for (int x = 0; x < width; ++x) {
        dst[x * 3] = row[x * 3 + 2];
        dst[x * 3 + 1] = row[x * 3 + 1];
        dst[x * 3 + 2] = row[x * 3];
      }
    } else {
      std::memcpy(dst, row, static_cast<std::size_t>(width));
    }
  }
  if (bpp == 3) {
    return DecodedImage{Image{width, height, "RGB", std::move(pixels)}, {}};
  }
  // A count of 0, or one above 256, is read as a full 256-entry table.
  if (colours == 0 || colours > 256) {
    colours = 256;
  }
  // The table starts right after the info header, whatever size that header declares.
  const std::size_t table = 14 + header;
  // The colour table must end at or before the pixel data offset.
  if (table + colours * 4 > offset) {
    bad("BMP", "colour table is short");
  }
  // Entries past the declared count stay black before indexed decides between "L" and "P".
  Bytes palette(256 * 3, 0);
  for (std::uint32_t i = 0; i < colours; ++i) {
    palette[i * 3] = in[table + i * 4 + 2];
    palette[i * 3 + 1] = in[table + i * 4 + 1];
    palette[i * 3 + 2] = in[table + i * 4];
  }
  return indexed(width, height, std::move(pixels), std::move(palette));
}

// PPM: binary "P6" for "RGB" and "P5" (the grey variant) for "L", maximum value 255.
Bytes encode_ppm(const Image& image) {
  // PPM has no palette, so "P" is refused here rather than written as grey.
  require_mode(image, {"L", "RGB"}, "PPM");
  // For a 640x480 RGB image the header is "P6\n640 480\n255\n", followed by the top-down
  // interleaved pixels unchanged.
  std::string header = fmt::format("{}\n{} {}\n255\n", image.mode == "RGB" ? "P6" : "P5", image.width, image.height);
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), image.pixels.begin(), image.pixels.end());
  return out;
}

DecodedImage decode_ppm(Span in) {
  std::size_t at = 0;
  // Skips whitespace and '#' comments up to the end of their line.
  auto skip_blanks = [&] {
    while (at < in.size()) {
      if (in[at] == '#') {
        while (at < in.size() && in[at] != '\n') {
          ++at;
        }
      } else if (std::strchr(" \t\r\n\v\f", in[at]) != nullptr && in[at] != 0) {
        ++at;
      } else {
        break;
      }
    }
  };
  // At most six digits are read, so the value stays below 1000000; check_size then rejects any
  // size above 65535.
  auto number = [&] {
    skip_blanks();
    long value = 0;
    std::size_t start = at;
    while (at < in.size() && in[at] >= '0' && in[at] <= '9' && at - start < 6) {
      value = value * 10 + (in[at++] - '0');
    }
    if (at == start) {
      bad("PPM", "missing number");
    }
    return value;
  };
  // Only the binary variants are read; the ASCII P2/P3 forms are refused.
  if (in.size() < 2 || in[0] != 'P' || (in[1] != '5' && in[1] != '6')) {
    bad("PPM", "no P5/P6 header");
  }
  const bool rgb = in[1] == '6';
  at = 2;
  long width = number();
  long height = number();
  long maxval = number();
  if (maxval != 255) {
    bad("PPM", "only 8-bit samples are read");
  }
  check_size("PPM", width, height);
  if (at >= in.size()) {
    bad("PPM", "no pixel data");
  }
  // number() stopped on the byte after the maximum value; exactly that one byte is skipped, not a
  // blank run, since pixel bytes may look like whitespace.
  ++at;  // the single blank after the maximum value
  const std::size_t size = pixel_count(static_cast<int>(width), static_cast<int>(height)) * (rgb ? 3 : 1);
  // The earlier check keeps at within the file, so this subtraction cannot wrap; bytes past the
  // image are ignored.
  if (in.size() - at < size) {
    bad("PPM", "pixel data is short");
  }
  return DecodedImage{Image{static_cast<int>(width), static_cast<int>(height), rgb ? "RGB" : "L",
                            Bytes(in.begin() + static_cast<std::ptrdiff_t>(at),
                                  in.begin() + static_cast<std::ptrdiff_t>(at + size))},
                      {}};
}

// PCX version 5, run-length encoded, 8 bits per plane: three planes for "RGB"; one plane
// plus the 256-colour palette after the pixel data for "L" (grey ramp) and "P".
Bytes encode_pcx(const Image& image) {
  require_mode(image, {"L", "P", "RGB"}, "PCX");
  const bool rgb = image.mode == "RGB";
  const int planes = rgb ? 3 : 1;
  // Width 5 gives a 6-byte line; the extra byte stays zero because plane is zero-initialised and
  // only its first width bytes are overwritten.
  const std::size_t line = (static_cast<std::size_t>(image.width) + 1) / 2 * 2;  // even, as readers expect
  Bytes out(128, 0);
  // Manufacturer 0x0A, version 5, encoding 1 (run-length), 8 bits per pixel per plane.
  out[0] = 0x0A;
  out[1] = 5;
  out[2] = 1;
  out[3] = 8;
  auto set16 = [&](std::size_t at, unsigned v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  // Minimum coordinates stay 0, so the maximums are width - 1 and height - 1.
  set16(8, static_cast<unsigned>(image.width - 1));
  set16(10, static_cast<unsigned>(image.height - 1));
  set16(12, 100);
  set16(14, 100);
  out[65] = static_cast<std::uint8_t>(planes);
  set16(66, static_cast<unsigned>(line));
  // Palette information: 2 marks grey, 1 colour.
  set16(68, image.mode == "L" ? 2 : 1);
  out.reserve(128 + line * planes * image.height + 769);
  Bytes plane(line, 0);
  for (int y = 0; y < image.height; ++y) {
    for (int p = 0; p < planes; ++p) {
      const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * planes;
      for (int x = 0; x < image.width; ++x) {
        plane[x] = row[x * planes + p];
      }
      for (std::size_t x = 0; x < line;) {
        std::size_t run = 1;
        // Runs stop at 63 because the count lives in a marker's low six bits, and they never cross
        // the end of a plane line.
        while (x + run < line && run < 63 && plane[x + run] == plane[x]) {
          ++run;
        }
        // A lone byte of 0xC0 or more still needs a marker, or a reader would take it as a count:
        // a single 0xC5 becomes 0xC1 0xC5.
        if (run > 1 || plane[x] >= 0xC0) {
          out.push_back(static_cast<std::uint8_t>(0xC0 | run));
        }
        out.push_back(plane[x]);
        x += run;
      }
    }
  }
  if (!rgb) {
    // The 0x0C marker and the 768-byte palette close the file, where the reader looks for them at
    // size - 769.
    out.push_back(0x0C);
    const Bytes& palette = palette_for(image);
    out.insert(out.end(), palette.begin(), palette.end());
  }
  return out;
}

DecodedImage decode_pcx(Span in) {
  // The version byte is not checked; only the manufacturer, run-length encoding and 8 bits per
  // plane are required.
  if (in.size() < 128 || in[0] != 0x0A || in[2] != 1 || in[3] != 8) {
    bad("PCX", "not an 8-bit run-length PCX file");
  }
  // The writer's Xmin 0 and Xmax 639 give 640; Xmin above Xmax gives a negative width that
  // check_size rejects.
  const long width = static_cast<long>(get16(in, 8)) - static_cast<long>(get16(in, 4)) + 1;
  const long height = static_cast<long>(get16(in, 10)) - static_cast<long>(get16(in, 6)) + 1;
  const int planes = in[65];
  const std::size_t line = get16(in, 66);
  check_size("PCX", width, height);
  if ((planes != 1 && planes != 3) || line < static_cast<std::size_t>(width)) {
    bad("PCX", "unsupported layout");
  }
  // One scanline holds every plane's line; decoded runs fill this buffer before it is interleaved
  // into pixels.
  const std::size_t row_bytes = line * planes;
  Bytes row(row_bytes);
  Bytes pixels(pixel_count(static_cast<int>(width), static_cast<int>(height)) * planes);
  std::size_t at = 128;
  for (long y = 0; y < height; ++y) {
    for (std::size_t filled = 0; filled < row_bytes;) {
      if (at >= in.size()) {
        bad("PCX", "pixel data is short");
      }
      std::uint8_t byte = in[at++];
      std::size_t count = 1;
      if (byte >= 0xC0) {
        // A marker with count 0 fills nothing and decoding moves on to the next byte.
        count = byte & 0x3F;
        if (at >= in.size()) {
          bad("PCX", "pixel data is short");
        }
        byte = in[at++];
      }
      // A run that would spill into the next scanline is cut at this one's end and the rest of its
      // count is dropped.
      count = std::min(count, row_bytes - filled);
      std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(filled), count, byte);
      filled += count;
    }
    std::uint8_t* dst = pixels.data() + static_cast<std::size_t>(y) * width * planes;
    for (int p = 0; p < planes; ++p) {
      for (long x = 0; x < width; ++x) {
        // Plane p's byte x goes to channel p of pixel x; line padding past the width is discarded.
        dst[x * planes + p] = row[p * line + x];
      }
    }
  }
  if (planes == 3) {
    return DecodedImage{Image{static_cast<int>(width), static_cast<int>(height), "RGB", std::move(pixels)}, {}};
  }
  // The marker must sit 769 bytes from the end and not overlap the pixel data just consumed.
  if (in.size() < 769 || in.size() - 769 < at || in[in.size() - 769] != 0x0C) {
    bad("PCX", "no 256-colour palette");
  }
  return indexed(static_cast<int>(width), static_cast<int>(height), std::move(pixels),
                 Bytes(in.end() - 768, in.end()));
}

// IM: a text header of "key: value" lines, padded with NUL to 511 bytes and closed by a
// Ctrl-Z byte; for "P" a 768-byte palette follows (all reds, then greens, then blues);
// then the pixel rows from the bottom up, an "RGB" row stored as a red line, a green
// line and a blue line.
Bytes encode_im(const Image& image) {
  require_mode(image, {"L", "P", "RGB"}, "IM");
  // "L" and "P" are both written as Greyscale; only the "Lut" line sets a "P" file apart.
  std::string header = fmt::format("Image type: {} image\r\nImage size (x*y): {}*{}\r\nFile size (no of images): 1\r\n",
                                   image.mode == "RGB" ? "RGB" : "Greyscale", image.width, image.height);
  if (image.mode == "P") {
    header += "Lut: 1\r\n";
  }
  Bytes out(header.begin(), header.end());
  out.resize(511, 0);
  // Ctrl-Z lands at index 511, so the palette or pixels always start at byte 512.
  out.push_back(0x1A);
  if (image.mode == "P") {
    const Bytes& palette = palette_for(image);
    // The palette is planar: all 256 reds, then all greens, then all blues.
    for (int channel = 0; channel < 3; ++channel) {
      for (int i = 0; i < 256; ++i) {
        out.push_back(palette[i * 3 + channel]);
      }
    }
  }
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * (image.mode == "RGB" ? 3 : 1);
  const std::size_t start = out.size();
  out.resize(start + row_bytes * image.height);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + y * row_bytes;
    std::uint8_t* dst = out.data() + start + row_bytes * (image.height - 1 - y);
    if (image.mode != "RGB") {
      std::memcpy(dst, row, row_bytes);
      continue;
    }
    // An RGB row becomes three channel lines; width 2 gives R0 R1 G0 G1 B0 B1.
    for (int channel = 0; channel < 3; ++channel) {
      for (int x = 0; x < image.width; ++x) {
        *dst++ = row[x * 3 + channel];
      }
    }
  }
  return out;
}

DecodedImage decode_im(Span in) {
  // The first 0x1A anywhere in the file ends the header, and the data starts right after it.
  auto end = std::find(in.begin(), in.end(), std::uint8_t{0x1A});
  if (end == in.end()) {
    bad("IM", "no end of header");
  }
  std::string header(in.begin(), end);
  std::string type;
  long width = 0, height = 0;
  bool lut = false;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t stop = header.find('\n', pos);
    std::string line = header.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
    pos = stop == std::string::npos ? header.size() : stop + 1;
    // Trailing CR and the NUL padding are stripped, so the padding line becomes empty and matches
    // no key.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) {
      line.pop_back();
    }
    // rfind with position 0 is a prefix test.
    if (line.rfind("Image type: ", 0) == 0) {
      type = line.substr(12);
    } else if (line.rfind("Image size (x*y): ", 0) == 0) {
      if (std::sscanf(line.c_str() + 18, "%ld*%ld", &width, &height) != 2) {
        bad("IM", "bad size line");
      }
    } else if (line.rfind("Lut: ", 0) == 0) {
      lut = true;
    }
  }
  // A file with no size line keeps 0x0 and is rejected here.
  check_size("IM", width, height);
  const bool rgb = type == "RGB image";
  if (!rgb && type != "Greyscale image") {
    bad("IM", "unsupported image type " + type);
  }
  std::size_t at = static_cast<std::size_t>(end - in.begin()) + 1;
  Bytes palette;
  if (lut) {
    // end was found inside the file, so at is at most its size and the subtraction cannot wrap.
    if (in.size() - at < 768) {
      bad("IM", "palette is short");
    }
    palette.resize(768);
    for (int channel = 0; channel < 3; ++channel) {
      for (int i = 0; i < 256; ++i) {
        // The planar channel blocks are turned back into RGB triples.
        palette[i * 3 + channel] = in[at + channel * 256 + i];
      }
    }
    at += 768;
  }
  const std::size_t size = pixel_count(static_cast<int>(width), static_cast<int>(height)) * (rgb ? 3 : 1);
  if (in.size() - at < size) {
    bad("IM", "pixel data is short");
  }
  const std::uint8_t* src = in.data() + at;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * (rgb ? 3 : 1);
  if (!rgb) {
    Bytes pixels(size);
    for (long y = 0; y < height; ++y) {
      // Rows come back bottom-up and are flipped into top-down order.
      std::memcpy(pixels.data() + y * row_bytes, src + (height - 1 - y) * row_bytes, row_bytes);
    }
    // A grey file without a Lut line is "L" at once; one with a Lut goes through indexed, which
    // may still call it "L" if the palette is the ramp.
    if (!lut) {
      return DecodedImage{Image{static_cast<int>(width), static_cast<int>(height), "L", std::move(pixels)}, {}};
    }
    return indexed(static_cast<int>(width), static_cast<int>(height), std::move(pixels), std::move(palette));
  }
  Bytes pixels(size);
  for (long y = 0; y < height; ++y) {
    // An RGB file with a Lut line has its palette skipped over and dropped.
    const std::uint8_t* row = src + (height - 1 - y) * row_bytes;
    std::uint8_t* dst = pixels.data() + static_cast<std::size_t>(y) * width * 3;
    for (int channel = 0; channel < 3; ++channel) {
      for (long x = 0; x < width; ++x) {
        // Each row's three channel lines are recombined into interleaved RGB triples.
        dst[x * 3 + channel] = row[channel * width + x];
      }
    }
  }
  return DecodedImage{Image{static_cast<int>(width), static_cast<int>(height), "RGB", std::move(pixels)}, {}};
}

}  // namespace kv::sharing::formats
