#include "relay/secrets.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>

namespace kv::relay {

namespace {

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    throw std::runtime_error("the secure random generator failed");
  return v;
}

// Uniform in [0, bound): draws above the largest multiple of bound are thrown away so
// that no value is more likely than another.
std::uint32_t random_below(std::uint32_t bound) {
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    std::uint32_t v = random_u32();
    if (v < limit) return v % bound;
  }
}

}  // namespace

std::string random_session_id() { return std::to_string(100'000'000u + random_below(900'000'000u)); }

std::string random_secret(std::size_t length) {
  std::string s(length, ' ');
  for (auto& c : s) c = SECRET_ALPHABET[random_below(static_cast<std::uint32_t>(SECRET_ALPHABET.size()))];
  return s;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kv::relay
