#pragma once
// Word wrapping for the texts shown in the about box. The measure is handed in, so the
// rule can be checked without a display; the window passes its panel font's extent.
#include <functional>
#include <string>
#include <string_view>

namespace kv {

// Width in pixels of a piece of text in the font the text will be shown in.
using TextMeasure = std::function<int(std::string_view)>;

// Breaks each line of text (existing line breaks are kept) into lines no wider than
// width pixels: after the last blank that still fits, or between characters when one
// word alone is wider than a line. Characters of a UTF-8 sequence are never split.
std::string wrap_text(std::string_view text, int width, const TextMeasure& measure);

}  // namespace kv
