/*
 * Runs the stream server end to end against a virtual X display: each test paints a known pattern,
 * starts a ClientAskThread on a free loopback port, plays the tunnel by connecting a viewer socket
 * and publishing its address, then reads SETTINGS and frames and checks them against the pattern
 * and the captured log. TestTunnel stands in for the tunnel state with flags the test flips by
 * hand, and the fixture's shortened timings cut the pauses to milliseconds. TearDown stops and
 * joins the server before the fixture's members are destroyed, so its threads never outlive the
 * log capture or the display.
 */
#include "sharing/client_ask_thread.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <regex>
#include <thread>

#include "protocol/bzip2.h"
#include "protocol/framing.h"
#include "sharing/recording_input.h"
#include "sharing/test_log_capture.h"
#include "sharing/test_pattern_x11.h"
#include "sharing/test_payloads.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace kv::sharing {
namespace {

using namespace std::chrono_literals;

// The size of both the virtual screen and the captured region; a full RGB frame is 64*48*3 = 9216
// bytes, the length of each zero difference checked in the first test.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Stands in for the supervisor and its tunnel: flags the test sets by hand.
class TestTunnel final : public AskTunnelState {
 public:
  // The flags are atomics because the server's threads read them while the test writes them; the
  // optional address cannot be read atomically, so it is guarded by the mutex instead.
  bool running() const override { return running_flag; }
  bool connected() const override { return connected_flag; }
  std::optional<protocol::Endpoint> tunnel_local_address() const override {
    std::lock_guard lock(mutex_);
    return address_;
  }
  // Replaces the address the tunnel reports; nullopt returns to the state of a fresh TestTunnel,
  // in which no tunnel address is known.
  void publish(std::optional<protocol::Endpoint> e) {
    std::lock_guard lock(mutex_);
    address_ = std::move(e);
  }

  std::atomic<bool> running_flag{true};
  std::atomic<bool> connected_flag{false};

 private:
  mutable std::mutex mutex_;
  std::optional<protocol::Endpoint> address_;
};

// One parsed frame message; when receive_frame finds none, number stays -1 and word stays empty,
// which receive_until takes as the end of its search.
struct Frame {
  std::string word;
  int number = -1;
  std::string payload;  // decompressed
};

class ClientAskThreadTest : public ::testing::Test {
 protected:
  // pattern_ keeps the painted bytes so that a key frame's payload can be compared with the screen
  // byte for byte.
  void SetUp() override {
    pattern_ = testing::paint_pattern(xvfb_.display(), kWidth, kHeight);
    // The file the program would read; safe mode and adaptation are switched per test.
    settings_ = std::make_unique<kv::Settings>(dir_.write("settings.ini", R"INI([auth_server]
host = ws://127.0.0.1:8765/
download = http://127.0.0.1:8765

[proxy]
use_proxy = False
host = None
port = None

[local]
color_mode = RGB
colors = 32
format = BMP
safe_mode = False
auto_adapt = False
)INI"));
    // The asserts make sure the file was taken as written: no forced restart, and the region
    // capture that the fixture's display relies on.
    settings_->init();
    ASSERT_FALSE(settings_->force_restart);
    ASSERT_EQ(settings_->backend_capture.get(), "region");
    // The port is only chosen here and may be taken before the bind; start() handles that case.
    port_ = kvtest::free_tcp_port();
  }

  void TearDown() override {
    if (thread_) {
      thread_->stop();
      thread_->join();
      thread_.reset();
    }
  }

  // Every pause shrinks to milliseconds except address_wait, which keeps the program's 2000 ms, so
  // connect() has that long to publish the address after connecting.
  StreamerTiming fast_timing() {
    StreamerTiming t;
    t.wait_poll = 10ms;
    t.announce = 10ms;
    t.frame_pause = 2ms;
    t.paused_poll = 5ms;
    t.reset_pause = 10ms;
    t.screenshot_retry = 20ms;
    t.ack_timeout = 150ms;
    t.ack_poll = 5ms;
    t.listener_backoff = 20ms;
    t.address_wait = 2000ms;
    return t;
  }

  // Width and height default to the screen; a test may ask for a larger region to make every
  // capture fail.
  void start(int width = kWidth, int height = kHeight) {
    AskPlatform platform{xvfb_.display(), recorder_, timing_};
    // Other tests run beside this one and may take the port between its choice and the
    // bind; another free port is then as good, as it is for the program.
    for (int attempt = 0; !thread_; ++attempt) {
      try {
        thread_ = std::make_unique<ClientAskThread>(tunnel_, "127.0.0.1", port_, width, height, *settings_, platform);
      } catch (const std::system_error&) {
        if (attempt == 5) throw;
        port_ = kvtest::free_tcp_port();
      }
    }
    thread_->start();
  }

  // Does what the tunnel does once the helper has joined: connect, then publish.
  void connect() {
    // connected is set before the connect so that the server stops waiting and accepts; the
    // published address is what it compares the accepted peer with.
    tunnel_.connected_flag = true;
    viewer_ = connect_to_server();
    tunnel_.publish(viewer_.local_address());
  }

  protocol::LoopbackSocket connect_to_server() {
    std::error_code ec;
    protocol::LoopbackSocket socket = protocol::LoopbackSocket::connect(port_, ec);
    EXPECT_TRUE(socket.valid()) << ec.message();
    return socket;
  }

  // The next message, or nullopt when none came within the time.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s) {
    // A timeout, a poll error, a closed socket and a malformed message all yield nullopt, so
    // callers cannot tell them apart.
    pollfd p{viewer_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    protocol::Received r = protocol::get_data_from_socket(viewer_);
    if (r.outcome != protocol::Received::Outcome::message) return std::nullopt;
    return r.body;
  }

  Frame receive_frame() {
    std::optional<std::string> body = receive();
    EXPECT_TRUE(body) << "no frame";
    if (!body) return {};
    std::smatch m;
    // A frame is a word, a decimal number and one blank, followed by the compressed payload.
    static const std::regex head("^(FRAMEKEY|FRAMEDIFF|FRAMEEXISTS) (\\d+) ");
    if (!std::regex_search(*body, m, head)) {
      ADD_FAILURE() << "not a frame: " << body->substr(0, 60);
      return {};
    }
    Frame f{m[1], std::stoi(m[2]), {}};
    std::string compressed = body->substr(static_cast<std::size_t>(m.length(0)));
    // Every payload must begin with the bzip2 header for block size 9; decompression is capped at
    // 64 << 20 = 67108864 bytes and yields "<damaged>" when it fails.
    EXPECT_EQ(compressed.substr(0, 4), "BZh9");
    f.payload = protocol::bzip2_decompress(compressed, 64u << 20).value_or("<damaged>");
    return f;
  }

  // A false result from send_data_to_socket counts as success here; anything else ends the test.
  void send(std::string_view body) { ASSERT_FALSE(protocol::send_data_to_socket(viewer_, body)); }

  // Reads frames until one is of the given kind and number predicate; gives up after 400.
  template <class Pred>
  Frame receive_until(Pred pred) {
    for (int i = 0; i < 400; ++i) {
      Frame f = receive_frame();
      // A failed read (number -1) also ends the loop, with the failure already recorded by
      // receive_frame, so a dead stream stops after one wait instead of 400.
      if (f.number < 0 || pred(f)) return f;
    }
    ADD_FAILURE() << "frame never came";
    return {};
  }

  // Lives longer than the stream server's threads (TearDown stops them first): the
  // logger's sink list must not change while they log.
  testing::LogCapture log_;
  kvtest::Xvfb xvfb_{kWidth, kHeight};
  std::vector<std::uint8_t> pattern_;
  kvtest::TempDir dir_;
  std::unique_ptr<kv::Settings> settings_;
  TestTunnel tunnel_;
  StreamerTiming timing_ = fast_timing();
  std::shared_ptr<RecordingInput> recorder_ = std::make_shared<RecordingInput>();
  int port_ = 0;
  std::unique_ptr<ClientAskThread> thread_;
  protocol::LoopbackSocket viewer_;
};

// The cycle is 100 frames: key frames at 0 and 100, and frames 1 to 99 repeat frame 0 with payload
// "0"; after frame 100 an unchanged screen gives full-size differences of zero bytes.
TEST_F(ClientAskThreadTest, UnchangedScreenGivesKeyRepeatsKeyThenZeroDiffs) {
  kv::set_debug_level();
  start();
  connect();
  EXPECT_EQ(receive(), "SETTINGS WIDTH=64 HEIGHT=48 COLOR_MODE=RGB SAFE_MODE=False SYSTEM=linux");
  Frame key = receive_frame();
  EXPECT_EQ(key.word, "FRAMEKEY");
  EXPECT_EQ(key.number, 0);
  EXPECT_TRUE(key.payload == std::string(pattern_.begin(), pattern_.end())) << "the key frame is the screen";
  for (int n = 1; n <= 99; ++n) {
    Frame f = receive_frame();
    ASSERT_EQ(f.word, "FRAMEEXISTS") << n;
    ASSERT_EQ(f.number, n);
    ASSERT_EQ(f.payload, "0");
  }
  Frame hundred = receive_frame();
  EXPECT_EQ(hundred.word, "FRAMEKEY");
  EXPECT_EQ(hundred.number, 100);
  for (int n = 101; n <= 103; ++n) {
    Frame f = receive_frame();
    EXPECT_EQ(f.word, "FRAMEDIFF");
    EXPECT_EQ(f.number, n);
    EXPECT_EQ(f.payload, std::string(kWidth * kHeight * 3, '\0'));
  }
  thread_->stop();
  thread_->join();
  std::string text = log_.text();
  // The log must name the bind address and the accepted port on consecutive lines, in that order.
  EXPECT_NE(text.find(fmt::format("info|127.0.0.1, {}\ninfo|Connection on {}\n", port_, port_)), std::string::npos);
  EXPECT_NE(text.find("info|SEND CONFIG TO REMOTE GIVE:\nSETTINGS WIDTH=64 HEIGHT=48 COLOR_MODE=RGB"), std::string::npos);
  EXPECT_NE(text.find("info|SEND DATA STRING FRAMEKEY  0 Colors: 32\n"), std::string::npos);
  EXPECT_NE(text.find("info|SEND DATA STRING FRAMEEXISTS  1 Colors: 32\n"), std::string::npos);
  EXPECT_NE(text.find("info|SEND DATA STRING FRAMEDIFF  101 Colors: 32\n"), std::string::npos);
  EXPECT_NE(text.find("info|remote ask\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("debug\\|Frame #3 received by client in: \\d+(\\.\\d{1,2})? secs\n")))
      << "the frame time line";
}

TEST_F(ClientAskThreadTest, ScreenShowingABThenAAgainRepeatsTheFirstFrame) {
  timing_.frame_pause = 50ms;  // frame 100 is 5 s away: time enough to paint A again
  start();
  connect();
  ASSERT_TRUE(receive());
  Frame a = receive_frame();
  ASSERT_EQ(a.word, "FRAMEKEY");
  testing::paint_solid(xvfb_.display(), 10, 200, 30);
  // The first frame of B is a difference from A (a capture may also catch B half drawn).
  Frame b = receive_until([](const Frame& f) { return f.word == "FRAMEDIFF"; });
  // The difference must come well before frame 100, or the cycle's key frame could hide it.
  ASSERT_LT(b.number, 60);
  std::vector<std::uint8_t> restored = testing::paint_pattern(xvfb_.display(), kWidth, kHeight);
  ASSERT_TRUE(restored == pattern_);
  // A repeat whose payload is "0" names frame 0 as the one shown again; it must come before frame
  // 100 restarts the cycle.
  Frame again = receive_until([](const Frame& f) { return f.word == "FRAMEEXISTS" && f.payload == "0"; });
  EXPECT_LT(again.number, 100) << "A again repeats frame 0";
}

TEST_F(ClientAskThreadTest, KeyFrameRequestMakesTheNextFrameKey) {
  start();
  connect();
  ASSERT_TRUE(receive());
  receive_frame();
  EXPECT_EQ(receive_frame().word, "FRAMEEXISTS");
  send("NEED KEYIMAGE ");  // a trailing blank makes it another message
  send("NEED KEYIMAGE");
  // Repeats are skipped until the requested key frame; a number strictly between 1 and 100 shows
  // it came from the request and not from the cycle.
  Frame key = receive_until([](const Frame& f) { return f.word != "FRAMEEXISTS"; });
  EXPECT_EQ(key.word, "FRAMEKEY");
  EXPECT_GT(key.number, 1);
  EXPECT_LT(key.number, 100);
  EXPECT_EQ(receive_frame().word, "FRAMEEXISTS") << "one request, one key frame";
}

// Each safe-mode wait without an acknowledgement times out, sends a key frame and halves the
// depth: 32 becomes 16 at frame 1, 8 at frame 21 and 4 at frame 41, and stays at 4 at frame 61.
TEST_F(ClientAskThreadTest, SafeModeWithoutAcknowledgementHalvesDepthDownToFour) {
  settings_->safe_mode.set(true);
  settings_->auto_adapt.set(true);
  start();
  connect();
  EXPECT_EQ(receive(), "SETTINGS WIDTH=64 HEIGHT=48 COLOR_MODE=RGB SAFE_MODE=True SYSTEM=linux");
  std::vector<Frame> frames;
  for (int n = 0; n <= 62; ++n) frames.push_back(receive_frame());
  EXPECT_EQ(settings_->colors.get(), 4);
  for (int n : {1, 21, 41, 61}) {
    EXPECT_EQ(frames[n].word, "FRAMEKEY") << n;
  }
  EXPECT_EQ(frames[2].word, "FRAMEEXISTS");
  std::string text = log_.text();
  EXPECT_NE(text.find("info|SEND DATA STRING FRAMEKEY  1 Colors: 16\n"), std::string::npos);
  EXPECT_NE(text.find("info|SEND DATA STRING FRAMEKEY  21 Colors: 8\n"), std::string::npos);
  EXPECT_NE(text.find("info|SEND DATA STRING FRAMEKEY  41 Colors: 4\n"), std::string::npos);
  EXPECT_NE(text.find("info|SEND DATA STRING FRAMEKEY  61 Colors: 4\n"), std::string::npos);
  EXPECT_NE(text.find("info|WAIT SAFE RESPONSE\nwarning|TIMEOUT\ninfo|SAFE RESPONSE RECEIVED\n"), std::string::npos);
  // After the reduction the frames hold only the kept levels.
  for (unsigned char byte : frames[61].payload) {
    // With 4 levels every byte is a multiple of 64, one of 0, 64, 128 or 192.
    ASSERT_EQ(byte % 64, 0);
  }
}

TEST_F(ClientAskThreadTest, AcknowledgementReceivedBeforeTheWaitEndsItAtOnce) {
  settings_->safe_mode.set(true);
  settings_->auto_adapt.set(true);
  // A 5 s timeout would show clearly as a stall or a TIMEOUT line if the early acknowledgement
  // were lost.
  timing_.ack_timeout = 5s;
  timing_.announce = 300ms;
  start();
  connect();
  send("DONE FRAME 0");  // arrives during the announcement, before frame 0 is sent
  ASSERT_TRUE(receive());
  EXPECT_EQ(receive_frame().word, "FRAMEKEY");
  Frame next = receive_frame();
  EXPECT_EQ(next.word, "FRAMEEXISTS") << "no time-out, so no key frame";
  // Frames 2 to 19 are read so that the acknowledgement for frame 20 arrives while that wait is
  // pending.
  for (int n = 2; n <= 19; ++n) receive_frame();
  send("DONE FRAME 20");
  send("DONE FRAME");  // no number: skipped
  receive_frame();
  // The frame read just above is frame 20; 21 following it shows the wait ended on the
  // acknowledgement, with no added key frame or lost number.
  EXPECT_EQ(receive_frame().number, 21);
  EXPECT_EQ(log_.text().find("TIMEOUT"), std::string::npos);
  EXPECT_EQ(settings_->colors.get(), 32);
}

TEST_F(ClientAskThreadTest, EditingPausesAndResetRestartsWithNewSettings) {
  start();
  connect();
  ASSERT_TRUE(receive());
  receive_frame();
  receive_frame();
  // While editing is set, the server sends nothing; the loop drains frames already in flight until
  // 500 ms pass in silence.
  settings_->editing = true;
  int last = -1;
  while (auto body = receive(500ms)) {
    // The frame number is the text after the first blank.
    last = std::stoi(body->substr(body->find(' ') + 1));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(receive(100ms)) << "frames while the dialog is open";
  settings_->editing = false;
  Frame resumed = receive_frame();
  // Numbering resumes without a gap: last + 1, or 2 when nothing came after frames 0 and 1.
  EXPECT_EQ(resumed.number, last < 0 ? 2 : last + 1);

  settings_->color_mode.set("L");
  // After a reset the server announces again and numbering restarts at 0; in L mode one byte per
  // pixel gives 64*48 = 3072 bytes.
  settings_->reset = true;
  std::optional<std::string> body;
  do {
    body = receive();
  } while (body && body->rfind("SETTINGS", 0) != 0);
  EXPECT_EQ(body, "SETTINGS WIDTH=64 HEIGHT=48 COLOR_MODE=L SAFE_MODE=False SYSTEM=linux");
  Frame zero = receive_frame();
  EXPECT_EQ(zero.word, "FRAMEKEY");
  EXPECT_EQ(zero.number, 0);
  EXPECT_EQ(zero.payload.size(), static_cast<std::size_t>(kWidth * kHeight));
  EXPECT_EQ(receive_frame().payload, "0");
  EXPECT_FALSE(settings_->reset.load());
}

TEST_F(ClientAskThreadTest, StopEndsTheThreadBeforeAndDuringAccept) {
  // Stop must end the thread within 2 s both while it waits for the helper and while it blocks in
  // accept.
  for (bool helper_joined : {false, true}) {
    tunnel_.connected_flag = helper_joined;
    start();
    std::this_thread::sleep_for(100ms);
    auto before = std::chrono::steady_clock::now();
    thread_->stop();
    thread_->join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << helper_joined;
    thread_->stop();  // a second stop is harmless
    EXPECT_FALSE(thread_->is_running());
    thread_.reset();
  }
  // The supervisor stopping ends the wait; the accept then waits for stop.
  tunnel_.connected_flag = false;
  start();
  // With the supervisor stopped the wait for the helper ends, and the accept then blocks until
  // stop().
  tunnel_.running_flag = false;
  std::this_thread::sleep_for(100ms);
  thread_->stop();
  thread_->join();
}

TEST_F(ClientAskThreadTest, StrangerAheadOfTheTunnelIsClosedWithAWarning) {
  start();
  tunnel_.connected_flag = true;
  // The stranger connects before the tunnel's address is published, so the server accepts it first
  // and must close it.
  protocol::LoopbackSocket stranger = connect_to_server();
  std::this_thread::sleep_for(100ms);
  viewer_ = connect_to_server();
  tunnel_.publish(viewer_.local_address());
  pollfd p{stranger.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(protocol::get_data_from_socket(stranger).outcome, protocol::Received::Outcome::closed);
  EXPECT_EQ(receive(), "SETTINGS WIDTH=64 HEIGHT=48 COLOR_MODE=RGB SAFE_MODE=False SYSTEM=linux");
  // The stranger's own port appears in the warning, which tells it apart from the viewer.
  protocol::Endpoint s = stranger.local_address().value();
  EXPECT_NE(log_.text().find(fmt::format("warning|Refused a connection from 127.0.0.1:{}", s.port)), std::string::npos);
}

// A failed capture is retried and uses no frame number; a bad format or depth is reported once and
// frames still go out.
TEST_F(ClientAskThreadTest, CaptureAndPreparationFailuresDoNotStallOrUseNumbers) {
  // A region larger than the screen cannot be captured.
  start(kWidth * 2, kHeight);
  connect();
  ASSERT_TRUE(receive());
  // Counts the lines logged so far, since each failed capture logs one.
  auto failures = [&] {
    std::string t = log_.text();
    std::size_t found = 0;
    for (auto at = t.find("error|Screenshot failed\n"); at != std::string::npos;
         at = t.find("error|Screenshot failed\n", at + 1)) {
      ++found;
    }
    return found;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (failures() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(failures(), 3u) << "each failed capture is retried";
  // A zero timeout checks only for a frame already waiting.
  EXPECT_FALSE(receive(0ms)) << "no frame without a capture";
  thread_->stop();
  thread_->join();
  thread_.reset();
  std::string text = log_.text();
  EXPECT_EQ(text.find("SEND DATA STRING"), std::string::npos);
  // A new session's tunnel has not connected yet: forget the last one's address, or the
  // new server could compare the next connection with it and refuse it.
  tunnel_.publish(std::nullopt);

  // An unknown format and an unusable depth: reported once each, frames still go out.
  settings_->format.set("GIF");
  // A depth of 0 is outside 1 to 256, so frames keep full depth, as the payload check below shows.
  settings_->colors.set(0);
  start();
  connect();
  ASSERT_TRUE(receive());
  Frame key = receive_frame();
  EXPECT_EQ(key.number, 0);
  EXPECT_TRUE(key.payload == std::string(pattern_.begin(), pattern_.end())) << "full depth, no round trip";
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(receive_frame().number, n);
  text = log_.text();
  auto count = [&](const std::string& needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("error|Frame preparation failed"), 1u);
  EXPECT_EQ(count("error|Colour depth 0 is not between 1 and 256"), 1u);
}

TEST_F(ClientAskThreadTest, InputIsReplayedInOrderAndReleasedWhenTheHelperLeaves) {
  // The recorder refuses the move to 9 9, so one failing event must not stop the events after it.
  recorder_->fail_on = "move 9 9";
  start();
  connect();
  ASSERT_TRUE(receive());
  send("MOUSE_EVT_MOTION " + testing::int_list({10, 20}));
  send("MOUSE_EVT_MOUSE_EVENTS " + testing::int_pair(9, 9));  // the backend fails here
  send("MOUSE_EVT_RIGHT_DOWN " + testing::int_pair(30, 40));
  send("CHAR " + testing::char_list({"ctrl"}, "c", 99));
  send("LONELY");
  send("CHAR " + testing::char_list({}, "z", 122));
  // Replacing the socket closes the viewer's connection, which the server must treat as the helper
  // leaving and release the held right button.
  viewer_ = protocol::LoopbackSocket();  // the helper goes away
  auto deadline = std::chrono::steady_clock::now() + 10s;
  const std::vector<std::string> expected{"move 10 20",      "move 30 40",       "press right",
                                          "key_press ctrl",  "key_press 'c'",    "key_release 'c'",
                                          "key_release ctrl", "type 'z'",        "release right"};
  while (std::chrono::steady_clock::now() < deadline && recorder_->calls() != expected) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(thread_->is_running()) << "the release came from the helper leaving, not from stop";
  thread_->stop();
  thread_->join();
  EXPECT_EQ(recorder_->calls(), expected);
  std::string text = log_.text();
  EXPECT_NE(text.find("error|Mouse event MOUSE_EVT_MOUSE_EVENTS failed: refused: move 9 9\n"), std::string::npos);
  // A message with no blank has no fields and is dropped with an error, and replay goes on with
  // the next one.
  EXPECT_NE(text.find("error|Peer message without fields dropped: LONELY\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kv::sharing
