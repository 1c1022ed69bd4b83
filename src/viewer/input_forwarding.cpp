/*
 * Turns viewer window input into peer input message bodies. Mouse positions are scaled from the
 * shown bitmap to the remote screen. Motions are thinned. Key presses become CHAR bodies carrying
 * a code point and modifier flags. key_character_utf8 encodes a code point as UTF-8, replacing
 * what cannot be encoded.
 */
#include "viewer/input_forwarding.h"

#include <cmath>

#include "protocol/list_text.h"
#include "protocol/peer_messages.h"

namespace kv::viewer {

std::optional<std::pair<int, int>> map_mouse_position(int x, int y, int remote_width, int remote_height,
                                                      int bitmap_width, int bitmap_height) {
  // Without a positive bitmap size there is no scale, so no position is produced.
  if (bitmap_width <= 0 || bitmap_height <= 0) return std::nullopt;
  double fx = static_cast<double>(remote_width) / bitmap_width;
  double fy = static_cast<double>(remote_height) / bitmap_height;
  // Scaled coordinates are truncated toward zero, not rounded. For example, remote width 1920 over
  // bitmap width 960 maps x = 333 to trunc(666.0) = 666.
  return std::pair{static_cast<int>(std::trunc(x * fx)), static_cast<int>(std::trunc(y * fy))};
}

// A motion with moving false always passes. Otherwise it passes only where x or y is a multiple of
// 25.
bool motion_passes(int x, int y, bool moving) { return x % 25 == 0 || y % 25 == 0 || !moving; }

std::optional<std::string> mouse_body(std::string_view name, const MouseInput& in) {
  // The action table: buttons carry the position as a pair, the wheel its rotation,
  // a motion the position as a list when it passes the thinning rule.
  auto event = protocol::mouse_event_from_name(name);
  // An unknown event name sends nothing.
  if (!event) return std::nullopt;
  switch (*event) {
    case protocol::MouseEvent::motion:
      if (!motion_passes(in.x, in.y, in.moving)) return std::nullopt;
      return protocol::input_body(name, protocol::motion_payload(in.x, in.y));
    case protocol::MouseEvent::wheel:
      return protocol::input_body(name, protocol::wheel_payload(in.wheel_rotation));
    default:
      return protocol::input_body(name, protocol::button_payload(in.x, in.y));
  }
}

bool valid_code_point(std::int64_t code) { return code >= 0 && code <= 0x10FFFF; }

std::optional<std::string> char_body(const KeySnapshot& key) {
#ifdef __APPLE__
  // On macOS the key code is taken as the character, elsewhere the raw key code. The key_code
  // field below is always GetKeyCode.
  const std::int64_t code = key.GetKeyCode;
#else
  const std::int64_t code = key.GetRawKeyCode;
#endif
  // This is only a range check; surrogate values pass here.
  if (!valid_code_point(code)) return std::nullopt;
  protocol::CharMessage m;
  m.ctrl = key.ControlDown;
  m.alt = key.AltDown;
  m.shift = key.ShiftDown;
  m.key = static_cast<char32_t>(code);
  m.key_code = key.GetKeyCode;
  return protocol::input_body(protocol::CHAR, protocol::char_payload(m));
}

std::string key_character_utf8(std::uint32_t c) {
  // For example, 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. Surrogates and values above
  // 0x10FFFF become U+FFFD, which encodes as EF BF BD.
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
