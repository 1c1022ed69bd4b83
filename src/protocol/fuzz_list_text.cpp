// Runs the strict list text reader on arbitrary bytes: whatever the grammar accepts must
// write back to bytes that read as the same items, and the per-message-type readers
// must never accept what the grammar refuses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/logger.h"
#include "protocol/list_text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::logger().set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::protocol;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto list = parse_list_text(payload);
  if (list) {
    auto again = parse_list_text(write_list_text(*list));
    if (!again || !(*again == *list)) std::abort();
  }
  auto ch = parse_char_payload(payload);
  if (ch && (!list || parse_char_payload(char_payload(*ch)) != ch)) std::abort();
  for (int e = 0; e <= static_cast<int>(MouseEvent::wheel); ++e) {
    auto m = parse_mouse_payload(mouse_event_name(static_cast<MouseEvent>(e)), payload);
    if (m && !list) std::abort();
  }
  return 0;
}
