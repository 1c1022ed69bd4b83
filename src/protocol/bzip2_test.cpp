/*
 * Checks the bzip2 wrappers three ways: the stock bzip2 tool must read what they write, damaged or
 * padded streams must be refused with a reason, and a decompression bomb must be refused without
 * large allocations. Inputs come from seeded generators, so every run sees the same bytes. A
 * global operator new replacement records the largest single request made while g_tracking is set,
 * and the bomb test switches it on around one call.
 */
#include "protocol/bzip2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "support/process.h"
#include "support/temp_dir.h"

// Records the largest single allocation made through operator new while a test asks for
// it, to show that decompression memory follows the output and not the bound. Left out
// under AddressSanitizer, which owns operator new there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_NO_NEW_TRACKING 1
#endif
#endif

namespace {
// Relaxed loads are enough, because each test sets this flag on the thread that then allocates.
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

#ifndef KV_NO_NEW_TRACKING
void* operator new(std::size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load();
    // On failure compare_exchange_weak reloads seen, so the loop ends once g_largest is at least
    // n, whichever thread won the race.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would look like a failure, so at least one byte is asked for.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes free with free(), matching the malloc above, sized or not.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using kv::protocol::bzip2_compress;
using kv::protocol::bzip2_decompress;

std::string random_bytes(std::size_t n, unsigned start) {
  std::mt19937 rng(start);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Compressible data over 900k, so that the stream holds two blocks.
std::string two_block_text() {
  // Sixteen letters per byte compress well, and 1,000,000 bytes exceeds one 900k block at block
  // size 9.
  std::mt19937 rng(7);
  std::string s(1'000'000, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 16);
  return s;
}

std::string stock_bzip2_decompress(const std::string& stream) {
  kvtest::TempDir dir;
  std::string path = dir.write("data.bz2", stream);
  kvtest::Process p({"bzip2", "-d", "-k", path});
  auto status = p.wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << p.output();
  return kvtest::read_file(dir.path() + "/data");
}

TEST(Bzip2Test, StreamsDecodeWithStockBzip2AndWithinExactBound) {
  const std::vector<std::string> inputs = {"", "7", std::string(1, '\0') + "\xff\n ", random_bytes(2048, 1),
                                           two_block_text()};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    std::string stream = bzip2_compress(input);
    ASSERT_EQ(stream.substr(0, 4), "BZh9");
    EXPECT_EQ(stock_bzip2_decompress(stream), input);
    EXPECT_EQ(bzip2_decompress(stream, input.size()), input);
    // For empty input, size() - 1 would wrap to the largest size_t, which the decompressor treats
    // as no bound at all.
    if (!input.empty()) {
      std::string why;
      EXPECT_FALSE(bzip2_decompress(stream, input.size() - 1, &why));
      EXPECT_EQ(why, "bzip2 stream expands beyond its bound");
    }
  }
}

TEST(Bzip2Test, DamagedTruncatedAndTrailingStreamsAreRefused) {
  const std::string input = two_block_text();
  const std::string stream = bzip2_compress(input);
  std::string flipped = stream;
  flipped[stream.size() / 2] = static_cast<char>(flipped[stream.size() / 2] ^ 0x10);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not bzip2", "hello, world"},
      {"header only", "BZh9"},
      {"truncated by one byte", stream.substr(0, stream.size() - 1)},
      {"truncated in the first block", stream.substr(0, 100)},
      {"truncated at the block boundary", stream.substr(0, stream.size() / 2)},
      {"one trailing byte", stream + "x"},
      {"a second stream after the first", stream + bzip2_compress("more")},
      {"flipped bit", flipped},
  };
  for (const auto& c : cases) {
    std::string why;
    // The 10,000,000-byte bound is far above the 1,000,000-byte input, so only damage can cause
    // the refusal.
    EXPECT_FALSE(bzip2_decompress(c.bytes, 10'000'000, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

// A stream of 785 bytes made by `head -c 1G /dev/zero | bzip2 -9`.
TEST(Bzip2Test, BombIsRefusedAtTheBoundWithoutLargeAllocations) {
  const std::string bomb = kvtest::read_file(KV_SOURCE_DIR "/src/protocol/testdata/zeros_1gib.bz2");
  ASSERT_EQ(bomb.size(), 785u);
  for (std::size_t bound : {std::size_t{64 * 1024}, std::size_t{16 << 20}}) {
    g_largest = 0;
    g_tracking = true;
    std::string why;
    auto out = bzip2_decompress(bomb, bound, &why);
    g_tracking = false;
    EXPECT_FALSE(out);
    EXPECT_EQ(why, "bzip2 stream expands beyond its bound");
#ifndef KV_NO_NEW_TRACKING
    // The output buffer grows geometrically up to the bound, far below the gigabyte the
    // stream holds.
    EXPECT_GT(g_largest.load(), 0u);
    // With a 64 KiB bound the buffer grows 4096, 8192, … 65536, then 65537; the string may reserve
    // more than it holds, so twice the limit is allowed.
    EXPECT_LE(g_largest.load(), 2 * (bound + 1));
#endif
  }
}

}  // namespace
