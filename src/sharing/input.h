#pragma once
// The platform edge of remote input: the few synthetic-input operations the ask side
// replays the helper's mouse and keyboard with. The X11 version (input_x11.cpp) uses
// XTest; RecordingInput (recording_input.h) writes the calls down for tests, optionally
// passing them on to a real backend.
//
// An implementation is used by one thread at a time (the stream's response listener).
// Failures of the facility are thrown as std::runtime_error.
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kv::sharing {

enum class MouseButton { left, middle, right };

enum class NamedKey {
  ctrl, shift, alt, tab, backspace, enter, escape, delete_key, pause, end, home,
  left, up, right, down, insert,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
  page_up, page_down,
};

// A key to press: a character (the key that produces it) or a named key.
using Key = std::variant<char32_t, NamedKey>;

class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  virtual void move_to(int x, int y) = 0;
  virtual void press(MouseButton button) = 0;
  virtual void release(MouseButton button) = 0;
  virtual void click(MouseButton button, int count) = 0;
  // Wheel steps; positive vertical is up (away from the user), positive horizontal right.
  virtual void scroll(int horizontal, int vertical) = 0;
  virtual void key_press(const Key& key) = 0;
  virtual void key_release(const Key& key) = 0;
  // Produces the character as typed text, with whatever key presses that takes.
  virtual void type_char(char32_t character) = 0;
};

// XTest on X display `display` ($DISPLAY when unset). Throws when the display cannot be
// opened or lacks XTest.
std::unique_ptr<SyntheticInput> make_x11_input(const std::optional<std::string>& display);

// Names used in logs and by the recording backend: "left", "ctrl", "F4", "'c'", "U+00E9".
std::string describe(MouseButton button);
std::string describe(const Key& key);

}  // namespace kv::sharing
