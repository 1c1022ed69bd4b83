// What the tunnels spend on relay data for one full-HD RGB frame (6,220,800 bytes) cut
// into 2048-byte chunks: building every relay data message (bzip2 per chunk) and
// decoding every one back. Two contents: random bytes, standing for the already
// compressed frame payload that really crosses, and a flat desktop-like picture.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/relay_messages.h"

namespace {

using namespace kv::protocol;

constexpr std::size_t kFrameBytes = 1920 * 1080 * 3;
const std::string kChannel = "bench-channel";

std::string frame(int content) {
  std::string f(kFrameBytes, '\0');
  if (content == 0) {
    std::mt19937 rng(42);
    for (auto& c : f) c = static_cast<char>(rng());
  } else {
    // Large flat areas with a few edges, as on a desktop.
    for (std::size_t i = 0; i < f.size(); ++i) {
      std::size_t pixel = i / 3, x = pixel % 1920, y = pixel / 1920;
      f[i] = static_cast<char>((x / 240 + y / 135) % 2 ? 0xe0 : 0x30 + (i % 3) * 0x20);
    }
  }
  return f;
}

std::vector<std::string_view> chunks(const std::string& f) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < f.size(); at += RELAY_CHUNK_SIZE)
    out.push_back(std::string_view(f).substr(at, RELAY_CHUNK_SIZE));
  return out;
}

void BM_BuildRelayDataMessages(benchmark::State& state) {
  const std::string f = frame(static_cast<int>(state.range(0)));
  const auto parts = chunks(f);
  std::size_t wire = 0;
  for (auto _ : state) {
    wire = 0;
    for (auto chunk : parts) {
      std::string m = build_relay_data_message(kChannel, chunk);
      wire += m.size();
      benchmark::DoNotOptimize(m.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size()));
  state.counters["chunks"] = static_cast<double>(parts.size());
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.SetLabel(state.range(0) == 0 ? "random" : "desktop");
}

void BM_DecodeRelayDataMessages(benchmark::State& state) {
  const std::string f = frame(static_cast<int>(state.range(0)));
  std::vector<std::string> payloads;
  for (auto chunk : chunks(f)) payloads.push_back(build_relay_data_message(kChannel, chunk).substr(kChannel.size()));
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& p : payloads) {
      auto bytes = decode_relay_data_message(p);
      if (!bytes) state.SkipWithError("a relay data message did not decode");
      total += bytes ? bytes->size() : 0;
    }
    if (total != f.size()) state.SkipWithError("decoded size differs from the frame");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size()));
  state.counters["chunks"] = static_cast<double>(payloads.size());
  state.SetLabel(state.range(0) == 0 ? "random" : "desktop");
}

BENCHMARK(BM_BuildRelayDataMessages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DecodeRelayDataMessages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
