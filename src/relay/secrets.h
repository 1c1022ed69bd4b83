#pragma once
// Session IDs, passwords and tokens drawn from OpenSSL's cryptographically secure
// generator, and a comparison whose time does not depend on where two texts differ.
// Safe to call from any thread.
#include <string>
#include <string_view>

namespace kv::relay {

// Letters and digits a reader cannot confuse (no 0/O/o, 1/l/I/i), never white space.
inline constexpr std::string_view SECRET_ALPHABET = "23456789abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";

inline constexpr std::size_t ID_DIGITS = 9;
inline constexpr std::size_t PASSWORD_LENGTH = 10;
inline constexpr std::size_t CHANNEL_LENGTH = 24;
inline constexpr std::size_t SESSION_TOKEN_LENGTH = 12;

// A 9-digit decimal number without a leading zero, so that it reads as 9 digits anywhere.
std::string random_session_id();

// length characters drawn uniformly from SECRET_ALPHABET.
std::string random_secret(std::size_t length);

// Equal texts; the time taken depends on the lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kv::relay
