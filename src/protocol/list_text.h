#pragma once
// The list text encoding that carries mouse and CHAR payloads from the viewer to the ask
// side: one writer for the three shapes we send (list of integers, pair of integers,
// CHAR list) and one strict reader that accepts exactly those shapes for the message
// type at hand and nothing else. There is no general object decoder: the received
// bytes are matched against a fixed grammar and then against the allowed shape.
// Stateless; any thread may call these.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::protocol {

// A payload's content: an integer or a text (as code points).
using ListItem = std::variant<std::int64_t, std::u32string>;

struct ListText {
  bool pair = false;  // the pair shape ("t"), integers only; otherwise a list ("l")
  std::vector<ListItem> items;
  bool operator==(const ListText&) const = default;
};

// The bytes of a payload. Lists: "(lp0\n", per integer "I{n}\na", per text
// "V{escaped}\np{k}\na" with k = 1, 2, ... over the texts, then ".". Pairs: "(", the
// integers, "tp0\n.". Texts are escaped: backslash and LF as \u005c and \u000a, other
// code points up to U+00FF as their one byte, up to U+FFFF as \uXXXX, above as
// \UXXXXXXXX (lower-case hexadecimal).
std::string write_list_text(const ListText& payload);

// The grammar only (no shape check): a list of integer and text items or a pair of
// integers, nothing after the end mark, escapes well formed and at most U+10FFFF,
// integers within 64 bits. On rejection, why (if given) says what was wrong.
std::optional<ListText> parse_list_text(std::string_view payload, std::string* why = nullptr);

// ---- Mouse messages ---------------------------------------------------------------------

enum class MouseEvent { motion, left_down, left_up, middle_down, middle_up, right_down, right_up, left_dclick, wheel };

// The type word of each event; the left-button press travels as "MOUSE_EVT_MOUSE_EVENTS".
std::string_view mouse_event_name(MouseEvent event);
std::optional<MouseEvent> mouse_event_from_name(std::string_view name);

std::string motion_payload(int x, int y);    // list of two integers
std::string button_payload(int x, int y);    // pair of two integers
std::string wheel_payload(int rotation);     // list of one integer

struct MouseMessage {
  MouseEvent event = MouseEvent::motion;
  int x = 0, y = 0;   // motion and buttons
  int rotation = 0;   // wheel, positive away from the user
  bool operator==(const MouseMessage&) const = default;
};

// Accepts for motion and the seven buttons two integers (list or pair), for the wheel a
// list of one integer, all within the range of int. Anything else, and an unknown name,
// is logged at error level and gives nullopt.
std::optional<MouseMessage> parse_mouse_payload(std::string_view name, std::string_view payload);

// ---- CHAR messages ----------------------------------------------------------------------

struct CharMessage {
  bool ctrl = false, alt = false, shift = false;
  char32_t key = 0;   // the key character
  int key_code = 0;   // the toolkit's key code of the character event
  bool operator==(const CharMessage&) const = default;
};

// The CHAR list: modifier words present in the order "ctrl", "alt", "shift", then the
// key character, then the key code.
std::string char_payload(const CharMessage& message);

// Accepts a list of zero to three texts each "ctrl", "alt" or "shift" in that order,
// then a text of exactly one character, then an integer within int; anything else is
// logged at error level and gives nullopt.
std::optional<CharMessage> parse_char_payload(std::string_view payload);

}  // namespace kv::protocol
