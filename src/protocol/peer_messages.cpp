/*
 * Builds and reads the peer message bodies: SETTINGS, the three frame kinds, DONE FRAME and input
 * messages. Each body is a whitespace-separated line, cut by split_fields with a cap on the number
 * of cuts so the last field keeps its bytes. parse_settings and parse_frame_body both rely on
 * parse_frame_number for decimal values, and the settings path adds the MAX_FRAME_PIXELS bound.
 * Malformed SETTINGS bodies and ask-side bodies with no rest are logged at error level through
 * shown, which escapes and truncates the received text. The difference helpers work byte by byte
 * with wrap-around, so applying a difference undoes computing it.
 */
#include "protocol/peer_messages.h"

#include "common/logger.h"

#include <fmt/format.h>

namespace kv::protocol {

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A received field for a log line: printable ASCII as is, other bytes as \xNN, cut short.
std::string shown(std::string_view bytes) {
  std::string out;
  // Only the first 64 bytes are shown, and "..." marks that more followed.
  for (unsigned char c : bytes.substr(0, 64)) {
    if (c >= 0x20 && c < 0x7f)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("\\x{:02x}", c);
  }
  if (bytes.size() > 64) out += "...";
  return out;
}

// Takes the text after the first "=" up to the next one, so "SAFE_MODE=False=x" gives "False". The
// key before "=" is never checked.
std::optional<std::string_view> settings_value(std::string_view field) {
  auto eq = field.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view rest = field.substr(eq + 1);
  return rest.substr(0, rest.find('='));
}

// parse_frame_number accepts digits only, so a sign such as in "-8" fails here. Zero and any
// single side above MAX_FRAME_PIXELS are refused before the caller checks the product.
std::optional<int> settings_dimension(std::string_view text) {
  auto n = parse_frame_number(text);
  if (!n || *n == 0 || *n > MAX_FRAME_PIXELS) return std::nullopt;
  return static_cast<int>(*n);
}

// Logs the reason and the escaped body, then returns nullopt, so each failure in parse_settings is
// a single return statement.
std::optional<PeerSettings> settings_failure(std::string_view body, std::string_view why) {
  KV_LOG_ERROR("Invalid SETTINGS message ({}): {}", why, shown(body));
  return std::nullopt;
}

}  // namespace

std::string_view system_identifier() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::vector<std::string_view> split_fields(std::string_view body, std::size_t max_splits) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  const std::size_t n = body.size();
  // Each pass skips a whitespace run and takes one field, so this loop yields at most max_splits
  // fields. A body that ends early returns what it has.
  for (std::size_t splits = 0; splits < max_splits; ++splits) {
    while (i < n && is_whitespace(body[i])) ++i;
    if (i == n) return fields;
    std::size_t start = i;
    while (i < n && !is_whitespace(body[i])) ++i;
    fields.push_back(body.substr(start, i - start));
  }
  while (i < n && is_whitespace(body[i])) ++i;
  // Whatever follows the whitespace after the last cut becomes one more field, untouched, so up to
  // max_splits + 1 fields come back. For "  A  B   C D \n" with 2 cuts, this last field is "C D
  // \n".
  if (i < n) fields.push_back(body.substr(i));
  return fields;
}

std::string settings_body(const PeerSettings& s) {
  return fmt::format("{} WIDTH={} HEIGHT={} COLOR_MODE={} SAFE_MODE={} SYSTEM={}", SETTINGS, s.width, s.height,
                     s.color_mode, s.safe_mode ? "True" : "False", s.system);
}

std::optional<PeerSettings> parse_settings(std::string_view body) {
  // Five cuts give at most six fields, the last holding the rest of the body. SYSTEM may therefore
  // contain spaces: "SYSTEM=linux 6.1 x86" yields "linux 6.1 x86".
  auto fields = split_fields(body, 5);
  if (fields.empty() || fields[0] != SETTINGS) return settings_failure(body, "not SETTINGS");
  if (fields.size() < 6) return settings_failure(body, "fewer than six fields");
  std::string_view values[5];
  for (std::size_t i = 0; i < 5; ++i) {
    auto v = settings_value(fields[i + 1]);
    if (!v) return settings_failure(body, "a field without \"=\"");
    values[i] = *v;
  }
  PeerSettings s;
  auto width = settings_dimension(values[0]);
  auto height = settings_dimension(values[1]);
  // Each side may pass alone and the product still fail: 100000 x 100000 is 10^10, above 8192 x
  // 8192. Each side is at most 67,108,864, so the 64-bit product cannot overflow.
  if (!width || !height || std::uint64_t(*width) * std::uint64_t(*height) > MAX_FRAME_PIXELS)
    return settings_failure(body, "bad screen size");
  s.width = *width;
  s.height = *height;
  s.color_mode = values[2];
  // Only the exact text "False" turns safe mode off; "false" or an empty value leave it on.
  s.safe_mode = values[3] != "False";
  s.system = values[4];
  return s;
}

std::optional<std::size_t> frame_size(const PeerSettings& s) {
  std::size_t per_pixel = 0;
  // Colour modes are compared case-sensitively, so "rgb" leaves per_pixel at 0 and gives nullopt.
  if (s.color_mode == "L" || s.color_mode == "P") per_pixel = 1;
  if (s.color_mode == "RGB") per_pixel = 3;
  // Width and height are checked again because a PeerSettings can be filled in directly rather
  // than by parse_settings.
  if (per_pixel == 0 || s.width <= 0 || s.height <= 0) return std::nullopt;
  return static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * per_pixel;
}

std::string_view frame_type_word(FrameKind kind) {
  switch (kind) {
    case FrameKind::key:
      return FRAMEKEY;
    case FrameKind::difference:
      return FRAMEDIFF;
    case FrameKind::repeat:
      return FRAMEEXISTS;
  }
  // Reached only for a value outside the three enumerators.
  return FRAMEKEY;
}

std::optional<FrameKind> frame_kind_from_type(std::string_view type) {
  if (type == FRAMEKEY) return FrameKind::key;
  if (type == FRAMEDIFF) return FrameKind::difference;
  if (type == FRAMEEXISTS) return FrameKind::repeat;
  return std::nullopt;
}

std::string frame_body(FrameKind kind, std::uint64_t number, std::string_view payload) {
  // The payload is appended as raw bytes, so NUL and whitespace in it survive.
  std::string body = fmt::format("{} {} ", frame_type_word(kind), number);
  body.append(payload);
  return body;
}

GiveSideFields split_give_body(std::string_view body) {
  // Two cuts keep the payload whole, internal whitespace included. Fields the body lacks stay
  // empty views.
  auto fields = split_fields(body, 2);
  GiveSideFields f;
  if (fields.size() > 0) f.type = fields[0];
  if (fields.size() > 1) f.number = fields[1];
  if (fields.size() > 2) f.payload = fields[2];
  return f;
}

std::optional<FrameMessage> parse_frame_body(std::string_view body) {
  GiveSideFields f = split_give_body(body);
  auto kind = frame_kind_from_type(f.type);
  auto number = parse_frame_number(f.number);
  if (!kind || !number) return std::nullopt;
  return FrameMessage{*kind, *number, f.payload};
}

std::optional<std::uint64_t> parse_frame_number(std::string_view text) {
  // At most 19 digits keeps the value below 10^19, under 2^64 - 1, so the accumulation cannot
  // overflow. A 20-digit text is refused even with leading zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool frame_difference(std::span<const std::uint8_t> next, std::span<const std::uint8_t> previous,
                      std::span<std::uint8_t> out) {
  if (next.size() != previous.size() || out.size() != next.size()) return false;
  // Unsigned wrap-around makes the difference mod 256: next 3 and previous 250 give 9.
  for (std::size_t i = 0; i < next.size(); ++i) out[i] = static_cast<std::uint8_t>(next[i] - previous[i]);
  return true;
}

bool apply_frame_difference(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> diff,
                            std::span<std::uint8_t> out) {
  if (diff.size() != previous.size() || out.size() != previous.size()) return false;
  // Each out[i] depends only on previous[i] and diff[i], so out may alias previous. For example,
  // 250 + 9 wraps back to 3.
  for (std::size_t i = 0; i < previous.size(); ++i) out[i] = static_cast<std::uint8_t>(previous[i] + diff[i]);
  return true;
}

std::string done_frame_body(std::uint64_t number) { return fmt::format("{} {}", DONE_FRAME, number); }

std::string input_body(std::string_view type, std::string_view payload) {
  std::string body(type);
  body += ' ';
  body.append(payload);
  return body;
}

AskSideMessage parse_ask_side_body(std::string_view body) {
  // One cut leaves the rest intact, so "NEED KEYIMAGE " has the rest "KEYIMAGE " and is not a key
  // request.
  auto fields = split_fields(body, 1);
  AskSideMessage m;
  if (fields.size() < 2) {
    KV_LOG_ERROR("Peer message without fields dropped: {}", shown(body));
    m.kind = AskSideKind::skipped;
    // The type word is kept when there is one, so "NEED" alone still reports type NEED.
    if (!fields.empty()) m.type = fields[0];
    return m;
  }
  m.type = fields[0];
  std::string_view rest = fields[1];
  if (m.type == "NEED" && rest == "KEYIMAGE") {
    m.kind = AskSideKind::key_request;
  } else if (m.type == "DONE" && rest.find("FRAME") != std::string_view::npos) {
    auto parts = split_fields(rest, 1);
    if (parts.size() < 2) {
      m.kind = AskSideKind::skipped;
    } else {
      m.kind = AskSideKind::acknowledgement;
      m.value = parts[1];
    }
  } else if (m.type.find("MOUSE") != std::string_view::npos) {
    m.kind = AskSideKind::mouse;
    m.value = rest;
  } else if (m.type == CHAR) {
    m.kind = AskSideKind::character;
    m.value = rest;
  } else {
    m.kind = AskSideKind::unknown;
  }
  return m;
}

}  // namespace kv::protocol
