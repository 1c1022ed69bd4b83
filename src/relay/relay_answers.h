#pragma once
// What the relay reads from and writes to a client as service messages, built on the
// shared texts of protocol/relay_messages.h. Pure functions: the server calls them from
// any connection's strand.
#include <optional>
#include <string>
#include <string_view>

namespace kv::relay {

struct JoinRequest {
  std::string id;
  std::string pwd;
};

// "SERVICE - GIVE HELP: {id}-{pwd}" as a helper sends it: the ID is one or more decimal
// digits, the password one token without white space, and nothing else is in the text.
std::optional<JoinRequest> parse_give_help(std::string_view text);

// "SERVICE - CONNECTED {channel}" from the helper: the channel token it names.
std::optional<std::string_view> parse_connected(std::string_view text);

// "SERVICE - OK ASK {id} {pwd} {token} {channel}" (tokens 4 to 7).
std::string build_ok_ask(std::string_view id, std::string_view pwd, std::string_view token,
                         std::string_view channel);

// "SERVICE - OK GIVE {token} {channel}" (channel at token 5).
std::string build_ok_give(std::string_view token, std::string_view channel);

}  // namespace kv::relay
