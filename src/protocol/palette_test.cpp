/*
 * Checks nearest_palette_index against fixed_palette in two ways: a brute-force search over all
 * 256 entries on a sampled RGB grid, and each of the 216 cube entries mapping back to its own
 * index.
 */
#include "protocol/palette.h"

#include <gtest/gtest.h>

namespace {

using kv::protocol::fixed_palette;
using kv::protocol::nearest_palette_index;

// The per-channel shortcut must agree with a brute-force nearest search.
TEST(PaletteTest, NearestIndexMatchesExhaustiveSearch) {
  const auto& pal = fixed_palette();
  // Steps of 7, 11 and 13 sample 37 x 24 x 20 colours rather than all 2^24.
  for (int r = 0; r < 256; r += 7)
    for (int g = 0; g < 256; g += 11)
      for (int b = 0; b < 256; b += 13) {
        int best = 0;
        long best_d = -1;
        for (int i = 0; i < 256; ++i) {
          long dr = r - pal[i][0], dg = g - pal[i][1], db = b - pal[i][2];
          long d = dr * dr + dg * dg + db * db;
          if (best_d < 0 || d < best_d) best_d = d, best = i;
        }
        int got = nearest_palette_index(r, g, b);
        long dr = r - pal[got][0], dg = g - pal[got][1], db = b - pal[got][2];
        // Distances are compared rather than indexes, because entries 216..255 equal entry 0 and
        // equal entries tie.
        ASSERT_EQ(dr * dr + dg * dg + db * db, best_d) << r << "," << g << "," << b << " best " << best;
      }
}

TEST(PaletteTest, CubeCornersMapToThemselves) {
  const auto& pal = fixed_palette();
  for (int i = 0; i < 216; ++i) EXPECT_EQ(nearest_palette_index(pal[i][0], pal[i][1], pal[i][2]), i);
  EXPECT_EQ((fixed_palette()[215]), (kv::protocol::PaletteEntry{255, 255, 255}));
  EXPECT_EQ((fixed_palette()[255]), (kv::protocol::PaletteEntry{0, 0, 0}));
}

}  // namespace
