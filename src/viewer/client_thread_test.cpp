/*
 * Tests ClientThread against AskPeer, a loopback peer that accepts one connection, sends given
 * messages and reads what the client writes. RecordingLink stands in for the viewer: it records
 * titles, frames and enable flags under one mutex and signals a condition variable, so tests can
 * wait on any predicate over them. The tests cover parsing of the first settings and its failures,
 * delivery order and titles, key-image requests after bad headers, the lag guard, stopping from
 * another thread, and concurrent writers.
 */
#include "viewer/client_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "support/temp_dir.h"
#include "protocol/bzip2.h"
#include "protocol/peer_messages.h"
#include "viewer/test_peer.h"

namespace kv::viewer {
namespace {

using namespace std::chrono_literals;
using testing::AskPeer;
using testing::settings_body;

// Records what the stream client posts; the window tests check the real window.
class RecordingLink : public ViewerLink {
 public:
  // Each post_* changes its vector under m and then notifies, so a wait_for predicate always sees
  // a consistent state.
  void post_title(std::string title) override { add([&] { titles.push_back(std::move(title)); }); }
  void post_refresh_frame(std::string message) override { add([&] { frames.push_back(std::move(message)); }); }
  void post_bitmap_enabled(bool on) override { add([&] { enabled.push_back(on); }); }
  // count stays 0 in these tests, so every title names frame 0.
  std::int64_t frame_count() const override { return count; }

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> titles, frames;
  std::vector<bool> enabled;
  std::atomic<std::int64_t> count{0};

 private:
  template <class F>
  void add(F f) {
    {
      std::lock_guard lock(m);
      f();
    }
    cv.notify_all();
  }
};

// Joins the client's thread, failing instead of hanging when its loop does not end.
void expect_loop_ends(ClientThread& client) {
  // join runs in std::async so that a hang turns into a failure. On timeout, stop() wakes the loop
  // so the future's destructor, which waits for the task, can finish.
  auto joined = std::async(std::launch::async, [&] { client.join(); });
  if (joined.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "receive loop did not end";
    client.stop();
  }
}

TEST(ClientThread, ReadsTheFirstSettingsByPositionAndPublishesItsAddressFirst) {
  AskPeer peer;
  RecordingLink link;
  // HEIGHT comes first and WIDTH second, to show that fields are taken by position and not by
  // name.
  auto accepted = peer.accept_and_send("SETTINGS HEIGHT=768 WIDTH=1024 COLOR_MODE=L SAFE_MODE=False SYSTEM=Linux x");
  int published = 0;
  ClientOptions o;
  o.publish_address = [&](const std::string& ip, int port) {
    EXPECT_EQ(ip, "127.0.0.1");
    published = port;
  };
  ClientThread client(link, "127.0.0.1", peer.port(), o);
  accepted.get();
  EXPECT_EQ(client.width, 768);
  EXPECT_EQ(client.height, 1024);
  EXPECT_EQ(client.color_mode, "L");
  EXPECT_FALSE(client.safe_mode);
  EXPECT_EQ(client.system, "Linux x");
  EXPECT_TRUE(client.running);
  // The published port must be the client port that the peer saw on its side.
  EXPECT_EQ(published, peer.client_port());
  // The left press takes the name of the all-mouse-events binder.
  EXPECT_EQ(client.eventDict.at(wxEVT_LEFT_DOWN), "MOUSE_EVT_MOUSE_EVENTS");
  EXPECT_EQ(client.eventDict.at(wxEVT_MOTION), "MOUSE_EVT_MOTION");
}

TEST(ClientThread, ConstructionFailsWithAClearError) {
  struct Case {
    const char* name;
    std::optional<std::string> first;  // nullopt: the peer says nothing
    bool close_after;
    const char* expected_text;
  };
  // Each case needs its first message rejected, with the expected text in the error.
  const Case cases[] = {
      {"frame first", std::string("FRAMEKEY 0 abc"), false, "did not start with its screen settings"},
      {"five fields", std::string("SETTINGS WIDTH=1 HEIGHT=1 COLOR_MODE=RGB SAFE_MODE=True"), false,
       "did not start with its screen settings"},
      {"closed", std::nullopt, true, "closed the connection"},
      {"silent", std::nullopt, false, "within 0.3 seconds"},
  };
  for (const auto& c : cases) {
    AskPeer peer;
    RecordingLink link;
    auto accepted = peer.accept_and_send(c.first);
    std::thread closer;
    if (c.close_after) {
      // The closer waits for the accept so that the close happens on an established connection.
      closer = std::thread([&] {
        accepted.wait();
        peer.close_connection();
      });
    }
    ClientOptions o;
    o.settings_timeout = 0.3;
    try {
      ClientThread client(link, "127.0.0.1", peer.port(), o);
      ADD_FAILURE() << c.name << ": construction succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected_text), std::string::npos) << c.name << ": " << e.what();
    }
    // The peer must finish its accept before it goes out of scope.
    accepted.wait();
    if (closer.joinable()) closer.join();
  }
  RecordingLink link;
  // Nothing listens on the free port, so the temporary's constructor must throw.
  EXPECT_THROW(ClientThread(link, "127.0.0.1", kvtest::free_tcp_port()), std::runtime_error) << "refused";
}

TEST(ClientThread, PostsMessagesInOrderWithTitlesAndEndsWhenThePeerCloses) {
  AskPeer peer;
  RecordingLink link;
  auto accepted = peer.accept_and_send(settings_body(4, 4));
  ClientThread client(link, "127.0.0.1", peer.port());
  accepted.get();
  client.start();
  peer.send(std::string(512, 'a'));
  // An empty message gets a title but is not passed on as a frame, so 3 titles go with 2 frames.
  peer.send("");  // titled, not handed over
  peer.send(std::string(1536, 'b'));
  ASSERT_TRUE(link.wait_for([&] { return link.frames.size() == 2 && link.titles.size() == 3; }));
  EXPECT_EQ(link.frames[0], std::string(512, 'a'));
  EXPECT_EQ(link.frames[1], std::string(1536, 'b'));
  EXPECT_EQ(link.titles[0].rfind("Kestrelview: Get frame n\u00b0 0 - 512.0 Bytes - ", 0), 0u) << link.titles[0];
  EXPECT_NE(link.titles[0].find("sec - (Average: --/sec)"), std::string::npos) << link.titles[0];
  EXPECT_NE(link.titles[1].find(" - 0.0 Bytes - "), std::string::npos) << link.titles[1];
  // 1536 bytes is 1536 / 1024 = 1.5 KB and is shown as "1.50 KB"; 512 bytes stays "512.0 Bytes".
  EXPECT_NE(link.titles[2].find(" - 1.50 KB - "), std::string::npos) << link.titles[2];

  peer.close_connection();
  expect_loop_ends(client);
  std::lock_guard lock(link.m);
  ASSERT_FALSE(link.enabled.empty());
  // Stopping the lag guard leaves the last posted flag true.
  EXPECT_TRUE(link.enabled.back()) << "stopping the lag guard leaves the bitmap enabled";
}

TEST(ClientThread, EachBadHeaderAsksForExactlyOneKeyFrame) {
  AskPeer peer;
  RecordingLink link;
  auto accepted = peer.accept_and_send(settings_body(4, 4));
  ClientThread client(link, "127.0.0.1", peer.port());
  accepted.get();
  client.start();
  // Three raw 16-byte headers: all spaces, "12x…" and "-5…". Each must produce exactly one "NEED
  // KEYIMAGE".
  peer.send_raw(std::string(16, ' '));
  peer.send_raw("12x" + std::string(13, ' '));
  peer.send_raw("-5" + std::string(14, ' '));
  peer.send("after");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer.receive(), std::optional<std::string>("NEED KEYIMAGE")) << i;
  ASSERT_TRUE(link.wait_for([&] { return link.frames.size() == 1; }));
  EXPECT_EQ(link.frames[0], "after") << "reading goes on right after each bad header";
  // After the three requests, no fourth may follow within 500 ms.
  EXPECT_EQ(peer.receive(500ms), std::nullopt) << "no further request";
  client.stop();
  expect_loop_ends(client);
}

TEST(ClientThread, LagGuardDisablesAfterSilenceAndTheNextMessageEnables) {
  AskPeer peer;
  RecordingLink link;
  auto accepted = peer.accept_and_send(settings_body(4, 4));
  ClientOptions o;
  // A 0.3 s timeout with 100 ms polling lets the guard post a disable soon after start.
  o.lag_timeout = 0.3;
  ClientThread client(link, "127.0.0.1", peer.port(), o);
  accepted.get();
  client.start();
  ASSERT_TRUE(link.wait_for([&] { return !link.enabled.empty() && !link.enabled.back(); }));
  peer.send("wake");
  ASSERT_TRUE(link.wait_for([&] { return link.frames.size() == 1; }));
  ASSERT_TRUE(link.wait_for([&] {
    // the enable posted by the message (disables may follow again after more silence)
    return std::find(link.enabled.begin(), link.enabled.end(), true) != link.enabled.end();
  }));
  client.stop();
  expect_loop_ends(client);
  std::lock_guard lock(link.m);
  EXPECT_TRUE(link.enabled.back());
}

TEST(ClientThread, StopFromAnotherThreadEndsABlockedReceive) {
  AskPeer peer;
  RecordingLink link;
  auto accepted = peer.accept_and_send(settings_body(4, 4));
  ClientThread client(link, "127.0.0.1", peer.port());
  accepted.get();
  client.start();
  // The stopping thread is joined before running is checked, so the check sees its write.
  std::thread([&] { client.stop(); }).join();
  EXPECT_FALSE(client.running);
  expect_loop_ends(client);
  client.stop();  // again: harmless
}

TEST(ClientThread, TwoWritersNeverInterleaveMessages) {
  AskPeer peer;
  RecordingLink link;
  auto accepted = peer.accept_and_send(settings_body(4, 4));
  ClientThread client(link, "127.0.0.1", peer.port());
  accepted.get();
  constexpr int kEach = 60;
  auto writer = [&](char tag) {
    // Each message is large, so any interleaved writes from the two threads would show up as a
    // broken message at the peer.
    for (int i = 0; i < kEach; ++i) client.send(std::string(1, tag) + std::to_string(i) + std::string(200000, tag));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  int next[2] = {0, 0};
  for (int i = 0; i < 2 * kEach; ++i) {
    auto m = peer.receive();
    ASSERT_TRUE(m) << i;
    int w = (*m)[0] == 'a' ? 0 : 1;
    // Rebuilds the next expected message of that writer; a mix-up or break fails the comparison.
    std::string expected = std::string(1, (*m)[0]) + std::to_string(next[w]++) + std::string(200000, (*m)[0]);
    ASSERT_EQ(*m, expected) << "message " << i << " is not whole";
  }
  a.join();
  b.join();
}

}  // namespace
}  // namespace kv::viewer
