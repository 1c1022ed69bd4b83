#pragma once
// Test helpers that act as another X client: paint a known picture on the root window
// of a display, so that captures can be compared byte for byte.
#include <cstdint>
#include <string>
#include <vector>

namespace kv::sharing::testing {

// The RGB value the pattern has at x, y.
std::uint8_t pattern_channel(int x, int y, int channel);

// Paints the pattern over the whole root window of display and waits until the server
// has done it. Returns the RGB bytes of the width x height top-left part.
std::vector<std::uint8_t> paint_pattern(const std::string& display, int width, int height);

// Paints the whole root window of display in one colour and waits until it is done.
void paint_solid(const std::string& display, std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace kv::sharing::testing
