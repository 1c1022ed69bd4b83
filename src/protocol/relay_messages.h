#pragma once
// Texts of the service messages exchanged with the relay. Clients and the relay server
// both take them from here, so that one text has one spelling.
#include <string>
#include <string_view>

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

}  // namespace kv::protocol
