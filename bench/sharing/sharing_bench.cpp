// Per-frame cost of the ask side at 1920x1080: capture under a private Xvfb (both X
// paths), preparation per image format, the kind choice, and bzip2 of a key frame and
// of a typing-sized difference frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "protocol/bzip2.h"
#include "sharing/capture.h"
#include "sharing/frame_history.h"
#include "sharing/frame_preparation.h"
#include "sharing/test_pattern_x11.h"
#include "support/xvfb.h"

namespace {

using namespace kv::sharing;

// These sizes are shared by the Xvfb screen, the synthetic image and the typing difference buffer.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The function-local statics start the Xvfb and paint its pattern once, on first use. The comma
// expression makes the painting run as part of initialising the static.
kvtest::Xvfb& screen() {
  static kvtest::Xvfb xvfb(kWidth, kHeight);
  static bool painted = (testing::paint_pattern(xvfb.display(), 1, 1), true);
  (void)painted;
  return xvfb;
}

// Something like a desktop: flat window areas, a gradient title bar, and lines of
// small high-contrast "text" marks.
Image desktop() {
  // The buffer holds 1920 × 1080 × 3 = 6,220,800 bytes. The fixed seed makes the "text" marks the
  // same on every run.
  Image image{kWidth, kHeight, "RGB", std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth) * kHeight * 3)};
  std::mt19937 random(7);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      if (y < 40) {
        // At x = 1919 the red value is 40 + 1919×60/1920 = 40 + 59 = 99.
        p[0] = static_cast<std::uint8_t>(40 + x * 60 / kWidth);
        p[1] = 60;
        p[2] = static_cast<std::uint8_t>(120 + x * 100 / kWidth);
      } else if (x > 200 && x < 1500 && y > 100 && y < 900) {
        // Text rows fall in alternating 18-pixel bands, with every seventh 9-pixel column left
        // blank. Roughly one in three of the remaining pixels is inked.
        bool text_line = (y / 18) % 2 == 0 && (x / 9) % 7 != 0;
        bool ink = text_line && (random() % 3 == 0);
        p[0] = p[1] = p[2] = ink ? 20 : 250;
      } else {
        p[0] = 30;
        p[1] = 90;
        p[2] = 140;
      }
    }
  }
  return image;
}

const Image& sample() {
  // Built once and cached, so generating the image is never timed.
  static const Image image = desktop();
  return image;
}

void BM_CaptureShm(benchmark::State& state) {
  auto capture = make_x11_region_capture(screen().display(), 0, 0, kWidth, kHeight);
  for (auto _ : state) {
    benchmark::DoNotOptimize(capture->capture());
  }
}
BENCHMARK(BM_CaptureShm)->Unit(benchmark::kMillisecond);

void BM_CaptureXGetImage(benchmark::State& state) {
  auto capture = make_x11_region_capture_without_shm(screen().display(), 0, 0, kWidth, kHeight);
  for (auto _ : state) {
    benchmark::DoNotOptimize(capture->capture());
  }
}
BENCHMARK(BM_CaptureXGetImage)->Unit(benchmark::kMillisecond);

// Indexed by range(0), so the order must stay in step with the 0 to 8 indices in the registration
// below.
const char* const kFormats[] = {"BMP", "IM", "PCX", "PPM", "TIFF", "PNG", "JPEG", "WebP", "JPEG2000"};

void BM_Prepare(benchmark::State& state) {
  const char* format = kFormats[state.range(0)];
  const char* mode = state.range(1) == 0 ? "RGB" : state.range(1) == 1 ? "L" : "P";
  state.SetLabel(std::string(format) + " " + mode);
  FrameSettings settings{32, mode, format};
  for (auto _ : state) {
    benchmark::DoNotOptimize(compress_image(sample(), settings));
  }
}
// Registers all nine formats in RGB, plus BMP in L and P: eleven cases in all.
BENCHMARK(BM_Prepare)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0}})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ChooseRepeat(benchmark::State& state) {
  FrameHistory history;
  // Primed with one frame, so that every timed call is offered identical pixels.
  history.choose(sample().pixels, false);
  history.advance();
  for (auto _ : state) {
    benchmark::DoNotOptimize(history.choose(sample().pixels, false));
    // Restarting and re-priming happen inside the timed loop whenever the count reaches 98, so
    // some iterations include that cost.
    if (history.count() >= 98) history.restart(), history.choose(sample().pixels, false);
    history.advance();
  }
}
BENCHMARK(BM_ChooseRepeat)->Unit(benchmark::kMillisecond);

void BM_ChooseDiff(benchmark::State& state) {
  FrameHistory history;
  std::vector<std::uint8_t> a = sample().pixels, b = a;
  int turn = 0;
  for (auto _ : state) {
    // The first iteration flips byte 0 and ++turn gives 1, so b is offered. The next flips byte 3
    // and offers a.
    b[static_cast<std::size_t>(turn) * 3 % b.size()] ^= 0x55;  // every frame new
    benchmark::DoNotOptimize(history.choose(++turn % 2 ? b : a, false));
    history.advance();
    if (history.count() >= 99) history.restart();
  }
}
BENCHMARK(BM_ChooseDiff)->Unit(benchmark::kMillisecond);

void BM_Bzip2KeyFrame(benchmark::State& state) {
  const auto& pixels = sample().pixels;
  std::size_t size = 0;
  for (auto _ : state) {
    // Only the size of the last compression is kept, for the counter.
    size = kv::protocol::bzip2_compress(pixels).size();
  }
  state.counters["compressed_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Bzip2KeyFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Bzip2TypingDiff(benchmark::State& state) {
  // A few characters typed: a handful of 9x18 cells changed.
  std::string diff(static_cast<std::size_t>(kWidth) * kHeight * 3, '\0');
  // Six cells of 9 × 18 pixels at x 300 to 353 and y 500 to 517, with only the first byte of each
  // pixel set: at most 972 non-zero bytes.
  for (int cell = 0; cell < 6; ++cell) {
    for (int y = 500; y < 518; ++y) {
      for (int x = 300 + cell * 9; x < 309 + cell * 9; ++x) {
        diff[(static_cast<std::size_t>(y) * kWidth + x) * 3] = static_cast<char>((x * y) % 230);
      }
    }
  }
  std::size_t size = 0;
  for (auto _ : state) {
    size = kv::protocol::bzip2_compress(diff).size();
  }
  state.counters["compressed_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Bzip2TypingDiff)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
