/*
 * Turns the helper's mouse and CHAR messages into SyntheticInput calls, dropping payloads that
 * fail the protocol library's strict parse. Mouse presses and hotkey presses go through the
 * private press and key_press wrappers, which record a held button or key only after the backend
 * call returns. Their release counterparts remove one matching entry, and release_all drains
 * whatever is left. Named keys and plain characters from char_action go straight to the backend
 * and are never tracked as held.
 */
#include "sharing/remote_input.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/logger.h"
#include "protocol/list_text.h"

namespace kv::sharing {

namespace {

// Scroll amount per wheel message. Only the sign of the rotation is used, so 120 gives scroll(0,
// 20), while both -120 and 0 give scroll(0, -20).
constexpr int kWheelSteps = 20;

// Key codes of the viewer's toolkit that are replayed as named keys.
std::optional<NamedKey> named_key_for_code(std::int64_t code) {
  switch (code) {
    case 8: return NamedKey::backspace;
    case 9: return NamedKey::tab;
    case 13: return NamedKey::enter;
    case 27: return NamedKey::escape;
    case 127: return NamedKey::delete_key;
    case 310: return NamedKey::pause;
    case 312: return NamedKey::end;
    case 313: return NamedKey::home;
    case 314: return NamedKey::left;
    case 315: return NamedKey::up;
    case 316: return NamedKey::right;
    case 317: return NamedKey::down;
    case 322: return NamedKey::insert;
    case 366: return NamedKey::page_up;
    case 367: return NamedKey::page_down;
    default: break;
  }
  // Codes 340 to 351 map onto consecutive NamedKey values starting at f1, so 343 gives f1 + 3 (F4
  // in the tests) and 351 gives F12. This needs f1 through f12 to be adjacent in the enum.
  if (code >= 340 && code <= 351) {
    return static_cast<NamedKey>(static_cast<int>(NamedKey::f1) + static_cast<int>(code - 340));
  }
  return std::nullopt;
}

// Control characters that the viewer sends for Ctrl+letter, turned back into letters.
Key map_key_character(char32_t c) {
  // Characters not listed pass through unchanged as a character Key, including other control
  // characters such as 0x07.
  switch (c) {
    case 0x01: return Key{U'a'};
    case 0x03: return Key{U'c'};
    case 0x16: return Key{U'v'};
    case 0x17: return Key{U'w'};
    case 0x11: return Key{U'q'};
    case 0x13: return Key{U's'};
    case 0x09: return Key{NamedKey::tab};
    default: return Key{c};
  }
}

}  // namespace

void RemoteInput::press(MouseButton button) {
  input_.press(button);
  // The button is recorded only after the backend call returns, so a press that throws is not held
  // and release_all will not release it.
  held_buttons_.push_back(button);
}

void RemoteInput::release(MouseButton button) {
  input_.release(button);
  // Searches from the newest entry and erases one match; std::next(it).base() turns the reverse
  // iterator into the forward iterator of that same element. A release with no matching press
  // erases nothing, and two presses need two releases. The backend call comes first, so a release
  // that throws leaves the entry for release_all.
  auto it = std::find(held_buttons_.rbegin(), held_buttons_.rend(), button);
  if (it != held_buttons_.rend()) held_buttons_.erase(std::next(it).base());
}

void RemoteInput::key_press(const Key& key) {
  input_.key_press(key);
  held_keys_.push_back(key);
}

void RemoteInput::key_release(const Key& key) {
  input_.key_release(key);
  auto it = std::find(held_keys_.rbegin(), held_keys_.rend(), key);
  if (it != held_keys_.rend()) held_keys_.erase(std::next(it).base());
}

void RemoteInput::mouse_action(std::string_view data_type, std::string_view data) {
  if (!protocol::mouse_event_from_name(data_type)) {
    return;  // a mouse event this program does not replay
  }
  std::optional<protocol::MouseMessage> mouse = protocol::parse_mouse_payload(data_type, data);
  if (!mouse) {
    return;  // logged by the parser
  }
  using protocol::MouseEvent;
  // The wheel skips the move and scrolls wherever the pointer already is.
  if (mouse->event == MouseEvent::wheel) {
    input_.scroll(0, mouse->rotation > 0 ? kWheelSteps : -kWheelSteps);
    return;
  }
  // Every other event first moves the pointer to the reported position, so the press or release
  // lands there; motion does nothing more.
  input_.move_to(mouse->x, mouse->y);
  switch (mouse->event) {
    case MouseEvent::left_down: press(MouseButton::left); break;
    case MouseEvent::left_up: release(MouseButton::left); break;
    case MouseEvent::middle_down: press(MouseButton::middle); break;
    case MouseEvent::middle_up: release(MouseButton::middle); break;
    case MouseEvent::right_down: press(MouseButton::right); break;
    case MouseEvent::right_up: release(MouseButton::right); break;
    // A double click goes to the backend as a single click call with count 2 and is not tracked as
    // held.
    case MouseEvent::left_dclick: input_.click(MouseButton::left, 2); break;
    case MouseEvent::motion:
    case MouseEvent::wheel: break;
  }
}

void RemoteInput::send_hotkeys(const std::vector<Key>& keys) {
  // Counts only the presses that returned. The catch below releases exactly those, newest first,
  // logging each release failure, and then rethrows the press failure.
  std::size_t pressed = 0;
  try {
    for (; pressed < keys.size(); ++pressed) {
      key_press(keys[pressed]);
    }
  } catch (...) {
    // Let go of what this combination already holds before reporting the failure.
    while (pressed > 0) {
      try {
        key_release(keys[--pressed]);
      } catch (const std::exception& e) {
        KV_LOG_ERROR("Releasing {} failed: {}", describe(keys[pressed]), e.what());
      }
    }
    throw;
  }
  // Once every press has succeeded, every key is released in reverse even if some releases throw,
  // and only the first failure is rethrown. A key whose release threw stays in held_keys_ for
  // release_all.
  std::exception_ptr first_failure;
  for (std::size_t i = keys.size(); i > 0; --i) {
    try {
      key_release(keys[i - 1]);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

void RemoteInput::char_action(std::string_view data) {
  std::optional<protocol::CharMessage> message = protocol::parse_char_payload(data);
  if (!message) {
    return;  // logged by the parser
  }
  bool ctrl = message->ctrl, alt = message->alt;
  if (ctrl && alt) {
    // Ctrl+Alt is how the viewer's toolkit reports AltGr: the character is already final.
    ctrl = alt = false;
  }
  try {
    const Key key = map_key_character(message->key);
    // Modifiers go first, in the order ctrl, alt, shift, and then the key; shift is pressed only
    // together with ctrl or alt. Example: ctrl+shift with 0x13 presses ctrl, shift, 's' and
    // releases them as 's', shift, ctrl.
    if (ctrl || alt) {
      std::vector<Key> keys;
      if (ctrl) keys.emplace_back(NamedKey::ctrl);
      if (alt) keys.emplace_back(NamedKey::alt);
      if (message->shift) keys.emplace_back(NamedKey::shift);
      keys.push_back(key);
      send_hotkeys(keys);
    } else if (auto named = named_key_for_code(message->key_code)) {
      // Shift alone is not pressed: the key code or character already carries it.
      input_.key_press(*named);
      input_.key_release(*named);
    } else if (std::holds_alternative<NamedKey>(key)) {
      input_.key_press(key);
      input_.key_release(key);
    } else {
      // Everything else is typed as one character, so no key is left held.
      input_.type_char(std::get<char32_t>(key));
    }
  } catch (const std::exception& e) {
    // Any std::exception from the branches above ends here, including what send_hotkeys rethrows,
    // so char_action returns normally and the next message is handled as usual.
    KV_LOG_ERROR("except sending key: \n{}", e.what());
  }
}

void RemoteInput::release_all() {
  // Each entry is popped before its release, so a failing release is logged and not retried, and a
  // second call finds nothing to release. Keys are released before buttons.
  while (!held_keys_.empty()) {
    Key key = held_keys_.back();
    held_keys_.pop_back();
    try {
      input_.key_release(key);
    } catch (const std::exception& e) {
      KV_LOG_ERROR("Releasing {} failed: {}", describe(key), e.what());
    }
  }
  while (!held_buttons_.empty()) {
    MouseButton button = held_buttons_.back();
    held_buttons_.pop_back();
    try {
      input_.release(button);
    } catch (const std::exception& e) {
      KV_LOG_ERROR("Releasing the {} button failed: {}", describe(button), e.what());
    }
  }
}

}  // namespace kv::sharing
