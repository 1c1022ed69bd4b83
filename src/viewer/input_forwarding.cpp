#include "viewer/input_forwarding.h"

#include <array>
#include <cmath>
#include <vector>

#include "viewer/peer_wire.h"

namespace kv::viewer {

namespace {
// Messages whose payload is the remote position as a pair.
constexpr std::array<std::string_view, 7> kPairActions = {
    "MOUSE_EVT_MOUSE_EVENTS", "MOUSE_EVT_LEFT_UP",  "MOUSE_EVT_MIDDLE_DOWN", "MOUSE_EVT_MIDDLE_UP",
    "MOUSE_EVT_RIGHT_DOWN",   "MOUSE_EVT_RIGHT_UP", "MOUSE_EVT_LEFT_DCLICK"};
constexpr std::string_view kWheel = "MOUSE_EVT_MOUSEWHEEL";
constexpr std::string_view kMotion = "MOUSE_EVT_MOTION";
constexpr std::string_view kChar = "CHAR";
}  // namespace

std::optional<std::pair<int, int>> map_mouse_position(int x, int y, int remote_width, int remote_height,
                                                      int bitmap_width, int bitmap_height) {
  if (bitmap_width <= 0 || bitmap_height <= 0) return std::nullopt;
  double fx = static_cast<double>(remote_width) / bitmap_width;
  double fy = static_cast<double>(remote_height) / bitmap_height;
  return std::pair{static_cast<int>(std::trunc(x * fx)), static_cast<int>(std::trunc(y * fy))};
}

bool motion_passes(int x, int y, bool moving) { return x % 25 == 0 || y % 25 == 0 || !moving; }

std::optional<std::string> mouse_body(std::string_view name, const MouseInput& in) {
  std::string body(name);
  body += ' ';
  for (auto pair_name : kPairActions) {
    if (name == pair_name) return body + wire::encode_int_pair(in.x, in.y);
  }
  if (name == kWheel) return body + wire::encode_int_list({in.wheel_rotation});
  if (name == kMotion && motion_passes(in.x, in.y, in.moving)) return body + wire::encode_int_list({in.x, in.y});
  return std::nullopt;
}

bool valid_code_point(std::int64_t code) { return code >= 0 && code <= 0x10FFFF; }

std::optional<std::string> char_body(const KeySnapshot& key) {
#ifdef __APPLE__
  const std::int64_t code = key.GetKeyCode;
#else
  const std::int64_t code = key.GetRawKeyCode;
#endif
  if (!valid_code_point(code)) return std::nullopt;
  std::vector<std::u32string> texts;
  if (key.ControlDown) texts.emplace_back(U"ctrl");
  if (key.AltDown) texts.emplace_back(U"alt");
  if (key.ShiftDown) texts.emplace_back(U"shift");
  texts.emplace_back(1, static_cast<char32_t>(code));
  return std::string(kChar) + ' ' + wire::encode_char_list(texts, key.GetKeyCode);
}

std::string key_character_utf8(std::uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;  // not encodable in UTF-8
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace kv::viewer
