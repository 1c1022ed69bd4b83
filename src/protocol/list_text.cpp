/*
 * Writes and reads the list text payloads that carry mouse and CHAR messages. write_list_text
 * emits items in one fixed layout, and parse_list_text runs a private Reader that walks the bytes
 * once against the same grammar, keeping the first failure reason and its byte offset. The mouse
 * and CHAR readers call parse_list_text first and then check the item shape, and each rejection is
 * logged once with a printable copy of the type and payload, capped at 80 bytes. char_payload and
 * parse_char_payload share kModifiers, so the modifier order that is written is the only order
 * that is read.
 */
#include "protocol/list_text.h"

#include "common/logger.h"
#include "protocol/peer_messages.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace kv::protocol {

namespace {

// Indexed by the MouseEvent value, so the order must match the enum; mouse_event_name and
// mouse_event_from_name both rely on position, and index 1 is the word for left_down.
constexpr std::array<std::string_view, 9> kMouseNames = {
    "MOUSE_EVT_MOTION",    "MOUSE_EVT_MOUSE_EVENTS", "MOUSE_EVT_LEFT_UP",
    "MOUSE_EVT_MIDDLE_DOWN", "MOUSE_EVT_MIDDLE_UP",  "MOUSE_EVT_RIGHT_DOWN",
    "MOUSE_EVT_RIGHT_UP",  "MOUSE_EVT_LEFT_DCLICK",  "MOUSE_EVT_MOUSEWHEEL"};

// Both the write order and the only accepted read order; it lines up with the held and flags
// arrays in char_payload and parse_char_payload.
constexpr std::array<std::string_view, 3> kModifiers = {"ctrl", "alt", "shift"};

// Backslash and LF are escaped even though they are at most 0xFF, because the reader treats
// backslash as the start of an escape and LF as the end of a text. Any other code point up to 0xFF
// goes out as one raw byte, which the reader turns back into the same code point through its
// unsigned char cast.
void append_escaped(std::string& out, std::u32string_view text) {
  for (char32_t c : text) {
    if (c == U'\\' || c == U'\n')
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    else if (c <= 0xFF)
      out.push_back(static_cast<char>(c));
    else if (c <= 0xFFFF)
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    else
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c));
  }
}

// Reads the grammar left to right; every method returns false at the first byte that
// does not fit, leaving why_ set.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // A "l" after "(" selects the list shape, and any other byte selects the pair shape. In a list,
  // every item must be followed by "a", and each text has its own memo line. In a pair, integers
  // are read until "t", then comes the memo and the ".". Memo numbers are only checked to be
  // digits, so "(lp12\n" reads like "(lp0\n".
  std::optional<ListText> read() {
    ListText out;
    if (!expect('(', "payload does not start with \"(\"")) return std::nullopt;
    if (peek() == 'l') {
      ++pos_;
      if (!memo()) return std::nullopt;
      for (;;) {
        char c = peek();
        if (c == '.') break;
        // At the end of the input peek() yields '\0', so a list cut short fails here as an
        // unexpected byte rather than reading past the end.
        if (c == 'I') {
          auto n = integer();
          if (!n) return std::nullopt;
          out.items.emplace_back(*n);
        } else if (c == 'V') {
          auto t = text();
          if (!t || !memo()) return std::nullopt;
          out.items.emplace_back(std::move(*t));
        } else {
          return fail("unexpected byte in a list");
        }
        if (!expect('a', "list item without append mark")) return std::nullopt;
      }
    } else {
      // A pair may have zero integers: "(tp0\n." is accepted with an empty item vector.
      out.pair = true;
      for (;;) {
        char c = peek();
        if (c == 't') break;
        if (c != 'I') return fail("unexpected byte in a pair");
        auto n = integer();
        if (!n) return std::nullopt;
        out.items.emplace_back(*n);
      }
      // Skips the "t" that ended the loop.
      ++pos_;
      if (!memo()) return std::nullopt;
    }
    if (!expect('.', "missing end mark")) return std::nullopt;
    // Trailing bytes of any kind are refused, even a single LF after the ".".
    if (pos_ != in_.size()) return fail("bytes after the end mark");
    return out;
  }

  const std::string& why() const { return why_; }

 private:
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= in_.size(); }

  // Returns nullopt_t so that it converts to any optional return type. Only the first reason is
  // kept, so an outer caller that fails after an inner failure cannot overwrite the more precise
  // message.
  std::nullopt_t fail(std::string_view why) {
    if (why_.empty()) why_ = fmt::format("{} at byte {}", why, pos_);
    return std::nullopt;
  }

  bool expect(char c, std::string_view why) {
    if (at_end() || in_[pos_] != c) {
      fail(why);
      return false;
    }
    ++pos_;
    return true;
  }

  // Requires at least one digit and takes no sign. Leading zeros are allowed, so "010" is read as
  // 10.
  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ == start) {
      fail("digits expected");
      return false;
    }
    return true;
  }

  // A memo line is "p", one or more digits and LF, checked in that order and stopping at the first
  // mismatch.
  bool memo() { return expect('p', "memo mark expected") && digits() && expect('\n', "memo mark not ended by LF"); }

  // Takes at most one "-" and never a "+", so "--2" fails in digits().
  std::optional<std::int64_t> integer() {
    ++pos_;  // "I"
    bool negative = !at_end() && in_[pos_] == '-';
    if (negative) ++pos_;
    std::size_t start = pos_;
    if (!digits()) return std::nullopt;
    // Accumulate negatively so that the smallest 64-bit value still fits.
    std::int64_t value = 0;
    for (std::size_t i = start; i < pos_; ++i) {
      int d = in_[i] - '0';
      // The value stays at or below zero, and this test guarantees that value * 10 - d does not go
      // below INT64_MIN. For example, with value -922337203685477580, d = 8 passes and gives
      // exactly INT64_MIN, while d = 9 fails because the bound (INT64_MIN + 9) / 10 truncates to
      // -922337203685477579.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return fail("integer out of range");
      value = value * 10 - d;
    }
    if (!negative) {
      // "I9223372036854775808" accumulates to INT64_MIN without overflowing, but that value cannot
      // be negated, so it is refused here. With a "-" sign the same digits are accepted.
      if (value == std::numeric_limits<std::int64_t>::min()) return fail("integer out of range");
      value = -value;
    }
    if (!expect('\n', "integer not ended by LF")) return std::nullopt;
    return value;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::optional<std::u32string> text() {
    ++pos_;  // "V"
    std::u32string out;
    for (;;) {
      if (at_end()) return fail("text not ended by LF");
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '\n') {
        ++pos_;
        return out;
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      std::size_t width = 0;
      if (!at_end() && in_[pos_] == 'u') width = 4;
      if (!at_end() && in_[pos_] == 'U') width = 8;
      if (width == 0) return fail("backslash not followed by u or U");
      ++pos_;
      // Cannot underflow: the "u" or "U" check above confirmed that a byte existed at pos_ before
      // the increment, so pos_ is at most the input size here.
      if (in_.size() - pos_ < width) return fail("short escape");
      std::uint32_t code = 0;
      for (std::size_t i = 0; i < width; ++i) {
        int h = hex_value(in_[pos_ + i]);
        if (h < 0) return fail("escape with a non-hexadecimal digit");
        code = code * 16 + static_cast<std::uint32_t>(h);
      }
      // Only an eight-digit "\U" escape can go past this limit, because four digits reach at most
      // 0xFFFF.
      if (code > 0x10FFFF) return fail("escape beyond U+10FFFF");
      pos_ += width;
      out.push_back(static_cast<char32_t>(code));
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string why_;
};

// Keeps printable ASCII and writes every other byte as \xNN, so a logged payload cannot put raw
// LFs or control bytes into the log. At most 80 bytes are shown, followed by "..." when the input
// is longer.
std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 80)) {
    if (c >= 0x20 && c < 0x7f)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("\\x{:02x}", c);
  }
  if (bytes.size() > 80) out += "...";
  return out;
}

void log_rejected(std::string_view type, std::string_view payload, std::string_view why) {
  KV_LOG_ERROR("Invalid {} payload dropped ({}): {}", shown(type), why, shown(payload));
}

// Yields nullopt for a text item and for an integer outside int, so a payload such as I2147483648
// is rejected by the shape check even though the grammar accepts it.
std::optional<int> as_int(const ListItem& item) {
  auto* n = std::get_if<std::int64_t>(&item);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

// In the pair shape only integer items are written, and text items are left out. In the list shape
// the memo counter numbers texts alone, starting at 1, so integers do not advance it.
std::string write_list_text(const ListText& payload) {
  std::string out = "(";
  if (payload.pair) {
    for (const auto& item : payload.items)
      if (auto* n = std::get_if<std::int64_t>(&item)) out += fmt::format("I{}\n", *n);
    out += "tp0\n.";
    return out;
  }
  out += "lp0\n";
  int memo = 0;
  for (const auto& item : payload.items) {
    if (auto* n = std::get_if<std::int64_t>(&item)) {
      out += fmt::format("I{}\na", *n);
    } else {
      out += 'V';
      append_escaped(out, std::get<std::u32string>(item));
      out += fmt::format("\np{}\na", ++memo);
    }
  }
  out += '.';
  return out;
}

// why is written only when parsing fails, so a successful parse leaves the caller's string
// unchanged.
std::optional<ListText> parse_list_text(std::string_view payload, std::string* why) {
  Reader reader(payload);
  auto out = reader.read();
  if (!out && why) *why = reader.why();
  return out;
}

// event must be one of the nine enumerators, because the value is used directly as an array index.
std::string_view mouse_event_name(MouseEvent event) { return kMouseNames[static_cast<std::size_t>(event)]; }

std::optional<MouseEvent> mouse_event_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kMouseNames.size(); ++i)
    if (kMouseNames[i] == name) return static_cast<MouseEvent>(i);
  return std::nullopt;
}

std::string motion_payload(int x, int y) { return write_list_text({false, {std::int64_t{x}, std::int64_t{y}}}); }
std::string button_payload(int x, int y) { return write_list_text({true, {std::int64_t{x}, std::int64_t{y}}}); }
std::string wheel_payload(int rotation) { return write_list_text({false, {std::int64_t{rotation}}}); }

// The name alone decides the expected shape. Every return of nullopt logs exactly one line: for an
// unknown name, for a grammar failure or for a wrong shape.
std::optional<MouseMessage> parse_mouse_payload(std::string_view name, std::string_view payload) {
  auto event = mouse_event_from_name(name);
  if (!event) {
    log_rejected(name, payload, "unknown mouse message");
    return std::nullopt;
  }
  std::string why;
  auto list = parse_list_text(payload, &why);
  if (!list) {
    log_rejected(name, payload, why);
    return std::nullopt;
  }
  MouseMessage m;
  m.event = *event;
  if (*event == MouseEvent::wheel) {
    // The wheel accepts only the list shape with exactly one integer, so the pair "(I120\ntp0\n."
    // is rejected.
    auto r = list->items.size() == 1 && !list->pair ? as_int(list->items[0]) : std::nullopt;
    if (!r) {
      log_rejected(name, payload, "not a list of one integer");
      return std::nullopt;
    }
    m.rotation = *r;
    return m;
  }
  // Every event other than the wheel accepts two integers in either the list or the pair shape;
  // the shape is not compared with what the sender would have used.
  auto x = list->items.size() == 2 ? as_int(list->items[0]) : std::nullopt;
  auto y = list->items.size() == 2 ? as_int(list->items[1]) : std::nullopt;
  if (!x || !y) {
    log_rejected(name, payload, "not two integers");
    return std::nullopt;
  }
  m.x = *x;
  m.y = *y;
  return m;
}

// For ctrl+c with key code 99 this gives the 28-byte list with the texts "ctrl" and "c" and the
// integer 99.
std::string char_payload(const CharMessage& message) {
  ListText list;
  const bool held[] = {message.ctrl, message.alt, message.shift};
  for (std::size_t i = 0; i < kModifiers.size(); ++i)
    if (held[i]) list.items.emplace_back(std::u32string(kModifiers[i].begin(), kModifiers[i].end()));
  list.items.emplace_back(std::u32string(1, message.key));
  list.items.emplace_back(std::int64_t{message.key_code});
  return write_list_text(list);
}

std::optional<CharMessage> parse_char_payload(std::string_view payload) {
  std::string why;
  auto list = parse_list_text(payload, &why);
  if (!list) {
    log_rejected(CHAR, payload, why);
    return std::nullopt;
  }
  auto reject = [&](std::string_view reason) -> std::optional<CharMessage> {
    log_rejected(CHAR, payload, reason);
    return std::nullopt;
  };
  const auto& items = list->items;
  // The item count ranges from 2 (key and code) to 5 (three modifiers, key and code), and the pair
  // shape is refused.
  if (list->pair || items.size() < 2 || items.size() > 5) return reject("not a CHAR list");
  CharMessage m;
  auto code = as_int(items.back());
  if (!code) return reject("key code is not an integer");
  m.key_code = *code;
  auto* key = std::get_if<std::u32string>(&items[items.size() - 2]);
  if (!key || key->size() != 1) return reject("key is not one character");
  m.key = (*key)[0];
  bool* flags[] = {&m.ctrl, &m.alt, &m.shift};
  std::size_t next_modifier = 0;
  // Visits every item before the last two. Writing the condition as i + 2 < size avoids the
  // unsigned subtraction size - 2.
  for (std::size_t i = 0; i + 2 < items.size(); ++i) {
    auto* word = std::get_if<std::u32string>(&items[i]);
    if (!word) return reject("modifier is not a text");
    // The search starts after the last modifier matched, so each word may appear once and only in
    // the order of kModifiers. With "alt" then "ctrl", "alt" is found at index 1, and the search
    // for "ctrl" starts at index 2 and fails. A repeated "ctrl" fails the same way. The comparison
    // is case-sensitive, so "Ctrl" is refused.
    std::size_t found = next_modifier;
    while (found < kModifiers.size() &&
           *word != std::u32string(kModifiers[found].begin(), kModifiers[found].end()))
      ++found;
    if (found == kModifiers.size()) return reject("unknown or out-of-order modifier");
    *flags[found] = true;
    next_modifier = found + 1;
  }
  return m;
}

}  // namespace kv::protocol
