// Feeds arbitrary bytes to the MO catalogue reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "common/mo_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    kv::MoCatalog c = kv::MoCatalog::parse(std::span<const unsigned char>(data, size));
    (void)c.find("Connect");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
