// The library-backed formats and the dispatcher. libpng reports errors by longjmp, so
// its two functions keep only trivially destructible objects alive across setjmp.
#include "sharing/image_codecs.h"

#include <fmt/format.h>
#include <openjpeg.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "protocol/palette.h"

namespace kv::sharing {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

// Every library failure is raised here as a std::runtime_error that names the format.
[[noreturn]] void codec_error(const char* format, const std::string& why) {
  throw std::runtime_error(fmt::format("{} codec failed: {}", format, why));
}

// The shared bound for all decoders. It refuses zero, negative and over-65535 dimensions before
// any pixel buffer is sized from them.
void require_plausible_size(const char* format, long width, long height) {
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
    codec_error(format, fmt::format("size {}x{}", width, height));
  }
}

// ---------------------------------------------------------------- JPEG (libturbojpeg)

Bytes encode_jpeg(const Image& image) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) {
    codec_error("JPEG", tjGetErrorStr2(nullptr));
  }
  // Grey is compressed as one channel. Colour is compressed as RGB with 4:2:0 chroma subsampling.
  // Quality is 25, and pitch 0 tells the library the rows are packed as in Image.
  const bool grey = image.mode == "L";
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Progressive coding makes libjpeg optimise the Huffman tables as well.
  int rc = tjCompress2(handle, image.pixels.data(), image.width, 0, image.height, grey ? TJPF_GRAY : TJPF_RGB, &buffer,
                       &size, grey ? TJSAMP_GRAY : TJSAMP_420, 25, TJFLAG_PROGRESSIVE);
  // The error text belongs to the handle, so it is copied before tjDestroy. The library-allocated
  // buffer is freed on both the success and failure paths.
  std::string error = rc != 0 ? tjGetErrorStr2(handle) : "";
  tjDestroy(handle);
  if (rc != 0) {
    tjFree(buffer);
    codec_error("JPEG", error);
  }
  Bytes out(buffer, buffer + size);
  tjFree(buffer);
  return out;
}

DecodedImage decode_jpeg(Span file) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) {
    codec_error("JPEG", tjGetErrorStr2(nullptr));
  }
  // tjDestroy serves as the deleter, so the handle is released on every throw below.
  std::unique_ptr<void, int (*)(tjhandle)> owner(handle, tjDestroy);
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsampling, &colourspace) != 0) {
    codec_error("JPEG", tjGetErrorStr2(handle));
  }
  require_plausible_size("JPEG", width, height);
  // The output mode follows the file's colourspace. Grey JPEGs decode to L, and the library
  // converts everything else to RGB.
  const bool grey = colourspace == TJCS_GRAY;
  DecodedImage out;
  // The buffer is sized from the already validated header before decoding into it.
  out.image = Image{width, height, grey ? "L" : "RGB", Bytes(static_cast<std::size_t>(width) * height * (grey ? 1 : 3))};
  if (tjDecompress2(handle, file.data(), file.size(), out.image.pixels.data(), width, 0, height,
                    grey ? TJPF_GRAY : TJPF_RGB, 0) != 0) {
    codec_error("JPEG", tjGetErrorStr2(handle));
  }
  return out;
}

// ---------------------------------------------------------------- WebP (libwebp)

Bytes encode_webp(const Image& image) {
  std::uint8_t* buffer = nullptr;
  // Only RGB is encoded, with stride width * 3 and quality 25. A returned size of 0 is the
  // encoder's failure signal.
  std::size_t size = WebPEncodeRGB(image.pixels.data(), image.width, image.height, image.width * 3, 25.0f, &buffer);
  if (size == 0) {
    WebPFree(buffer);
    codec_error("WebP", "encoder refused the image");
  }
  Bytes out(buffer, buffer + size);
  WebPFree(buffer);
  return out;
}

DecodedImage decode_webp(Span file) {
  int width = 0, height = 0;
  // Only the header is read here, so the size can be checked before the buffer is allocated.
  if (WebPGetInfo(file.data(), file.size(), &width, &height) == 0) {
    codec_error("WebP", "not a WebP file");
  }
  require_plausible_size("WebP", width, height);
  DecodedImage out;
  out.image = Image{width, height, "RGB", Bytes(static_cast<std::size_t>(width) * height * 3)};
  // Decodes straight into the pre-sized buffer. nullptr signals failure, for example on a
  // truncated file.
  if (WebPDecodeRGBInto(file.data(), file.size(), out.image.pixels.data(), out.image.pixels.size(), width * 3) ==
      nullptr) {
    codec_error("WebP", "decoder failed");
  }
  return out;
}

// ---------------------------------------------------------------- PNG (libpng)

struct PngMessage {
  // A fixed char array, so the error callback can fill it across longjmp without skipping a
  // destructor.
  char text[200] = {};
};

// libpng's error callback. It copies the message into the caller's PngMessage, cut to 199
// characters plus the terminator. It then longjmps back to the setjmp in the calling function, so
// it never returns.
void png_fail(png_structp png, png_const_charp message) {
  auto* slot = static_cast<PngMessage*>(png_get_error_ptr(png));
  std::snprintf(slot->text, sizeof slot->text, "%s", message);
  png_longjmp(png, 1);
}
// Warnings are dropped; only errors fail.
void png_ignore_warning(png_structp, png_const_charp) {}

// Appends each chunk libpng writes to the Bytes vector set as the io pointer.
void png_write_to(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void png_flush_nothing(png_structp) {}

// Returns false with message filled when libpng failed.
bool png_encode_into(const Image& image, const png_color* palette, Bytes* out, PngMessage* message) {
  // The PngMessage is passed as the error pointer so that png_fail can fill it.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, png_fail, png_ignore_warning);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns non-zero when png_fail jumps back. Both structs are then destroyed and false is
  // returned. The function holds only pointers and ints, and the vector it fills belongs to the
  // caller.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // Each mode maps to a PNG colour type. channels is also the row stride factor in bytes.
  const int type = image.mode == "L" ? PNG_COLOR_TYPE_GRAY : image.mode == "P" ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB;
  const int channels = image.mode == "RGB" ? 3 : 1;
  png_set_write_fn(png, out, png_write_to, png_flush_nothing);
  // Uses zlib's highest compression level.
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8, type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (type == PNG_COLOR_TYPE_PALETTE) {
    // All 256 entries of the fixed palette are written for P images.
    png_set_PLTE(png, info, palette, 256);
  }
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    // Rows are written one at a time from the packed buffer, starting y * width * channels bytes
    // in.
    png_write_row(png, image.pixels.data() + static_cast<std::size_t>(y) * image.width * channels);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The fixed palette is built as png_color entries here, outside the setjmp scope.
Bytes encode_png(const Image& image) {
  png_color palette[256];
  const auto& fixed = protocol::fixed_palette();
  for (int i = 0; i < 256; ++i) {
    palette[i] = png_color{fixed[i][0], fixed[i][1], fixed[i][2]};
  }
  Bytes out;
  PngMessage message;
  if (!png_encode_into(image, palette, &out, &message)) {
    codec_error("PNG", message.text);
  }
  return out;
}

// A read cursor over the caller's file.
struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
};

void png_read_from(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // at never exceeds size, so size - at is the number of bytes left without overflow. A short read
  // raises a libpng error, which longjmps out.
  if (source->size - source->at < length) {
    png_error(png, "file is short");
  }
  std::memcpy(data, source->data + source->at, length);
  source->at += length;
}

// Plain data only, so it stays valid across the longjmp. decode_png allocates it on the heap.
struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int channels = 0;
  bool palette = false;
  png_color colours[256] = {};
  int colour_count = 0;
};

// Two steps so that the caller can size the pixel buffer from the header before the rows
// are read, with no C++ object alive across libpng's longjmp.
bool png_decode_into(PngSource* source, PngHeader* header, Bytes* pixels, PngMessage* message) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, message, png_fail, png_ignore_warning);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, source, png_read_from);
  png_read_info(png, info);
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(png, info, &header->width, &header->height, &depth, &type, &interlace, nullptr, nullptr);
  // Refuses anything but 8-bit, non-interlaced grey, RGB or palette images, so each row is exactly
  // width * channels bytes. Dimensions are bounded before the resize below.
  if (depth != 8 || interlace != PNG_INTERLACE_NONE ||
      (type != PNG_COLOR_TYPE_GRAY && type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_PALETTE) ||
      header->width > 65535 || header->height > 65535) {
    png_error(png, "only 8-bit grey, RGB and palette images without interlacing are read");
  }
  header->palette = type == PNG_COLOR_TYPE_PALETTE;
  header->channels = type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  if (header->palette) {
    png_colorp colours = nullptr;
    // A palette image must carry a palette chunk. Its entries are copied into the header's
    // 256-slot array.
    if (png_get_PLTE(png, info, &colours, &header->colour_count) == 0) {
      png_error(png, "palette image without palette");
    }
    std::memcpy(header->colours, colours, sizeof(png_color) * static_cast<std::size_t>(header->colour_count));
  }
  // The caller owns the buffer, so no vector is created inside this function's setjmp scope.
  pixels->resize(static_cast<std::size_t>(header->width) * header->height * header->channels);
  for (png_uint_32 y = 0; y < header->height; ++y) {
    png_read_row(png, pixels->data() + static_cast<std::size_t>(y) * header->width * header->channels, nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

DecodedImage decode_png(Span file) {
  PngSource source{file.data(), file.size(), 0};
  auto header = std::make_unique<PngHeader>();
  Bytes pixels;
  PngMessage message;
  if (!png_decode_into(&source, header.get(), &pixels, &message)) {
    codec_error("PNG", message.text);
  }
  // Applies the same bounds as the other decoders once the header is known.
  require_plausible_size("PNG", header->width, header->height);
  DecodedImage out;
  out.image = Image{static_cast<int>(header->width), static_cast<int>(header->height),
                    header->palette ? "P" : header->channels == 3 ? "RGB" : "L", std::move(pixels)};
  if (header->palette) {
    // Pads the palette to 256 entries with black, so that to_rgb's 768-byte lookup covers every
    // index. The entries the file defines are then copied over.
    out.palette.assign(256 * 3, 0);
    for (int i = 0; i < header->colour_count; ++i) {
      out.palette[i * 3] = header->colours[i].red;
      out.palette[i * 3 + 1] = header->colours[i].green;
      out.palette[i * 3 + 2] = header->colours[i].blue;
    }
  }
  return out;
}

// ---------------------------------------------------------------- TIFF (libtiff)

// A growable in-memory file that libtiff reads and writes through its client hooks.
struct MemoryFile {
  // The file bytes. Writes grow them.
  Bytes data;
  // The current position. Seeking may move it past the end.
  std::size_t at = 0;
  // The first error or warning text. Later messages are ignored.
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buffer, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(h);
  // Reads at most size bytes of what is left after at. A position past the end leaves 0 remaining
  // instead of underflowing.
  std::size_t n = std::min(static_cast<std::size_t>(size), file->data.size() - std::min(file->at, file->data.size()));
  if (n == 0) {
    return 0;
  }
  std::memcpy(buffer, file->data.data() + file->at, n);
  file->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t h, void* buffer, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(h);
  if (size <= 0) {
    return 0;
  }
  // Writes past the end, including after a seek beyond it, grow the vector. resize fills the gap
  // with zeros.
  std::size_t end = file->at + static_cast<std::size_t>(size);
  if (end > file->data.size()) {
    file->data.resize(end);
  }
  std::memcpy(file->data.data() + file->at, buffer, static_cast<std::size_t>(size));
  file->at = end;
  return size;
}
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(h);
  // Any whence other than SEEK_CUR or SEEK_END counts from 0. Positions beyond the end are
  // allowed: reads there return 0, and writes grow the file.
  std::size_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->data.size() : 0;
  file->at = base + offset;
  return file->at;
}
// The memory belongs to MemoryFile, so there is nothing to close or unmap.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<MemoryFile*>(h)->data.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
// Formats a message only while no error is recorded, cut to 299 characters and prefixed with the
// module name.
int tiff_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* file = static_cast<MemoryFile*>(user);
  if (file->error.empty()) {
    char text[300];
    std::vsnprintf(text, sizeof text, format, args);
    file->error = fmt::format("{}: {}", module != nullptr ? module : "libtiff", text);
  }
  return 1;
}
// A frame file is ours and complete; anything libtiff has to warn about (a tag it had
// to drop, a colour map it had to replace) means the file was damaged on the way.
int tiff_warning(TIFF* tiff, void* user, const char* module, const char* format, va_list args) {
  return tiff_error(tiff, user, module, format, args);
}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// Binds the error and warning handlers to this MemoryFile through open options, so messages land
// in file.error.
std::unique_ptr<TIFF, TiffCloser> tiff_open(MemoryFile& file, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &file);
  TIFF* tiff = TIFFClientOpenExt("frame", mode, &file, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                 tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  // An open failure reports whatever the handlers recorded, which may be empty.
  if (tiff == nullptr) {
    codec_error("TIFF", file.error);
  }
  return std::unique_ptr<TIFF, TiffCloser>(tiff);
}

Bytes encode_tiff(const Image& image) {
  MemoryFile file;
  {
    // The handle closes at the end of this block, and that is when libtiff finishes writing into
    // file.data. Only after the block are the data and the error final.
    auto tiff = tiff_open(file, "w");
    const int channels = image.mode == "RGB" ? 3 : 1;
    TIFF* t = tiff.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // The whole image is a single strip, written with one call below.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(image.height));
    if (image.mode == "P") {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
      std::vector<std::uint16_t> red(256), green(256), blue(256);
      const auto& fixed = protocol::fixed_palette();
      for (int i = 0; i < 256; ++i) {
        // TIFF colour maps are 16-bit. Multiplying by 257 maps 255 to 65535 and 128 to 32896, and
        // decoding takes the high byte back: 32896 >> 8 = 128.
        red[i] = static_cast<std::uint16_t>(fixed[i][0] * 257);
        green[i] = static_cast<std::uint16_t>(fixed[i][1] * 257);
        blue[i] = static_cast<std::uint16_t>(fixed[i][2] * 257);
      }
      TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    } else {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    }
    const tmsize_t size = static_cast<tmsize_t>(image.pixels.size());
    // A short write count means failure, and file.error holds the reason.
    if (TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(image.pixels.data()), size) != size) {
      codec_error("TIFF", file.error);
    }
  }
  // Errors recorded during the close show up here.
  if (!file.error.empty()) {
    codec_error("TIFF", file.error);
  }
  return std::move(file.data);
}

DecodedImage decode_tiff(Span in) {
  MemoryFile file;
  // The input is copied into a MemoryFile so that the same hooks serve reading.
  file.data.assign(in.begin(), in.end());
  auto tiff = tiff_open(file, "r");
  TIFF* t = tiff.get();
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, channels = 0, photometric = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  // The defaulted reads fill in TIFF's default values for absent tags. A photometric tag must be
  // present.
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &channels);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) == 0) {
    codec_error("TIFF", "no photometric interpretation");
  }
  require_plausible_size("TIFF", width, height);
  const bool rgb = photometric == PHOTOMETRIC_RGB && channels == 3;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && channels == 1;
  const bool palette = photometric == PHOTOMETRIC_PALETTE && channels == 1;
  if (bits != 8 || planar != PLANARCONFIG_CONTIG || !(rgb || grey || palette)) {
    codec_error("TIFF", "only 8-bit grey, RGB and palette images are read");
  }
  const std::size_t row = static_cast<std::size_t>(width) * channels;
  // Cross-checks against libtiff's own row size, so the scanline reads below fit each row of the
  // buffer.
  if (static_cast<std::size_t>(TIFFScanlineSize(t)) != row) {
    codec_error("TIFF", "unexpected scanline size");
  }
  DecodedImage out;
  out.image = Image{static_cast<int>(width), static_cast<int>(height), rgb ? "RGB" : grey ? "L" : "P",
                    Bytes(row * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    // Reads row by row into the packed buffer. A negative return is failure.
    if (TIFFReadScanline(t, out.image.pixels.data() + row * y, y, 0) < 0) {
      codec_error("TIFF", file.error);
    }
  }
  // Warnings also count as failure, through tiff_warning.
  if (!file.error.empty()) {
    codec_error("TIFF", file.error);
  }
  if (palette) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue) == 0) {
      codec_error("TIFF", "palette image without colour map");
    }
    out.palette.resize(256 * 3);
    for (int i = 0; i < 256; ++i) {
      // Keeps the high byte of each 16-bit entry.
      out.palette[i * 3] = static_cast<std::uint8_t>(red[i] >> 8);
      out.palette[i * 3 + 1] = static_cast<std::uint8_t>(green[i] >> 8);
      out.palette[i * 3 + 2] = static_cast<std::uint8_t>(blue[i] >> 8);
    }
  }
  return out;
}

// ---------------------------------------------------------------- JPEG 2000 (openjpeg)

struct OpjStreamState {
  // A cursor over one Bytes vector, shared by the read, write, skip and seek hooks.
  Bytes* data;
  std::size_t at;
};

OPJ_SIZE_T opj_read(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* s = static_cast<OpjStreamState*>(user);
  // Once the cursor reaches the end, returns (OPJ_SIZE_T)-1, openjpeg's end-of-stream value.
  if (s->at >= s->data->size()) {
    return static_cast<OPJ_SIZE_T>(-1);
  }
  OPJ_SIZE_T n = std::min<OPJ_SIZE_T>(size, s->data->size() - s->at);
  std::memcpy(buffer, s->data->data() + s->at, n);
  s->at += n;
  return n;
}
OPJ_SIZE_T opj_write(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* s = static_cast<OpjStreamState*>(user);
  // Writes grow the vector as needed.
  if (s->at + size > s->data->size()) {
    s->data->resize(s->at + size);
  }
  std::memcpy(s->data->data() + s->at, buffer, size);
  s->at += size;
  return size;
}
// Skip and seek may move the cursor past the end. A later read then reports end of stream.
OPJ_OFF_T opj_skip(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<OpjStreamState*>(user);
  s->at = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(s->at) + n);
  return n;
}
OPJ_BOOL opj_seek(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<OpjStreamState*>(user);
  s->at = static_cast<std::size_t>(n);
  return OPJ_TRUE;
}
// Keeps the first error, with trailing newlines trimmed, for the thrown message.
void opj_keep_error(const char* message, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (text->empty()) {
    *text = message;
    while (!text->empty() && text->back() == '\n') {
      text->pop_back();
    }
  }
}
void opj_quiet(const char*, void*) {}

// Owns the three openjpeg objects. When a function returns or throws, it frees whichever were
// created, in the order stream, codec, image.
struct OpjObjects {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~OpjObjects() {
    if (stream != nullptr) opj_stream_destroy(stream);
    if (codec != nullptr) opj_destroy_codec(codec);
    if (image != nullptr) opj_image_destroy(image);
  }
};

opj_stream_t* make_stream(OpjStreamState* state, bool input) {
  opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE);
  opj_stream_set_user_data(stream, state, nullptr);
  // Declares the data length. For encoding the output is still empty; for decoding it is the file
  // size.
  opj_stream_set_user_data_length(stream, state->data->size());
  opj_stream_set_read_function(stream, opj_read);
  opj_stream_set_write_function(stream, opj_write);
  opj_stream_set_skip_function(stream, opj_skip);
  opj_stream_set_seek_function(stream, opj_seek);
  return stream;
}

void quiet_handlers(opj_codec_t* codec, std::string* error) {
  opj_set_error_handler(codec, opj_keep_error, error);
  opj_set_warning_handler(codec, opj_quiet, nullptr);
  opj_set_info_handler(codec, opj_quiet, nullptr);
}

Bytes encode_j2k(const Image& image) {
  const int channels = image.mode == "RGB" ? 3 : 1;
  // Three slots cover RGB; grey fills only the first.
  opj_image_cmptparm_t params[3] = {};
  for (int c = 0; c < channels; ++c) {
    params[c].dx = params[c].dy = 1;
    params[c].w = static_cast<OPJ_UINT32>(image.width);
    params[c].h = static_cast<OPJ_UINT32>(image.height);
    params[c].prec = 8;
    params[c].sgnd = 0;
  }
  OpjObjects o;
  o.image = opj_image_create(static_cast<OPJ_UINT32>(channels), params, channels == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (o.image == nullptr) {
    codec_error("JPEG2000", "cannot create image");
  }
  o.image->x0 = o.image->y0 = 0;
  o.image->x1 = static_cast<OPJ_UINT32>(image.width);
  o.image->y1 = static_cast<OPJ_UINT32>(image.height);
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  for (int c = 0; c < channels; ++c) {
    OPJ_INT32* dst = o.image->comps[c].data;
    for (std::size_t i = 0; i < count; ++i) {
      // Splits the packed pixels into one plane per channel.
      dst[i] = image.pixels[i * channels + c];
    }
  }
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.irreversible = 0;  // the reversible 5/3 wavelet: lossless
  parameters.tcp_numlayers = 1;
  // One quality layer with a rate of 0, so no compression-ratio target is set.
  parameters.tcp_rates[0] = 0;
  parameters.cp_disto_alloc = 1;
  // Applies the multiple-component transform for RGB and none for grey.
  parameters.tcp_mct = channels == 3 ? 1 : 0;
  // Every resolution level halves the image; small images cannot have the default six.
  int smallest = std::min(image.width, image.height);
  // For the 37x23 sample, smallest is 23. The shifts give 11, 5, 2, 1 and then 0, so levels stops
  // at 5. A 1-pixel side keeps 1 level.
  int levels = 1;
  while (levels < 6 && (smallest >> levels) > 0) {
    ++levels;
  }
  parameters.numresolution = levels;
  std::string error;
  // Uses the raw J2K codestream, not the JP2 container.
  o.codec = opj_create_compress(OPJ_CODEC_J2K);
  quiet_handlers(o.codec, &error);
  Bytes out;
  OpjStreamState state{&out, 0};
  o.stream = make_stream(&state, false);
  // Any failing stage throws with the first recorded error, and OpjObjects frees everything on the
  // way out.
  if (opj_setup_encoder(o.codec, &parameters, o.image) == 0 || opj_start_compress(o.codec, o.image, o.stream) == 0 ||
      opj_encode(o.codec, o.stream) == 0 || opj_end_compress(o.codec, o.stream) == 0) {
    codec_error("JPEG2000", error);
  }
  return out;
}

DecodedImage decode_j2k(Span file) {
  // Copied so the shared stream state can point to a Bytes vector, as it does for encoding.
  Bytes data(file.begin(), file.end());
  OpjStreamState state{&data, 0};
  OpjObjects o;
  std::string error;
  o.codec = opj_create_decompress(OPJ_CODEC_J2K);
  quiet_handlers(o.codec, &error);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  o.stream = make_stream(&state, true);
  if (opj_setup_decoder(o.codec, &parameters) == 0 || opj_read_header(o.stream, o.codec, &o.image) == 0 ||
      opj_decode(o.codec, o.stream, o.image) == 0 || opj_end_decompress(o.codec, o.stream) == 0) {
    codec_error("JPEG2000", error);
  }
  const OPJ_UINT32 channels = o.image->numcomps;
  // Only grey and RGB codestreams are read.
  if (channels != 1 && channels != 3) {
    codec_error("JPEG2000", fmt::format("{} components", channels));
  }
  // The size comes from the canvas bounds. Each component must match it at full resolution and
  // 8-bit precision, so one index i addresses the same pixel in every plane.
  const long width = static_cast<long>(o.image->x1) - o.image->x0;
  const long height = static_cast<long>(o.image->y1) - o.image->y0;
  require_plausible_size("JPEG2000", width, height);
  for (OPJ_UINT32 c = 0; c < channels; ++c) {
    const auto& comp = o.image->comps[c];
    if (comp.w != width || comp.h != height || comp.dx != 1 || comp.dy != 1 || comp.prec != 8 || comp.data == nullptr) {
      codec_error("JPEG2000", "unsupported component layout");
    }
  }
  DecodedImage out;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  out.image = Image{static_cast<int>(width), static_cast<int>(height), channels == 3 ? "RGB" : "L", Bytes(count * channels)};
  for (OPJ_UINT32 c = 0; c < channels; ++c) {
    const OPJ_INT32* src = o.image->comps[c].data;
    for (std::size_t i = 0; i < count; ++i) {
      // Clamps samples to 0..255 before narrowing them to a byte.
      out.image.pixels[i * channels + c] = static_cast<std::uint8_t>(std::clamp(src[i], 0, 255));
    }
  }
  return out;
}

// One dispatcher entry: the format name, its natively held modes as a space-separated list, and
// its two functions.
struct Codec {
  const char* name;
  const char* modes;  // the modes the format holds as they are
  Bytes (*encode)(const Image&);
  DecodedImage (*decode)(Span);
};

// Which colour modes each format stores natively. The others are carried as "RGB" for
// the round trip and converted back afterwards (see frame_preparation.cpp).
//   BMP, IM, PCX, PNG, TIFF: L P RGB      PPM, JPEG, JPEG2000: L RGB      WebP: RGB
constexpr Codec codecs[] = {
    {"BMP", "L P RGB", formats::encode_bmp, formats::decode_bmp},
    {"IM", "L P RGB", formats::encode_im, formats::decode_im},
    {"PCX", "L P RGB", formats::encode_pcx, formats::decode_pcx},
    {"PPM", "L RGB", formats::encode_ppm, formats::decode_ppm},
    {"PNG", "L P RGB", encode_png, decode_png},
    {"TIFF", "L P RGB", encode_tiff, decode_tiff},
    {"JPEG", "L RGB", encode_jpeg, decode_jpeg},
    {"JPEG2000", "L RGB", encode_j2k, decode_j2k},
    {"WebP", "RGB", encode_webp, decode_webp},
};

// A linear search by exact, case-sensitive name. An unknown format throws std::invalid_argument,
// which reaches compress_image's callers unchanged.
const Codec& codec_for(const std::string& format) {
  for (const Codec& codec : codecs) {
    if (format == codec.name) {
      return codec;
    }
  }
  throw std::invalid_argument(fmt::format("Unknown image format {}", format));
}

// Splits the space-separated list and compares whole words only. For "L RGB" and mode "RGB", the
// word L fails, at moves past the space, and the last word RGB matches.
bool holds(const Codec& codec, const std::string& mode) {
  std::string_view modes = codec.modes;
  std::size_t at = 0;
  while (at < modes.size()) {
    std::size_t end = modes.find(' ', at);
    if (modes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == mode) {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

// Throws for an unknown format before answering.
bool format_holds_mode(const std::string& format, const std::string& mode) { return holds(codec_for(format), mode); }

std::vector<std::uint8_t> encode_image(const Image& image, const std::string& format) {
  const Codec& codec = codec_for(format);
  // Callers must convert to a held mode first; compress_image does so by expanding to RGB.
  if (!holds(codec, image.mode)) {
    throw std::invalid_argument(fmt::format("{} cannot hold mode {}", format, image.mode));
  }
  // The byte count must equal width x height x bytes per pixel, for example 37 x 23 x 3 = 2553 for
  // RGB, so the encoders can index rows directly. Empty images are refused.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * bytes_per_pixel(image.mode)) {
    throw std::invalid_argument("image bytes do not match its size and mode");
  }
  return codec.encode(image);
}

// Dispatches by format name. The decoder decides the returned mode and palette.
DecodedImage decode_image(std::span<const std::uint8_t> file, const std::string& format) {
  return codec_for(format).decode(file);
}

}  // namespace kv::sharing
