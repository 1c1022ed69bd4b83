// Load on a real kestrelview-relay: N paired sessions (N = 100 and 1,000), each side
// sending 2 KB binary messages to the other for a fixed time. Each session keeps a fixed
// number of messages in flight per direction (a side sends a new one for every one it
// receives), so the figures show what the relay forwards when it is the bottleneck,
// without letting queues grow without bound. Prints messages and bytes per second, the
// 99th percentile forwarding latency and the relay's peak resident memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The payload size after the channel prefix. Its first eight bytes carry the sender's steady_clock
// time in nanoseconds, and the rest is filled with 'x'.
constexpr std::size_t MESSAGE_SIZE = 2048;
// At 1,000 sessions this gives 1,000 × 2 sides × 2 = 4,000 messages in flight at once.
constexpr int IN_FLIGHT = 2;  // per side and session
constexpr auto RUN_TIME = std::chrono::seconds(5);

// Returns the number after `field` on the first line of /proc/<pid>/status that starts with it, in
// kB; stol skips the spaces and stops at " kB". Returns -1 when the file or the field is absent.
long status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

// The pairing code picks reply words by position with at(), so a reply with too few words throws
// out_of_range.
std::vector<std::string> tokens_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// Shared by every Side of one run. All handlers run on the single io_context thread, so no lock is
// needed. `measuring` keeps warm-up and drain traffic out of the counts.
struct Stats {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::vector<std::uint32_t> latency_us;
  bool measuring = false;
};

// One side of one session during the run: reads forever, and for every message it
// receives sends one back (after the first IN_FLIGHT it sends unprompted).
class Side : public std::enable_shared_from_this<Side> {
 public:
  // Connects and handshakes synchronously, so 1,000 sessions means 2,000 blocking connects before
  // any traffic.
  Side(net::io_context& ioc, int port, Stats& stats) : ws_(ioc), stats_(stats) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
  }

  // Used only while pairing, before start() issues any asynchronous operation on the stream.
  std::string exchange(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  std::string read_text() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }

  // Later writes go out as binary frames. One read is posted and IN_FLIGHT sends are queued, but
  // nothing moves until the io_context runs.
  void start(const std::string& channel) {
    channel_ = channel;
    ws_.binary(true);
    read();
    for (int i = 0; i < IN_FLIGHT; ++i) want_send();
  }

  // stopped_ ends the read and write chains. The socket shutdown makes pending operations complete
  // with errors, which releases the shared_ptr each handler holds.
  void stop() {
    stopped_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  void read() {
    // The captured shared_ptr keeps the Side alive for as long as a read is pending.
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || self->stopped_) return;
      auto data = self->buffer_.cdata();
      // The timestamp is taken from the first eight bytes that arrive. For example, 1,234,567 ns
      // of difference is stored as 1234 µs.
      if (self->stats_.measuring && n >= sizeof(std::int64_t)) {
        std::int64_t sent_ns;
        std::memcpy(&sent_ns, data.data(), sizeof sent_ns);
        auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        self->stats_.latency_us.push_back(static_cast<std::uint32_t>((now_ns - sent_ns) / 1000));
        ++self->stats_.messages;
        self->stats_.bytes += n;
      }
      self->buffer_.consume(n);
      // Answering each received message with exactly one send is what keeps the in-flight count
      // fixed.
      self->want_send();
      self->read();
    });
  }

  // A WebSocket stream allows only one outstanding async_write. A send owed while a write is in
  // progress is counted in pending_ and picked up by that write's completion.
  void want_send() {
    ++pending_;
    if (!writing_) write();
  }

  // Sends pending messages one at a time, with each completion calling write() again. writing_
  // stays true until pending_ reaches 0 or the Side is stopped.
  void write() {
    if (pending_ == 0 || stopped_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    --pending_;
    // out_ is a member because the buffer must stay valid until the asynchronous write completes.
    // With a 3-byte channel the message is 2,051 bytes, and the timestamp occupies bytes 3 to 10.
    out_.assign(channel_);
    out_.resize(channel_.size() + MESSAGE_SIZE, 'x');
    auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::memcpy(out_.data() + channel_.size(), &now_ns, sizeof now_ns);
    ws_.async_write(net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->write();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  Stats& stats_;
  std::string channel_;
  beast::flat_buffer buffer_;
  std::string out_;
  int pending_ = 0;
  bool writing_ = false;
  bool stopped_ = false;
};

void BM_RelayPairedSessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Each iteration starts a fresh relay on a free port, so memory figures start from a new
    // process.
    const int port = kvtest::free_tcp_port();
    kvtest::Process relay({std::string(KV_BINARY_DIR) + "/bin/kestrelview-relay", "--listen",
                           "127.0.0.1:" + std::to_string(port)});
    if (!relay.wait_for_output("Listening on", std::chrono::seconds(30))) {
      state.SkipWithError("relay did not start");
      return;
    }
    net::io_context ioc;
    Stats stats;
    std::vector<std::shared_ptr<Side>> sides;
    std::vector<std::string> channels;
    for (int i = 0; i < sessions; ++i) {
      auto ask = std::make_shared<Side>(ioc, port, stats);
      auto give = std::make_shared<Side>(ioc, port, stats);
      auto a = tokens_of(ask->exchange("SERVICE - ASK HELP"));
      // Pairing uses reply words by position. Words 4 and 5 of the ask reply, joined with '-', go
      // into GIVE HELP. Word 7 of the ask reply and word 5 of the give reply become the channels,
      // and the ask side must read two text replies before forwarding starts.
      auto g = tokens_of(give->exchange("SERVICE - GIVE HELP: " + a.at(4) + "-" + a.at(5)));
      give->send_text("SERVICE - CONNECTED " + g.at(5));
      ask->read_text();  // CONNECTED
      ask->read_text();  // OK FORWARDING
      sides.push_back(ask);
      channels.push_back(a.at(7));
      sides.push_back(give);
      channels.push_back(g.at(5));
    }
    // Taken after every session is paired but before any traffic flows.
    const long rss_idle_kb = status_kb(relay.pid(), "VmRSS:");
    for (std::size_t i = 0; i < sides.size(); ++i) sides[i]->start(channels[i]);
    ioc.run_for(std::chrono::seconds(1));  // warm-up
    stats.measuring = true;
    auto t0 = Clock::now();
    ioc.run_for(RUN_TIME);
    // Measured from the clock rather than taken as RUN_TIME, because run_for returns early if the
    // io_context runs out of work.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stats.measuring = false;
    // VmHWM is the relay's peak resident size so far, read before the sides stop.
    const long peak_kb = status_kb(relay.pid(), "VmHWM:");
    for (auto& s : sides) s->stop();
    ioc.run_for(std::chrono::milliseconds(200));
    state.SetIterationTime(seconds);

    auto& lat = stats.latency_us;
    std::uint32_t p50 = 0, p99 = 0;
    if (!lat.empty()) {
      // nth_element places the median at index size/2 and p99 at index size×99/100, for example
      // indices 5,000 and 9,900 out of 10,000 samples.
      std::nth_element(lat.begin(), lat.begin() + static_cast<long>(lat.size() / 2), lat.end());
      p50 = lat[lat.size() / 2];
      std::nth_element(lat.begin(), lat.begin() + static_cast<long>(lat.size() * 99 / 100), lat.end());
      p99 = lat[lat.size() * 99 / 100];
    }
    state.counters["msgs_per_s"] = static_cast<double>(stats.messages) / seconds;
    state.counters["bytes_per_s"] = static_cast<double>(stats.bytes) / seconds;
    state.counters["p50_latency_us"] = p50;
    state.counters["p99_latency_us"] = p99;
    state.counters["relay_rss_idle_MB"] = static_cast<double>(rss_idle_kb) / 1024.0;
    state.counters["relay_peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  }
}

// Iterations(1) with manual time reports exactly one measured 5 s window per session count.
BENCHMARK(BM_RelayPairedSessions)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
