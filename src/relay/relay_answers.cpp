/*
 * Reads the two texts the relay takes from helpers and formats the two admission answers. Parsing
 * is strict: an accepted text can be rebuilt exactly from the parts it returns, which the fuzz
 * target checks. Building only joins its fields with single blanks and checks none of them.
 */
#include "relay/relay_answers.h"

#include <fmt/format.h>

#include <algorithm>

#include "protocol/relay_messages.h"

namespace kv::relay {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII without the blank: what a token may be made of.
bool is_token_char(char c) { return c > ' ' && c < 0x7f; }

}  // namespace

std::optional<JoinRequest> parse_give_help(std::string_view text) {
  if (!text.starts_with(protocol::GIVE_HELP)) return std::nullopt;
  std::string_view rest = text.substr(protocol::GIVE_HELP.size());
  // The ID is digits only, so the first hyphen ends it; the password may hold hyphens.
  auto dash = rest.find('-');
  // A missing hyphen ("123secret") or a leading one, which would leave an empty ID, is refused.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string_view id = rest.substr(0, dash);
  std::string_view pwd = rest.substr(dash + 1);
  if (!std::all_of(id.begin(), id.end(), is_digit)) return std::nullopt;
  // A trailing newline or an inner blank fails the token test, so the text must end exactly with
  // the password.
  if (pwd.empty() || !std::all_of(pwd.begin(), pwd.end(), is_token_char)) return std::nullopt;
  return JoinRequest{std::string(id), std::string(pwd)};
}

std::optional<std::string_view> parse_connected(std::string_view text) {
  // The size test asks for at least one channel byte after the blank, so "SERVICE - CONNECTED " is
  // refused.
  if (!text.starts_with(protocol::CONNECTED) || text.size() <= protocol::CONNECTED.size() + 1 ||
      text[protocol::CONNECTED.size()] != ' ')
    return std::nullopt;
  std::string_view channel = text.substr(protocol::CONNECTED.size() + 1);
  if (!std::all_of(channel.begin(), channel.end(), is_token_char)) return std::nullopt;
  return channel;
}

std::string build_ok_ask(std::string_view id, std::string_view pwd, std::string_view token,
                         std::string_view channel) {
  // A blank inside any field would shift the token positions that clients read.
  return fmt::format("{} {} {} {} {}", protocol::OK_ASK, id, pwd, token, channel);
}

std::string build_ok_give(std::string_view token, std::string_view channel) {
  return fmt::format("{} {} {}", protocol::OK_GIVE, token, channel);
}

}  // namespace kv::relay
