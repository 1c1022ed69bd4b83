#pragma once
// The fixed palette that gives "P" frames their meaning. No palette travels with a
// frame, so both sides must agree on this one table: the ask side maps each pixel to
// the nearest entry, the viewer paints indices through the same entries.
//
// Entries 0..215 are the 6x6x6 web-safe colour cube (each channel one of 0, 51, 102,
// 153, 204, 255; blue varies fastest); entries 216..255 are black.
#include <array>
#include <cstdint>

namespace kv::protocol {

using PaletteEntry = std::array<std::uint8_t, 3>;

const std::array<PaletteEntry, 256>& fixed_palette();

// Index of the palette entry nearest to (r, g, b) in RGB distance; no dithering.
std::uint8_t nearest_palette_index(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace kv::protocol
