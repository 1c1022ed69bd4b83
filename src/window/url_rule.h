#pragma once
// The check the settings dialog applies to the relay URL before it stores anything.
#include <string_view>

namespace kv {

// The URL needs a scheme: letters, digits, "+", "-" or "." before a colon that is not
// the first character, and after it either nothing or something other than digits alone
// (so "host:8080" is read as a host with a port, not as a scheme).
bool server_url_has_scheme(std::string_view url);

}  // namespace kv
