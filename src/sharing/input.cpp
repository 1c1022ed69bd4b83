/*
 * Turns mouse buttons and keys into the short names that logs and the recording backend print.
 */
#include "sharing/input.h"

#include <fmt/format.h>

namespace kv::sharing {

std::string describe(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return "left";
    case MouseButton::middle:
      return "middle";
    case MouseButton::right:
      return "right";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

std::string describe(const Key& key) {
  if (const auto* c = std::get_if<char32_t>(&key)) {
    // Printable ASCII is quoted, e.g. 'c'. Anything else is shown as hex padded to at least four
    // digits, so 0xE9 gives "U+00E9".
    if (*c >= 0x20 && *c < 0x7f) {
      return fmt::format("'{}'", static_cast<char>(*c));
    }
    return fmt::format("U+{:04X}", static_cast<std::uint32_t>(*c));
  }
  // Indexed by the NamedKey value, so this order must match the enum's declaration order entry for
  // entry.
  static const char* const names[] = {"ctrl", "shift", "alt", "tab", "backspace", "enter", "escape", "delete",
                                      "pause", "end", "home", "left", "up", "right", "down", "insert",
                                      "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
                                      "page_up", "page_down"};
  return names[static_cast<int>(std::get<NamedKey>(key))];
}

}  // namespace kv::sharing
