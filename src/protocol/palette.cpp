#include "protocol/palette.h"

namespace kv::protocol {

namespace {
constexpr int kLevels = 6;
constexpr int kStep = 51;

// Nearest cube level of one channel; the cube is a regular grid, so choosing the
// nearest level per channel gives the nearest entry overall.
constexpr int nearest_level(std::uint8_t v) { return (v + kStep / 2) / kStep; }
}  // namespace

const std::array<PaletteEntry, 256>& fixed_palette() {
  static const std::array<PaletteEntry, 256> table = [] {
    std::array<PaletteEntry, 256> t{};
    for (int i = 0; i < kLevels * kLevels * kLevels; ++i) {
      t[i] = {static_cast<std::uint8_t>(i / 36 * kStep), static_cast<std::uint8_t>(i / 6 % 6 * kStep),
              static_cast<std::uint8_t>(i % 6 * kStep)};
    }
    return t;
  }();
  return table;
}

std::uint8_t nearest_palette_index(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>(nearest_level(r) * 36 + nearest_level(g) * 6 + nearest_level(b));
}

}  // namespace kv::protocol
