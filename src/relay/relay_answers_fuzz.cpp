// Join requests and CONNECTED announcements come straight from the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/relay_messages.h"
#include "relay/relay_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = kv::relay::parse_give_help(text)) {
    // Whatever is accepted must be exactly the text a client builds from it.
    if (std::string(kv::protocol::GIVE_HELP) + r->id + "-" + r->pwd != text) std::abort();
  }
  if (auto c = kv::relay::parse_connected(text)) {
    if (std::string(kv::protocol::CONNECTED) + " " + std::string(*c) != text) std::abort();
  }
  return 0;
}
