#pragma once
// The helper's mouse and keyboard in the viewer, turned into peer message bodies: the
// mapping from picture to remote pixels, the action table with the thinning of plain
// moves, and the CHAR list. Pure functions; the viewer calls them on the GUI thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kv::viewer {

// Remote position of a point in the shown picture: each coordinate multiplied by the
// remote size over the picture size and truncated toward zero. nullopt while the
// picture has no size.
std::optional<std::pair<int, int>> map_mouse_position(int x, int y, int remote_width, int remote_height,
                                                      int bitmap_width, int bitmap_height);

// Whether a motion to remote (x, y) is forwarded: a plain move only on a 25-pixel grid
// line of the remote screen, a drag (moving is false) always.
bool motion_passes(int x, int y, bool moving);

// What a mouse event carries into the action table.
struct MouseInput {
  int x = 0, y = 0;           // remote position
  int wheel_rotation = 0;     // signed, positive away from the user
  bool moving = false;        // a plain move: motion with no button held
};

// The body "NAME payload" for the event's message name, or nullopt when the action
// table holds no entry under that name (or the motion is thinned out).
std::optional<std::string> mouse_body(std::string_view name, const MouseInput& input);

// The accessors of a character event that the CHAR message reads.
struct KeySnapshot {
  bool AltDown = false, CmdDown = false, ControlDown = false, HasModifiers = false, MetaDown = false,
       ShiftDown = false;
  int GetKeyCode = 0, GetModifiers = 0, GetX = 0, GetY = 0;
  std::uint32_t GetRawKeyCode = 0, GetRawKeyFlags = 0;
  std::uint32_t GetUnicodeKey = 0;
  std::pair<int, int> GetPosition{0, 0};
};

// Whether a code can be sent as the key character (any Unicode code point).
bool valid_code_point(std::int64_t code);

// "CHAR " and the list ctrl, alt, shift (those held), the key character and the key
// code. The key character is the raw key code's character (the key code's on macOS).
// nullopt when that code is not a Unicode code point.
std::optional<std::string> char_body(const KeySnapshot& key);

// The key character of a snapshot as UTF-8, for the log line.
std::string key_character_utf8(std::uint32_t code);

}  // namespace kv::viewer
