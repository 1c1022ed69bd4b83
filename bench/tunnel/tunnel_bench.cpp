// What carrying one frame message costs from the stream server to the viewer: the
// per-chunk compression on the sending tunnel, the decompression on the receiving one,
// and the whole trip through both tunnels and the kestrelview-relay program on loopback
// (the relay's share is the trip less the two chunk figures). The payloads stand
// for a 1920x1080 key frame (already bzip2-compressed by the streamer, so nearly
// incompressible, ~470 kB) and a typing diff frame (~20 kB).
#include <benchmark/benchmark.h>

#include <memory>

#include "common/logger.h"
#include "protocol/loopback_socket.h"
#include "protocol/relay_messages.h"
#include "tunnel/processes.h"
#include "support/relay_process.h"
#include "support/wait.h"
#include "tunnel/testing/test_tools.h"

namespace {

using kv::protocol::LoopbackSocket;

constexpr std::size_t key_frame_bytes = 470 * 1024;
constexpr std::size_t diff_frame_bytes = 20 * 1024;

std::string payload(std::size_t n) { return kvtest::random_bytes(n, 7); }

void BM_CompressChunks(benchmark::State& state) {
  std::string frame = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (std::size_t at = 0; at < frame.size(); at += kv::tunnel_ask::buffer_size)
      benchmark::DoNotOptimize(kv::protocol::build_relay_data_message(
          "channel-token", std::string_view(frame).substr(at, kv::tunnel_ask::buffer_size)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_DecompressChunks(benchmark::State& state) {
  std::string frame = payload(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> messages;
  for (std::size_t at = 0; at < frame.size(); at += kv::tunnel_ask::buffer_size)
    messages.push_back(kv::protocol::build_relay_data_message(
                           "", std::string_view(frame).substr(at, kv::tunnel_ask::buffer_size)));
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(kv::protocol::decode_relay_data_message(m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// One frame from the stream server's socket to the viewer's, through both tunnels and
// the relay; the difference from the two benchmarks above is the relay and the bridges.
void BM_FrameThroughTunnelsAndRelay(benchmark::State& state) {
  kv::logger().set_level(spdlog::level::warn);
  std::unique_ptr<kvtest::RelayProcess> relay;
  try {
    relay = std::make_unique<kvtest::RelayProcess>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  kv::tunnel::testing::SessionPair s;
  if (auto failure = s.open({relay->ws_url(), {}})) {
    state.SkipWithError(failure->c_str());
    return;
  }
  auto& stream_server = s.stream_server;
  auto& viewer = s.viewer;

  std::string frame = payload(static_cast<std::size_t>(state.range(0)));
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    (void)stream_server.send_all(frame);
    std::size_t got = 0;
    while (got < frame.size()) {
      auto r = viewer.receive(buffer.data(), buffer.size());
      if (r.status != kv::protocol::ReceiveResult::Status::data) {
        state.SkipWithError("the session ended");
        return;
      }
      got += r.count;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

}  // namespace

BENCHMARK(BM_CompressChunks)->Arg(key_frame_bytes)->Arg(diff_frame_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressChunks)->Arg(key_frame_bytes)->Arg(diff_frame_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameThroughTunnelsAndRelay)
    ->Arg(key_frame_bytes)
    ->Arg(diff_frame_bytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
