/*
 * Checks the display helpers with fixed cases: fit_size against a table of boxes, should_maximise
 * on each side, and image_to_bpm for every colour mode and for short data. resize is tested on a
 * red and blue split frame, an unscaled small frame and a uniform grey frame.
 */
#include "viewer/display.h"

#include <gtest/gtest.h>

#include <cmath>

#include "protocol/palette.h"

namespace kv::viewer {
namespace {

TEST(FitSize, KeepsAspectNeverEnlargesAndStaysInside) {
  struct Case {
    Size before, within, expected;
  };
  // Each row is before, within and expected size. In the 1366x768 case the height limits (683/768,
  // about 0.889), and the width follows at 1366*0.889, about 1214.8, which rounds to 1215.
  const Case cases[] = {
      {{1920, 1080}, {960, 600}, {960, 540}},
      {{1920, 1080}, {3000, 2000}, {1920, 1080}},  // a larger window never enlarges
      {{1920, 1080}, {1920, 1080}, {1920, 1080}},
      {{1920, 1080}, {1200, 540}, {960, 540}},  // height limits
      {{1366, 768}, {2000, 683}, {1215, 683}},  // 1214.8 rounds to the nearest pixel
      {{1000, 10}, {100, 100}, {100, 1}},
      {{10, 1000}, {100, 5}, {1, 5}},  // never below one pixel
      {{640, 480}, {0, 0}, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_size(c.before, c.within), c.expected)
        << c.before.width << "x" << c.before.height << " in " << c.within.width << "x" << c.within.height;
  }
}

TEST(ShouldMaximise, OnlyWhenTheRemoteScreenDoesNotFit) {
  // Being 30 rows too tall is enough to maximise; the equal sizes below do not.
  EXPECT_TRUE(should_maximise({1920, 1080}, {1920, 1050}));
  EXPECT_FALSE(should_maximise({1280, 720}, {1920, 1050}));
  EXPECT_TRUE(should_maximise({2000, 700}, {1920, 1050}));
  EXPECT_FALSE(should_maximise({1920, 1050}, {1920, 1050}));
}

TEST(ImageToBpm, GreyAndPaletteAndRgb) {
  EXPECT_EQ(image_to_bpm({0, 128, 255}, 3, 1, "L"), (Pixels{0, 0, 0, 128, 128, 128, 255, 255, 255}));
  const auto& pal = protocol::fixed_palette();
  Pixels expected;
  for (int i : {0, 5, 215, 255}) expected.insert(expected.end(), pal[static_cast<std::size_t>(i)].begin(), pal[static_cast<std::size_t>(i)].end());
  // Each palette index is expanded to its entry's three bytes, in pixel order.
  EXPECT_EQ(image_to_bpm({0, 5, 215, 255}, 2, 2, "P"), expected);
  EXPECT_EQ(image_to_bpm({1, 2, 3, 4, 5, 6}, 2, 1, "RGB"), (Pixels{1, 2, 3, 4, 5, 6}));
  // Three bytes fall short of the six that a 2x1 RGB frame needs.
  EXPECT_TRUE(image_to_bpm({1, 2, 3}, 2, 1, "RGB").empty()) << "short data";
  EXPECT_TRUE(image_to_bpm({1, 2}, 2, 1, "HSV").empty());
}

// A frame with a vertical split: left half red, right half blue.
Pixels split_frame(Size s) {
  Pixels p(static_cast<std::size_t>(s.width * s.height * 3));
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      auto* px = &p[static_cast<std::size_t>((y * s.width + x) * 3)];
      // Columns below width/2 are pure red and the rest pure blue, so the split lies at column 480
      // of 960 after scaling.
      if (x < s.width / 2) px[0] = 255; else px[2] = 255;
    }
  return p;
}

TEST(Resize, ScalesDownKeepingThePictureAndPassesSmallFramesUnchanged) {
  const Size big{1920, 1080};
  Image out = resize(split_frame(big), "RGB", big, {960, 600});
  ASSERT_EQ(out.size, (Size{960, 540}));
  ASSERT_EQ(out.pixels.size(), 960u * 540 * 3);
  auto at = [&](int x, int y) { return &out.pixels[static_cast<std::size_t>((y * 960 + x) * 3)]; };
  // The samples sit far from the split, so Lanczos ringing near the edge cannot change them.
  EXPECT_EQ(at(100, 270)[0], 255);
  EXPECT_EQ(at(100, 270)[2], 0);
  EXPECT_EQ(at(860, 270)[0], 0);
  EXPECT_EQ(at(860, 270)[2], 255);

  const Size small{64, 32};
  // A frame that already fits must come back byte for byte and at its own size.
  Image same = resize(split_frame(small), "RGB", small, {960, 600});
  EXPECT_EQ(same.size, small);
  EXPECT_EQ(same.pixels, split_frame(small));

  // A uniform 100x50 grey frame fitted into 50x50 becomes 50x25, and every channel stays within
  // one of 77 after filtering.
  Image grey = resize(Pixels(100 * 50, 77), "L", {100, 50}, {50, 50});
  ASSERT_EQ(grey.size, (Size{50, 25}));
  for (auto v : grey.pixels) ASSERT_NEAR(v, 77, 1);

  // Ten bytes are far short of the 100*50*3 an RGB frame of that size needs.
  EXPECT_TRUE(resize(Pixels(10), "RGB", {100, 50}, {50, 50}).pixels.empty()) << "short data";
}

}  // namespace
}  // namespace kv::viewer
