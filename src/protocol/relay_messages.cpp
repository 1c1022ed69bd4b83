/*
 * Classifies websocket messages from the relay for the ask and give sides, builds the service
 * texts sent to it, and packs or unpacks relay data messages with bzip2. Classification works by
 * substring search in a fixed order, so the first matching text decides the kind. Payload text is
 * only logged with the tokens chosen by secret_values left out, and with non-printable bytes
 * escaped.
 */
#include "protocol/relay_messages.h"

#include "common/logger.h"
#include "protocol/bzip2.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kv::protocol {

namespace {

bool contains(std::string_view payload, std::string_view text) { return payload.find(text) != std::string_view::npos; }

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words of our own service texts: never secret, so they stay visible after
// "CONNECTED" when a relay puts two texts in one message.
bool is_service_word(std::string_view token) {
  static constexpr std::array<std::string_view, 15> words = {"SERVICE", "-",     "OK",      "ASK",     "GIVE",
                                                             "HELP",    "HELP:", "CONNECTED", "FORWARDING", "CLOSE",
                                                             "FULL",    "SESSION", "EXPIRED", "NOT",     "FOUND"};
  return std::find(words.begin(), words.end(), token) != words.end();
}

// Tokens whose value must not be logged, by the rules of log_safe_text.
std::vector<std::string_view> secret_values(const std::vector<std::string_view>& tokens, std::string_view payload) {
  // Secrets are picked by position: tokens 5 and 7 with OK_ASK, token 5 with OK_GIVE. Bounds are
  // checked, so short payloads give fewer secrets.
  std::vector<std::string_view> secrets;
  if (contains(payload, OK_ASK)) {
    if (tokens.size() > 5) secrets.push_back(tokens[5]);
    if (tokens.size() > 7) secrets.push_back(tokens[7]);
  }
  if (contains(payload, OK_GIVE) && tokens.size() > 5) secrets.push_back(tokens[5]);
  if (contains(payload, CONNECTED)) {
    auto at = std::find(tokens.begin(), tokens.end(), std::string_view("CONNECTED"));
    // After the first token equal to "CONNECTED", each token that is not a service word counts as
    // secret. If the text occurs only inside a longer token, the loop does nothing.
    for (auto it = at == tokens.end() ? at : at + 1; it != tokens.end(); ++it)
      if (!is_service_word(*it)) secrets.push_back(*it);
  }
  return secrets;
}

void append_printable(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("\\x{:02x}", c);
  }
}

}  // namespace

std::string give_help_text(std::string_view id, std::string_view pwd) {
  // The id and pwd follow GIVE_HELP directly, joined by "-".
  return fmt::format("{}{}-{}", GIVE_HELP, id, pwd);
}

std::string connected_text(std::string_view channel) { return fmt::format("{} {}", CONNECTED, channel); }

std::vector<std::string_view> split_tokens(std::string_view payload) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  // Empty tokens are never pushed, so leading, trailing or repeated whitespace gives no empty
  // entries. Tokens are views into payload and live only as long as it does.
  while (i < payload.size()) {
    while (i < payload.size() && is_whitespace(payload[i])) ++i;
    std::size_t start = i;
    while (i < payload.size() && !is_whitespace(payload[i])) ++i;
    if (i > start) tokens.push_back(payload.substr(start, i - start));
  }
  return tokens;
}

std::string log_safe_text(std::string_view payload) {
  const auto tokens = split_tokens(payload);
  const auto secrets = secret_values(tokens, payload);
  std::string out;
  std::size_t pos = 0;
  // Tokens are views into payload, so their offsets give the bytes to leave out; the
  // whitespace around a left-out token stays, which shows that something was there.
  for (auto token : tokens) {
    // Secrets are matched by content, so any other token with the same text as a secret is left
    // out too.
    if (std::find(secrets.begin(), secrets.end(), token) == secrets.end()) continue;
    std::size_t start = static_cast<std::size_t>(token.data() - payload.data());
    // The bytes between the previous left-out token and this one are copied with escapes. For "A S
    // B" with S secret, the output is "A  B".
    append_printable(out, payload.substr(pos, start - pos));
    pos = start + token.size();
  }
  // The tail after the last left-out token is copied the same way.
  append_printable(out, payload.substr(pos));
  return out;
}

AskRecognition recognise_ask_message(std::string_view payload, bool forwarding) {
  KV_LOG_DEBUG("RECEIVING from websocket: {}", payload.size());
  // The full text is logged only when it contains "SERVICE", and then with its secrets removed.
  if (contains(payload, "SERVICE")) KV_LOG_DEBUG("{}", log_safe_text(payload));

  AskRecognition r;
  // Order decides the kind when several texts occur, so a payload containing both CLOSE and
  // CONNECTED is close.
  if (contains(payload, CLOSE)) {
    r.kind = AskMessage::close;
  } else if (contains(payload, FULL)) {
    r.kind = AskMessage::full;
  } else if (contains(payload, CONNECTED)) {
    r.kind = AskMessage::connected;
  } else if (contains(payload, OK_ASK)) {
    r.kind = AskMessage::ok_ask;
    const auto tokens = split_tokens(payload);
    const auto secrets = secret_values(tokens, payload);
    std::string shown;
    for (auto token : tokens) {
      if (std::find(secrets.begin(), secrets.end(), token) != secrets.end()) continue;
      shown += shown.empty() ? "'" : ", '";
      append_printable(shown, token);
      shown += "'";
    }
    KV_LOG_DEBUG("[{}]", shown);
    // The session fields come from tokens 4, 5 and 7, and only when at least eight tokens are
    // present; otherwise issued is not set.
    if (tokens.size() >= 8) r.issued = IssuedSession{std::string(tokens[4]), std::string(tokens[5]), std::string(tokens[7])};
  } else if (contains(payload, OK_FORWARDING)) {
    r.kind = AskMessage::ok_forwarding;
  } else {
    // A payload matching no service text is data only while forwarding, and is dropped otherwise.
    r.kind = forwarding ? AskMessage::data : AskMessage::dropped;
  }
  return r;
}

GiveRecognition recognise_give_message(std::string_view payload) {
  KV_LOG_DEBUG("RECEIVING from websocket: {}", payload.size());
  GiveRecognition r;
  // Without SERVICE_PREFIX the payload is data and is never searched for service texts.
  if (!contains(payload, SERVICE_PREFIX)) {
    r.kind = GiveMessage::data;
  } else if (contains(payload, CLOSE)) {
    r.kind = GiveMessage::close;
  } else if (contains(payload, FULL)) {
    r.kind = GiveMessage::full;
  } else if (contains(payload, SESSION_EXPIRED)) {
    r.kind = GiveMessage::session_expired;
  } else if (contains(payload, SESSION_NOT_FOUND)) {
    r.kind = GiveMessage::session_not_found;
  } else if (contains(payload, OK_GIVE)) {
    r.kind = GiveMessage::ok_give;
    const auto tokens = split_tokens(payload);
    // The channel is token 5 and is not set when fewer than six tokens are present.
    if (tokens.size() >= 6) r.channel = std::string(tokens[5]);
  } else {
    r.kind = GiveMessage::unknown_service;
  }
  return r;
}

std::string build_relay_data_message(std::string_view channel, std::string_view chunk) {
  KV_LOG_DEBUG("FORWARDING to websocket: {}", chunk.size());
  // The channel text goes first as is, followed by the compressed chunk.
  std::string message(channel);
  message += bzip2_compress(chunk);
  return message;
}

std::optional<std::string> decode_relay_data_message(std::string_view payload) {
  KV_LOG_DEBUG("SENDING to local socket: {}", payload.size());
  std::string why;
  // RELAY_DATA_BOUND caps the decompressed size. On failure, why holds the reason, which is logged
  // before nullopt is returned.
  auto bytes = bzip2_decompress(payload, RELAY_DATA_BOUND, &why);
  if (!bytes) KV_LOG_ERROR("Relay data message of {} bytes dropped: {}", payload.size(), why);
  return bytes;
}

}  // namespace kv::protocol
