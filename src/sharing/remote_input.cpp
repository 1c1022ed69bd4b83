#include "sharing/remote_input.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/logger.h"
#include "sharing/peer_wire.h"

namespace kv::sharing {

namespace {

struct ButtonAction {
  std::string_view name;
  enum { press, release, double_click } action;
  MouseButton button;
};

constexpr ButtonAction kButtonActions[] = {
    {"MOUSE_EVT_MOUSE_EVENTS", ButtonAction::press, MouseButton::left},
    {"MOUSE_EVT_LEFT_UP", ButtonAction::release, MouseButton::left},
    {"MOUSE_EVT_MIDDLE_DOWN", ButtonAction::press, MouseButton::middle},
    {"MOUSE_EVT_MIDDLE_UP", ButtonAction::release, MouseButton::middle},
    {"MOUSE_EVT_RIGHT_DOWN", ButtonAction::press, MouseButton::right},
    {"MOUSE_EVT_RIGHT_UP", ButtonAction::release, MouseButton::right},
    {"MOUSE_EVT_LEFT_DCLICK", ButtonAction::double_click, MouseButton::left},
};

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
  if (code >= 340 && code <= 351) {
    return static_cast<NamedKey>(static_cast<int>(NamedKey::f1) + static_cast<int>(code - 340));
  }
  return std::nullopt;
}

// Control characters that the viewer sends for Ctrl+letter, turned back into letters.
Key map_key_character(char32_t c) {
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

Key modifier_key(const std::u32string& word) {
  if (word == U"ctrl") return Key{NamedKey::ctrl};
  if (word == U"shift") return Key{NamedKey::shift};
  return Key{NamedKey::alt};  // the strict parse lets only ctrl, alt and shift through
}

}  // namespace

void RemoteInput::press(MouseButton button) {
  input_.press(button);
  held_buttons_.push_back(button);
}

void RemoteInput::release(MouseButton button) {
  input_.release(button);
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
  const ButtonAction* button = nullptr;
  for (const auto& entry : kButtonActions) {
    if (entry.name == data_type) button = &entry;
  }
  if (button == nullptr && data_type != "MOUSE_EVT_MOTION" && data_type != "MOUSE_EVT_MOUSEWHEEL") {
    return;
  }
  std::string error;
  std::optional<wire::Payload> payload = wire::parse_payload(data_type, data, &error);
  if (!payload) {
    KV_LOG_ERROR("Invalid {} payload dropped: {}", data_type, error);
    return;
  }
  const auto& items = payload->items;
  if (data_type == "MOUSE_EVT_MOUSEWHEEL") {
    input_.scroll(0, std::get<std::int64_t>(items[0]) > 0 ? kWheelSteps : -kWheelSteps);
    return;
  }
  const auto to_int = [](const wire::PayloadItem& item) {
    return static_cast<int>(std::clamp<std::int64_t>(std::get<std::int64_t>(item), -1'000'000, 1'000'000));
  };
  input_.move_to(to_int(items[0]), to_int(items[1]));
  if (button == nullptr) return;
  switch (button->action) {
    case ButtonAction::press:
      press(button->button);
      break;
    case ButtonAction::release:
      release(button->button);
      break;
    case ButtonAction::double_click:
      input_.click(button->button, 2);
      break;
  }
}

void RemoteInput::send_hotkeys(const std::vector<Key>& keys) {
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
  std::string error;
  std::optional<wire::Payload> payload = wire::parse_payload("CHAR", data, &error);
  if (!payload) {
    KV_LOG_ERROR("Invalid CHAR payload dropped: {}", error);
    return;
  }
  const auto& items = payload->items;
  const std::int64_t key_code = std::get<std::int64_t>(items.back());
  const char32_t key_character = std::get<std::u32string>(items[items.size() - 2])[0];
  std::vector<std::u32string> modifiers;
  for (std::size_t i = 0; i + 2 < items.size(); ++i) {
    modifiers.push_back(std::get<std::u32string>(items[i]));
  }
  const bool has_ctrl = std::find(modifiers.begin(), modifiers.end(), U"ctrl") != modifiers.end();
  const bool has_alt = std::find(modifiers.begin(), modifiers.end(), U"alt") != modifiers.end();
  if (has_ctrl && has_alt) {
    // Ctrl+Alt is how the viewer's toolkit reports AltGr: the character is already final.
    std::erase_if(modifiers, [](const std::u32string& w) { return w == U"ctrl" || w == U"alt"; });
  }
  try {
    const Key key = map_key_character(key_character);
    if (!modifiers.empty() && !(modifiers.size() == 1 && modifiers[0] == U"shift")) {
      std::vector<Key> keys;
      for (const auto& word : modifiers) keys.push_back(modifier_key(word));
      keys.push_back(key);
      send_hotkeys(keys);
    } else if (auto named = named_key_for_code(key_code)) {
      input_.key_press(*named);
      input_.key_release(*named);
    } else if (std::holds_alternative<NamedKey>(key)) {
      input_.key_press(key);
      input_.key_release(key);
    } else {
      input_.type_char(std::get<char32_t>(key));
    }
  } catch (const std::exception& e) {
    KV_LOG_ERROR("except sending key: \n{}", e.what());
  }
}

void RemoteInput::release_all() {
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
