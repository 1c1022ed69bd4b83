// Reads arbitrary bodies as SETTINGS; whatever is accepted must be within the frame
// bound and survive being written and read again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/logger.h"
#include "protocol/peer_messages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::logger().set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::protocol;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto s = parse_settings(body);
  if (s) {
    if (s->width <= 0 || s->height <= 0 ||
        static_cast<std::uint64_t>(s->width) * static_cast<std::uint64_t>(s->height) > MAX_FRAME_PIXELS)
      std::abort();
    auto again = parse_settings(settings_body(*s));
    if (!again || again->width != s->width || again->height != s->height || again->color_mode != s->color_mode ||
        again->safe_mode != s->safe_mode || again->system != s->system)
      std::abort();
  }
  // The other cuts of a received body never fail on any input.
  (void)parse_ask_side_body(body);
  (void)parse_frame_body(body);
  return 0;
}
