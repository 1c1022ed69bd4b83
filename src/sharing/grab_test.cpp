/*
 * Tests screen capture against virtual X servers. Each test starts an Xvfb of a given size, paints
 * a known pattern and compares the captured bytes with it. The cases cover region capture with and
 * without shared memory, the default backend and display, fullscreen, an unknown backend name,
 * regions larger than the screen, an unreachable display, and a server that disappears between
 * captures.
 */
#include "sharing/grab.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sharing/capture.h"
#include "sharing/test_pattern_x11.h"
#include "support/xvfb.h"

namespace kv::sharing {
namespace {

using testing::paint_pattern;

TEST(GrabTest, RegionReturnsTheTopLeftRectangleExactlyThroughBothXPaths) {
  kvtest::Xvfb xvfb(320, 200);
  struct Case {
    int width, height;
  };
  // The full screen, an odd-sized rectangle and a single pixel. Both X paths must match the
  // painted pattern byte for byte.
  for (Case c : {Case{320, 200}, Case{101, 37}, Case{1, 1}}) {
    auto expected = paint_pattern(xvfb.display(), c.width, c.height);
    auto shm = make_x11_region_capture(xvfb.display(), 0, 0, c.width, c.height)->capture();
    auto plain = make_x11_region_capture_without_shm(xvfb.display(), 0, 0, c.width, c.height)->capture();
    for (const Image* image : {&shm, &plain}) {
      EXPECT_EQ(image->mode, "RGB");
      EXPECT_EQ(image->width, c.width);
      EXPECT_EQ(image->height, c.height);
      EXPECT_TRUE(image->pixels == expected) << c.width << "x" << c.height;
    }
  }
}

TEST(GrabTest, DefaultBackendIsRegionAndGivesTheAnnouncedSize) {
  kvtest::Xvfb xvfb(1920, 1080);
  auto expected = paint_pattern(xvfb.display(), 1920, 1080);
  Grab grab(1920, 1080, std::nullopt, xvfb.display());
  EXPECT_EQ(grab.backend(), "region");
  EXPECT_EQ(grab.mon().width, 1920);
  EXPECT_EQ(grab.mon().height, 1080);
  Image first = grab.grab();
  // 1920 x 1080 x 3 bytes of RGB.
  EXPECT_EQ(first.pixels.size(), 6'220'800u);
  EXPECT_TRUE(first.pixels == expected);
  // The context is reused: a second capture sees the same screen.
  EXPECT_TRUE(grab.grab() == first);
}

TEST(GrabTest, DisplayDefaultsToTheEnvironment) {
  kvtest::Xvfb xvfb(64, 48);
  auto expected = paint_pattern(xvfb.display(), 64, 48);
  // With no display argument, Grab must capture the display that ScopedDisplay makes current.
  kvtest::ScopedDisplay scoped(xvfb.display());
  EXPECT_TRUE(Grab(64, 48).grab().pixels == expected);
}

TEST(GrabTest, FullscreenTakesTheWholeRootAtItsOwnSize) {
  kvtest::Xvfb xvfb(300, 170);
  auto expected = paint_pattern(xvfb.display(), 300, 170);
  // fullscreen ignores the announced 100x100, so the image has the server's 300x170.
  Grab grab(100, 100, "fullscreen", xvfb.display());
  Image image = grab.grab();
  EXPECT_EQ(image.width, 300);
  EXPECT_EQ(image.height, 170);
  EXPECT_TRUE(image.pixels == expected);
}

TEST(GrabTest, UnknownBackendIsRefusedByName) {
  try {
    // The constructor throws before any capturer is made, so no server is needed.
    Grab grab(10, 10, "bogus");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Backend error: bogus Not found");
  }
}

TEST(GrabTest, RegionBeyondTheScreenFailsWithoutEndingTheProcess) {
  kvtest::Xvfb xvfb(100, 100);
  for (bool shm : {true, false}) {
    // A region 200 pixels wide on a 100-pixel screen. The capturer is built, but each capture
    // throws.
    auto capture = shm ? make_x11_region_capture(xvfb.display(), 0, 0, 200, 100)
                       : make_x11_region_capture_without_shm(xvfb.display(), 0, 0, 200, 100);
    EXPECT_THROW(capture->capture(), std::runtime_error) << shm;
  }
  // No server is expected at :4999, so building the capturer itself fails.
  EXPECT_THROW(make_x11_region_capture(":4999", 0, 0, 10, 10), std::runtime_error);
}

TEST(GrabTest, ALostDisplayIsACaptureFailureNotTheEndOfTheProcess) {
  auto xvfb = std::make_unique<kvtest::Xvfb>(64, 48);
  auto shm = make_x11_region_capture(xvfb->display(), 0, 0, 64, 48);
  auto plain = make_x11_region_capture_without_shm(xvfb->display(), 0, 0, 64, 48);
  EXPECT_EQ(shm->capture().pixels.size(), 64u * 48 * 3);
  EXPECT_EQ(plain->capture().pixels.size(), 64u * 48 * 3);
  xvfb.reset();  // the server goes away under both capturers
  // Each capturer must keep throwing on repeated attempts after the server is gone, not only on
  // the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(shm->capture(), std::runtime_error) << attempt;
    EXPECT_THROW(plain->capture(), std::runtime_error) << attempt;
  }
}

}  // namespace
}  // namespace kv::sharing
