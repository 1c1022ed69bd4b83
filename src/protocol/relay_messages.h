#pragma once
// Texts of the service messages exchanged with the relay, the recognition of what a
// client receives from it, and the relay data messages that carry the loopback stream.
// Clients and the relay server both take the texts from here, so that one text has one
// spelling. Everything here is stateless: the tunnels keep their own flags and call
// these functions on their relay connection thread (recognition, decoding) or their
// bridge thread (building); any thread may call them.
//
// Secrets: the session password and the channel tokens never reach the log. The
// recognition functions write the debug lines of the receive steps themselves, through
// log_safe_text, so that no caller has to remember which tokens to leave out.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::protocol {

inline constexpr std::string_view SERVICE_PREFIX = "SERVICE - ";
inline constexpr std::string_view ASK_HELP = "SERVICE - ASK HELP";
inline constexpr std::string_view OK_ASK = "SERVICE - OK ASK";
inline constexpr std::string_view GIVE_HELP = "SERVICE - GIVE HELP: ";  // followed by "{id}-{pwd}"
inline constexpr std::string_view OK_GIVE = "SERVICE - OK GIVE";
inline constexpr std::string_view SESSION_EXPIRED = "SERVICE - SESSION EXPIRED";
inline constexpr std::string_view SESSION_NOT_FOUND = "SERVICE - SESSION NOT FOUND";
inline constexpr std::string_view CONNECTED = "SERVICE - CONNECTED";  // give side adds " {channel}"
inline constexpr std::string_view OK_FORWARDING = "SERVICE - OK FORWARDING";
inline constexpr std::string_view CLOSE = "SERVICE - CLOSE";
inline constexpr std::string_view FULL = "SERVICE - FULL";

// Error texts the give side stores in its `error` field; set as they stand (the
// session control translates them when it shows them).
inline constexpr std::string_view ERROR_SESSION_EXPIRED = "Session expired";
inline constexpr std::string_view ERROR_SESSION_NOT_FOUND = "Session not found";
inline constexpr std::string_view ERROR_UNKNOWN = "Unknown error";

// A relay data payload holds one chunk of at most 2048 bytes; anything expanding past
// this bound is not a chunk we could have been sent.
inline constexpr std::size_t RELAY_CHUNK_SIZE = 2048;
inline constexpr std::size_t RELAY_DATA_BOUND = 64 * 1024;

// "SERVICE - GIVE HELP: {id}-{pwd}". The caller logs "REQUEST AUTH" instead of this text.
std::string give_help_text(std::string_view id, std::string_view pwd);
// "SERVICE - CONNECTED {channel}", sent by the give side once its viewer is connected.
std::string connected_text(std::string_view channel);

// The payload split at runs of whitespace, leading and trailing whitespace ignored.
std::vector<std::string_view> split_tokens(std::string_view payload);

// The payload as it may be logged: in "SERVICE - OK ASK" the password (token 5) and the
// channel (token 7) are left out, in "SERVICE - OK GIVE" the channel (token 5), after
// "CONNECTED" whatever follows it (the give side's channel); bytes outside printable
// ASCII are shown as \xNN so that a payload cannot forge log lines.
std::string log_safe_text(std::string_view payload);

// What the ask side's relay connection received. The first test that holds decides.
enum class AskMessage {
  close,          // "SERVICE - CLOSE": stop
  full,           // "SERVICE - FULL": stop
  connected,      // "SERVICE - CONNECTED": connect the local socket unless already connected
  ok_ask,         // "SERVICE - OK ASK": session issued when `issued` is set
  ok_forwarding,  // "SERVICE - OK FORWARDING": set forwarding
  data,           // relay data message while forwarding: decode and write to the local socket
  dropped,        // anything else before forwarding began
};

struct IssuedSession {
  std::string id;       // token 4
  std::string pwd;      // token 5
  std::string channel;  // token 7
};

struct AskRecognition {
  AskMessage kind = AskMessage::dropped;
  // Set only for ok_ask with at least 8 tokens; a shorter one sets nothing.
  std::optional<IssuedSession> issued;
};

// Recognises one received payload (text or binary alike) on the ask side, given whether
// its `forwarding` flag is set. Logs at debug level "RECEIVING from websocket: {length}",
// the log-safe payload when it contains "SERVICE", and the log-safe token list of an
// issued session.
AskRecognition recognise_ask_message(std::string_view payload, bool forwarding);

// What the give side's relay connection received.
enum class GiveMessage {
  close,              // "SERVICE - CLOSE": stop
  full,               // "SERVICE - FULL": stop
  session_expired,    // set error ERROR_SESSION_EXPIRED, stop
  session_not_found,  // set error ERROR_SESSION_NOT_FOUND, stop
  ok_give,            // admitted when `channel` is set: set channel, accepted, forwarding, need_init
  unknown_service,    // any other "SERVICE - " text: set error ERROR_UNKNOWN, stop
  data,               // relay data message: decode and write to the local socket
};

struct GiveRecognition {
  GiveMessage kind = GiveMessage::data;
  // Set only for ok_give with at least 6 tokens; a shorter one sets nothing.
  std::optional<std::string> channel;
};

// Recognises one received payload on the give side. Logs "RECEIVING from websocket:
// {length}" at debug level; never logs the payload.
GiveRecognition recognise_give_message(std::string_view payload);

// One outgoing relay data message: the channel token's bytes followed by one bzip2
// stream (block size 9) of chunk. Logs "FORWARDING to websocket: {chunk length}".
std::string build_relay_data_message(std::string_view channel, std::string_view chunk);

// The bytes an incoming relay data message carries, or nullopt (logged at error level)
// when the payload is not exactly one bzip2 stream expanding to at most RELAY_DATA_BOUND
// bytes. Logs "SENDING to local socket: {payload length}" first.
std::optional<std::string> decode_relay_data_message(std::string_view payload);

}  // namespace kv::protocol
