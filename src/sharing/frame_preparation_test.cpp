/*
 * Tests frame preparation and the image codecs on a small synthetic capture. It covers depth
 * levels, refused modes and depths, every mode in every format, the lossy formats, and the
 * standard grey and palette conversions. It also covers unusable settings, truncated files, and
 * agreement with Python's PIL as an independent reader and writer of the four formats encoded
 * here. The last test needs /usr/bin/python3 with PIL and a temporary directory.
 */
#include "sharing/frame_preparation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "sharing/image_codecs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kv::sharing {
namespace {

// All nine formats the dispatcher knows. The loops below combine each of them with the three
// colour modes.
const char* const kFormats[] = {"BMP", "IM", "JPEG", "JPEG2000", "PCX", "PNG", "PPM", "TIFF", "WebP"};
const char* const kModes[] = {"L", "P", "RGB"};

// JPEG and WebP are the lossy formats. Every other format must give back the prepared pixels
// unchanged.
bool lossless(const std::string& format) { return format != "JPEG" && format != "WebP"; }

// Smooth gradients, flat areas and sharp edges; odd sizes so that row padding matters.
Image sample_capture(int width = 37, int height = 23) {
  // Pixels are appended row by row in R, G, B order. The left third is flat (30, 200). The rest
  // ramps red with x and green with y. Blue is 255 wherever (x + y) is a multiple of 7 and 10
  // elsewhere.
  Image image{width, height, "RGB", {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bool flat = x < width / 3;
      image.pixels.push_back(static_cast<std::uint8_t>(flat ? 30 : x * 255 / width));
      image.pixels.push_back(static_cast<std::uint8_t>(flat ? 200 : y * 255 / height));
      image.pixels.push_back(static_cast<std::uint8_t>((x + y) % 7 == 0 ? 255 : 10));
    }
  }
  return image;
}

TEST(ChangeColorDepthTest, KeepsTheLevelsOfEachDepth) {
  struct Case {
    int colors;
    std::vector<std::uint8_t> expected;
  };
  // Each expected value follows v / (256 / colors) * (256 / colors). For 8 colours the ratio is
  // 32, so 200, 100 and 50 become 192, 96 and 32.
  const Image pixel{1, 1, "RGB", {200, 100, 50}};
  for (const Case& c : {Case{2, {128, 0, 0}}, Case{4, {192, 64, 0}}, Case{8, {192, 96, 32}},
                        Case{16, {192, 96, 48}}, Case{32, {200, 96, 48}}, Case{256, {200, 100, 50}}}) {
    EXPECT_EQ(change_color_depth(pixel, c.colors).pixels, c.expected) << c.colors;
  }
  // Confirms that change_color_depth works on a copy.
  EXPECT_EQ(pixel.pixels, (std::vector<std::uint8_t>{200, 100, 50})) << "input changed";
  // At 4 levels alpha is reduced too: 130 becomes 128 and 127 becomes 64.
  EXPECT_EQ(change_color_depth(Image{2, 1, "RGBA", {255, 1, 70, 130, 65, 64, 63, 127}}, 4).pixels,
            (std::vector<std::uint8_t>{192, 0, 64, 128, 64, 64, 0, 64}));
  // Grey 99 at 2 levels has ratio 128, and 99 / 128 = 0.
  EXPECT_EQ(change_color_depth(Image{1, 1, "L", {99}}, 2).pixels, std::vector<std::uint8_t>{0});
}

TEST(ChangeColorDepthTest, RefusesOtherModesAndUnusableDepths) {
  try {
    // P is outside the three reducible modes, so it is refused with the exact message checked
    // below.
    change_color_depth(Image{1, 1, "P", {3}}, 4);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error when changing color mode: P.");
  }
  // 0 and 257 both fall outside 1..256. The range check runs before 256 / colorCount, so 0 never
  // reaches the division.
  EXPECT_THROW(change_color_depth(Image{1, 1, "RGB", {1, 2, 3}}, 0), std::invalid_argument);
  EXPECT_THROW(change_color_depth(Image{1, 1, "RGB", {1, 2, 3}}, 257), std::invalid_argument);
}

// Every mode in every format: the configured mode at the captured size; the lossless
// formats give back exactly the reduced and converted pixels; every format is
// deterministic, so an unchanged screen gives byte-identical frames.
TEST(CompressImageTest, EveryModeAndFormatGivesTheConfiguredFrame) {
  const Image capture = sample_capture();
  for (const char* format : kFormats) {
    for (const char* mode : kModes) {
      // 32 takes compress_image's full-depth path and 8 forces a reduction, so both paths are
      // covered.
      for (int colors : {32, 8}) {
        SCOPED_TRACE(fmt::format("{} {} {}", format, mode, colors));
        FrameSettings settings{colors, mode, format};
        Image frame = compress_image(capture, settings);
        EXPECT_EQ(frame.mode, mode);
        EXPECT_EQ(frame.width, capture.width);
        EXPECT_EQ(frame.height, capture.height);
        // The pixel count must match the mode: 37 x 23 x 1 = 851 bytes for L or P, and 2553 for
        // RGB.
        ASSERT_EQ(frame.pixels.size(), static_cast<std::size_t>(capture.width * capture.height * bytes_per_pixel(mode)));
        // prepare_without_round_trip gives the same reduction and conversion without a codec, so a
        // lossless format must match it exactly.
        Image plain = prepare_without_round_trip(capture, settings);
        if (lossless(format)) {
          EXPECT_TRUE(frame == plain);
        }
        // A second call on the same capture must give an equal frame. Otherwise an unchanged
        // screen would never be recognised as a repeat by the frame history.
        EXPECT_TRUE(compress_image(capture, settings) == frame);
      }
    }
  }
}

TEST(CompressImageTest, LossyFormatsChangePixelsEvenAtFullDepth) {
  const Image capture = sample_capture(64, 48);
  for (const char* format : {"JPEG", "WebP"}) {
    // Full depth and RGB leave the codec as the only source of change in the 64x48 capture.
    Image frame = compress_image(capture, FrameSettings{32, "RGB", format});
    EXPECT_FALSE(frame == capture) << format;
  }
}

TEST(CompressImageTest, ModesFollowTheStandardConversions) {
  // Three pixels: red, green and (200, 100, 50).
  const Image capture{3, 1, "RGB", {255, 0, 0, 0, 255, 0, 200, 100, 50}};
  // The fixed-point luma weights give 76 for red, 150 for green and 124 for (200,100,50).
  EXPECT_EQ(compress_image(capture, FrameSettings{32, "L", "PNG"}).pixels, (std::vector<std::uint8_t>{76, 150, 124}));
  // Fixed palette: red (255,0,0) is entry 180, green 30, and (200,100,50) rounds to (204,102,51), entry 157.
  EXPECT_EQ(compress_image(capture, FrameSettings{32, "P", "BMP"}).pixels, (std::vector<std::uint8_t>{180, 30, 157}));
  // Depth reduction comes first, on the RGB values: at 2 levels red and (200,100,50)
  // both become (128,0,0), green (0,128,0); the grey levels are not reduced again.
  EXPECT_EQ(compress_image(capture, FrameSettings{2, "L", "BMP"}).pixels, (std::vector<std::uint8_t>{38, 75, 38}));
}

TEST(CompressImageTest, UnusableDepthMeansFullDepthAndBadNamesAreErrors) {
  const Image capture = sample_capture();
  // Depths outside 1..256, including negatives, fall back to full depth. RGB through lossless BMP
  // then equals the capture.
  for (int colors : {0, -4, 257, 1000}) {
    EXPECT_TRUE(compress_image(capture, FrameSettings{colors, "RGB", "BMP"}) == capture) << colors;
  }
  EXPECT_TRUE(compress_image(capture, FrameSettings{std::nullopt, "RGB", "PPM"}) == capture);
  // GIF is not among the formats and CMYK is not among the modes. An unset mode is refused just
  // like an unknown one.
  EXPECT_THROW(compress_image(capture, FrameSettings{32, "RGB", "GIF"}), std::invalid_argument);
  EXPECT_THROW(compress_image(capture, FrameSettings{32, "CMYK", "BMP"}), std::invalid_argument);
  EXPECT_THROW(compress_image(capture, FrameSettings{32, std::nullopt, "BMP"}), std::invalid_argument);
  // Without the round trip, an unknown mode is not an error: the reduced RGB comes back.
  EXPECT_TRUE(prepare_without_round_trip(capture, FrameSettings{32, "CMYK", "BMP"}) == capture);
}

TEST(ImageCodecsTest, DamagedFilesAreRefusedNotOverread) {
  const Image capture = sample_capture();
  for (const char* format : kFormats) {
    for (const char* mode : kModes) {
      // Only native combinations are encoded directly, because encode_image refuses the others.
      if (!format_holds_mode(format, mode)) {
        continue;
      }
      Image frame = prepare_without_round_trip(capture, FrameSettings{32, mode, format});
      std::vector<std::uint8_t> file = encode_image(frame, format);
      // Cuts the file to 0 bytes, 10 bytes, half and three quarters. Each truncated file must make
      // the decoder throw std::runtime_error.
      for (std::size_t keep : {std::size_t{0}, std::size_t{10}, file.size() / 2, file.size() * 3 / 4}) {
        std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_THROW(decode_image(cut, format), std::runtime_error) << format << " " << mode << " " << keep;
      }
    }
  }
}

// PIL as an independent reader and writer of the four formats we write ourselves: it
// must read our files with the same mode, size, pixels and palette, and we must read
// the files it writes from the same pixels.
TEST(ImageCodecsTest, OurUncompressedFormatsAgreeWithPil) {
  // For each path, whose file name is format-mode.bin, the script prints what PIL reads and dumps
  // the raw pixels. For palette images it also dumps the first 768 palette bytes. It then saves
  // PIL's own file of the same format next to it.
  const char* script = R"PY(
import sys
from PIL import Image
for path in sys.argv[1:]:
    fmt, mode = path.rsplit('/', 1)[1].split('.')[0].split('-')
    im = Image.open(path)
    im.load()
    print(path, im.format, im.mode, im.size[0], im.size[1])
    with open(path + '.raw', 'wb') as f:
        f.write(im.tobytes())
    if im.mode == 'P':
        with open(path + '.pal', 'wb') as f:
            f.write(bytes(im.getpalette()[:768]))
    ext = {'BMP': 'bmp', 'IM': 'im', 'PCX': 'pcx', 'PPM': 'ppm'}[fmt]
    im.save(path + '.pil.' + ext, format=fmt)
)PY";
  kvtest::TempDir dir;
  const Image capture = sample_capture();
  // The script runs via -c, and the written paths are appended as its arguments.
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  struct Written {
    std::string path, format, mode;
    Image frame;
  };
  std::vector<Written> written;
  for (const char* format : {"BMP", "IM", "PCX", "PPM"}) {
    for (const char* mode : kModes) {
      if (!format_holds_mode(format, mode)) {
        continue;
      }
      Image frame = prepare_without_round_trip(capture, FrameSettings{32, mode, format});
      auto file = encode_image(frame, format);
      // The file name carries the format and mode, which the script splits on '-' and '.' to
      // choose the save format.
      std::string path = dir.write(fmt::format("{}-{}.bin", format, mode), std::string(file.begin(), file.end()));
      written.push_back({path, format, mode, frame});
      argv.push_back(path);
    }
  }
  kvtest::Process python(argv);
  // Gives the interpreter up to 60 seconds. A non-zero exit prints its output.
  ASSERT_EQ(python.wait(std::chrono::seconds(60)), 0) << python.output();
  const std::string out = python.output();
  for (const Written& w : written) {
    SCOPED_TRACE(w.path);
    std::string pil_mode = w.mode == "RGB" ? "RGB" : w.mode;
    // Each file must be reported with its own format, mode and size.
    EXPECT_NE(out.find(fmt::format("{} {} {} {} {}", w.path, w.format, pil_mode, w.frame.width, w.frame.height)),
              std::string::npos)
        << out;
    std::string raw = kvtest::read_file(w.path + ".raw");
    EXPECT_TRUE(std::vector<std::uint8_t>(raw.begin(), raw.end()) == w.frame.pixels);
    if (w.mode == "P") {
      std::string palette = kvtest::read_file(w.path + ".pal");
      // A 256x1 palette image holding indices 0..255 becomes the fixed palette as 768 RGB bytes
      // when taken to RGB. That is the form the .pal dump is compared with.
      DecodedImage probe{Image{256, 1, "P", {}}, {}};
      for (int i = 0; i < 256; ++i) {
        probe.image.pixels.push_back(static_cast<std::uint8_t>(i));
      }
      EXPECT_TRUE(std::vector<std::uint8_t>(palette.begin(), palette.end()) == to_rgb(probe).pixels);
    }
    std::string ext = w.format == "BMP" ? "bmp" : w.format == "IM" ? "im" : w.format == "PCX" ? "pcx" : "ppm";
    std::string theirs = kvtest::read_file(w.path + ".pil." + ext);
    DecodedImage decoded = decode_image(std::vector<std::uint8_t>(theirs.begin(), theirs.end()), w.format);
    // PIL's file of the same pixels must decode and, once its mode is settled, equal the frame
    // that was written.
    EXPECT_TRUE(convert_to_mode(decoded, w.mode) == w.frame);
  }
}

}  // namespace
}  // namespace kv::sharing
