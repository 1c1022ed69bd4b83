#pragma once
// The bodies of the peer messages on the loopback stream between the ask side's stream
// server and the give side's viewer: building them, cutting received ones into fields
// the way each side does, and the byte-wise difference that a difference frame carries.
// Mouse and CHAR payloads are in list_text.h. Stateless; any thread may call these.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::protocol {

inline constexpr std::string_view SETTINGS = "SETTINGS";
inline constexpr std::string_view FRAMEKEY = "FRAMEKEY";
inline constexpr std::string_view FRAMEDIFF = "FRAMEDIFF";
inline constexpr std::string_view FRAMEEXISTS = "FRAMEEXISTS";
inline constexpr std::string_view NEED_KEYIMAGE = "NEED KEYIMAGE";
inline constexpr std::string_view DONE_FRAME = "DONE FRAME";  // followed by " {n}"
inline constexpr std::string_view CHAR = "CHAR";

// The repeat frame payload is the decimal text of a frame number: a stream expanding to
// more than this is not one.
inline constexpr std::size_t REPEAT_PAYLOAD_BOUND = 20;

// The largest frame SETTINGS may announce, in pixels (8192 x 8192): an RGB frame of it,
// even compressed without gain, still fits in a peer message body, so the frame size is
// also a sound bound for decompressing a key or difference frame.
inline constexpr std::uint64_t MAX_FRAME_PIXELS = 8192ull * 8192;

// This platform's identifier for the SYSTEM field: "linux", "win32" or "darwin".
std::string_view system_identifier();

// The cut of a body at runs of whitespace (SP, TAB, LF, VT, FF, CR), leading whitespace
// skipped, at most max_splits times; the last field is then everything after the
// whitespace that follows the previous one, trailing bytes included. A body of only
// whitespace gives no fields.
std::vector<std::string_view> split_fields(std::string_view body, std::size_t max_splits);

// ---- SETTINGS ------------------------------------------------------------------------

struct PeerSettings {
  int width = 0;
  int height = 0;
  std::string color_mode;  // "L", "P" or "RGB" when sent by us; taken as text
  bool safe_mode = true;
  std::string system;      // stored, never interpreted
};

// "SETTINGS WIDTH={w} HEIGHT={h} COLOR_MODE={c} SAFE_MODE={True|False} SYSTEM={p}".
std::string settings_body(const PeerSettings& settings);

// Reads fields two to six by position, whatever their key names: each value is the text
// after the field's first "=" up to its next "=" or its end. SAFE_MODE is off only for
// "False". Returns nullopt (logged at error level) for a body that is not SETTINGS, has
// fewer than six fields, a field without "=", or a width or height that is not a
// positive decimal number within MAX_FRAME_PIXELS.
std::optional<PeerSettings> parse_settings(std::string_view body);

// Bytes of one frame under these settings: width x height x 1 for "L" and "P", x 3 for
// "RGB"; nullopt for any other colour mode. The bound for decompressing key and
// difference frames.
std::optional<std::size_t> frame_size(const PeerSettings& settings);

// ---- Frames ----------------------------------------------------------------------------

enum class FrameKind { key, difference, repeat };

std::string_view frame_type_word(FrameKind kind);
std::optional<FrameKind> frame_kind_from_type(std::string_view type);

// "{FRAMEKEY|FRAMEDIFF|FRAMEEXISTS} {number} {payload}" with the payload byte for byte.
std::string frame_body(FrameKind kind, std::uint64_t number, std::string_view payload);

// The give side's cut of a frame body: type word, number and payload (at most two
// cuts). Fields missing from the body are empty.
struct GiveSideFields {
  std::string_view type;
  std::string_view number;
  std::string_view payload;
};
GiveSideFields split_give_body(std::string_view body);

// A frame message as the viewer handles it; nullopt when the type word is not a frame
// kind or the number is not a decimal frame number. The payload views into body.
struct FrameMessage {
  FrameKind kind;
  std::uint64_t number;
  std::string_view payload;
};
std::optional<FrameMessage> parse_frame_body(std::string_view body);

// A frame number in decimal (digits only, at most 19 of them), as found in frame bodies
// and in decompressed repeat payloads; nullopt otherwise.
std::optional<std::uint64_t> parse_frame_number(std::string_view text);

// D[i] = (next[i] - previous[i]) mod 256 into out. False (out untouched) unless the
// three have the same size.
bool frame_difference(std::span<const std::uint8_t> next, std::span<const std::uint8_t> previous,
                      std::span<std::uint8_t> out);
// N[i] = (previous[i] + diff[i]) mod 256 into out (out may be previous itself). False
// (out untouched) unless the three have the same size.
bool apply_frame_difference(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> diff,
                            std::span<std::uint8_t> out);

// ---- Messages from the give side ---------------------------------------------------------

std::string done_frame_body(std::uint64_t number);                              // "DONE FRAME {n}"
std::string input_body(std::string_view type, std::string_view payload);        // "{type} {payload}"

// What the ask side makes of a body it received: cut once into type word and rest.
enum class AskSideKind {
  key_request,     // "NEED" with a rest of exactly "KEYIMAGE"
  acknowledgement, // "DONE" with a rest containing "FRAME" and a second part: value is that part
  mouse,           // type word containing "MOUSE": value is the payload (the rest, unchanged)
  character,       // "CHAR": value is the payload
  skipped,         // no rest (logged at error level), or "DONE FRAME" without a number
  unknown,         // any other type word
};
struct AskSideMessage {
  AskSideKind kind = AskSideKind::unknown;
  std::string_view type;   // the type word
  std::string_view value;  // see AskSideKind
};
AskSideMessage parse_ask_side_body(std::string_view body);

}  // namespace kv::protocol
