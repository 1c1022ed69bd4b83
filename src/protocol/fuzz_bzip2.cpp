// Decodes arbitrary bytes as a relay data payload: never more than the bound comes out,
// and the memory used stays with the output (checked by the fuzzer's RSS limit).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/logger.h"
#include "protocol/bzip2.h"
#include "protocol/relay_messages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::logger().set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::protocol;
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  auto out = bzip2_decompress(stream, RELAY_DATA_BOUND);
  if (out && out->size() > RELAY_DATA_BOUND) std::abort();
  auto small = bzip2_decompress(stream, 16);
  if (small && (!out || *small != *out)) std::abort();
  return 0;
}
