// Recognises arbitrary payloads on both sides and checks the log-safe rendering: when a
// payload issues a session, its password token never shows in the rendering.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "protocol/relay_messages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::logger().set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::protocol;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  for (bool forwarding : {false, true}) {
    auto r = recognise_ask_message(payload, forwarding);
    if (r.issued && r.kind != AskMessage::ok_ask) std::abort();
    // Only printable payloads: escaping may make other bytes look like any text.
    bool printable = std::all_of(payload.begin(), payload.end(), [](char c) {
      return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    });
    if (r.issued && printable) {
      const std::string rendering = log_safe_text(payload);
      auto shown = split_tokens(rendering);
      if (std::find(shown.begin(), shown.end(), r.issued->pwd) != shown.end()) std::abort();
    }
  }
  auto g = recognise_give_message(payload);
  if (g.channel && g.kind != GiveMessage::ok_give) std::abort();
  return 0;
}
