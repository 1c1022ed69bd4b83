// The give side's cost per 1920x1080 frame: decompressing key and difference payloads,
// rebuilding the frame, converting grey and palette frames to RGB, and the Lanczos fit
// to 960x540. All of it runs on the GUI thread once per received frame.
#include <benchmark/benchmark.h>

#include <random>

#include "protocol/bzip2.h"
#include "protocol/peer_messages.h"
#include "viewer/display.h"
#include "viewer/frame_rebuild.h"

namespace kv::viewer {
namespace {

constexpr int W = 1920, H = 1080;

// A desktop-like RGB frame: flat panels and windows with rows of "text" glyph noise.
std::string desktop_frame(unsigned seed) {
  std::string f(static_cast<std::size_t>(W * H * 3), '\0');
  std::mt19937 rng(seed);
  auto fill = [&](int x0, int y0, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int y = y0; y < y0 + h && y < H; ++y)
      for (int x = x0; x < x0 + w && x < W; ++x) {
        auto* p = &f[static_cast<std::size_t>((y * W + x) * 3)];
        p[0] = static_cast<char>(r);
        p[1] = static_cast<char>(g);
        p[2] = static_cast<char>(b);
      }
  };
  fill(0, 0, W, H, 40, 70, 110);
  fill(0, H - 40, W, 40, 30, 30, 30);
  fill(200, 100, 1200, 800, 245, 245, 245);
  for (int line = 0; line < 60; ++line) {
    int y = 130 + line * 12;
    for (int x = 220; x < 1380; x += 7)
      if (rng() % 5) fill(x, y, 1 + static_cast<int>(rng() % 5), 1 + static_cast<int>(rng() % 8), 20, 20, 20);
  }
  return f;
}

// The next frame after typing a few characters: a small block changed.
std::string typed_frame(const std::string& base) {
  std::string f = base;
  for (int y = 860; y < 870; ++y)
    for (int x = 220; x < 280; ++x) f[static_cast<std::size_t>((y * W + x) * 3)] = '\x14';
  return f;
}

std::string difference(const std::string& next, const std::string& prev) {
  std::string d(next.size(), '\0');
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(static_cast<std::uint8_t>(next[i] - prev[i]));
  return d;
}

struct Payloads {
  std::string key_frame = desktop_frame(1);
  std::string key = protocol::bzip2_compress(key_frame);
  std::string diff = protocol::bzip2_compress(difference(typed_frame(key_frame), key_frame));
};
const Payloads& payloads() {
  static const Payloads p;
  return p;
}

const StreamParams kRgb{W, H, "RGB", true, "linux"};

void BM_DecompressKey(benchmark::State& state) {
  const auto& p = payloads();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::bzip2_decompress(p.key, W * H * 3));
  state.counters["payload_bytes"] = static_cast<double>(p.key.size());
}
BENCHMARK(BM_DecompressKey)->Unit(benchmark::kMillisecond);

void BM_DecompressDiff(benchmark::State& state) {
  const auto& p = payloads();
  for (auto _ : state) benchmark::DoNotOptimize(protocol::bzip2_decompress(p.diff, W * H * 3));
  state.counters["payload_bytes"] = static_cast<double>(p.diff.size());
}
BENCHMARK(BM_DecompressDiff)->Unit(benchmark::kMillisecond);

// Decompression plus rebuild and history bookkeeping, as refresh_frame does it.
void BM_RebuildKey(benchmark::State& state) {
  const std::string msg = protocol::frame_body(protocol::FrameKind::key, 1, payloads().key);
  FrameRebuild r(kRgb);
  for (auto _ : state) benchmark::DoNotOptimize(r.handle(msg));
}
BENCHMARK(BM_RebuildKey)->Unit(benchmark::kMillisecond);

void BM_RebuildDiff(benchmark::State& state) {
  FrameRebuild r(kRgb);
  r.handle(protocol::frame_body(protocol::FrameKind::key, 0, payloads().key));
  const std::string msg = protocol::frame_body(protocol::FrameKind::difference, 1, payloads().diff);
  for (auto _ : state) benchmark::DoNotOptimize(r.handle(msg));
}
BENCHMARK(BM_RebuildDiff)->Unit(benchmark::kMillisecond);

void BM_ImageToBpm(benchmark::State& state, const char* mode) {
  Pixels frame(static_cast<std::size_t>(W * H) * static_cast<std::size_t>(bytes_per_pixel(mode)), 77);
  for (auto _ : state) benchmark::DoNotOptimize(image_to_bpm(frame, W, H, mode));
}
BENCHMARK_CAPTURE(BM_ImageToBpm, L, "L")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImageToBpm, P, "P")->Unit(benchmark::kMillisecond);

void BM_ResizeTo960x540(benchmark::State& state) {
  const auto& k = payloads().key_frame;
  Pixels frame(k.begin(), k.end());
  for (auto _ : state) benchmark::DoNotOptimize(resize(frame, "RGB", {W, H}, {960, 600}));
}
BENCHMARK(BM_ResizeTo960x540)->Unit(benchmark::kMillisecond);

// One difference frame from message to the picture to show.
void BM_DiffFrameToPicture(benchmark::State& state) {
  FrameRebuild r(kRgb);
  r.handle(protocol::frame_body(protocol::FrameKind::key, 0, payloads().key));
  const std::string msg = protocol::frame_body(protocol::FrameKind::difference, 1, payloads().diff);
  for (auto _ : state) {
    r.handle(msg);
    benchmark::DoNotOptimize(resize(*r.full_image(), "RGB", {W, H}, {960, 600}));
  }
}
BENCHMARK(BM_DiffFrameToPicture)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv::viewer

BENCHMARK_MAIN();
