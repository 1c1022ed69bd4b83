/*
 * Exercises LoopbackSocket together with the framing helpers over real connections on 127.0.0.1.
 * Each test starts from connected_pair, which gives a listener, a client and the accepted server
 * end. The tests then check addresses, framed messages in both directions, failure on a closed
 * peer, wake-up of blocked calls by shutdown, receive timeouts and listening again on a port just
 * used.
 */
#include "protocol/loopback_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "protocol/framing.h"
#include "protocol/log_capture_test_util.h"

namespace {

using namespace kv::protocol;
using namespace std::chrono_literals;

struct Pair {
  LoopbackSocket listener, client, server;
};

// Port 0 lets the system choose a free port, which the client then reads back from the listener.
// EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void.
Pair connected_pair() {
  Pair p;
  std::error_code ec;
  p.listener = LoopbackSocket::listen(0, 5, ec);
  EXPECT_FALSE(ec) << ec.message();
  p.client = LoopbackSocket::connect(p.listener.local_address()->port, ec);
  EXPECT_FALSE(ec) << ec.message();
  p.server = p.listener.accept(ec);
  EXPECT_FALSE(ec) << ec.message();
  return p;
}

// Loops because one receive may return fewer bytes than asked for. Any status other than data
// stops the loop and cuts the string to what arrived, so a closed or failed socket makes the
// caller's comparison fail instead of hanging.
std::string read_exactly(const LoopbackSocket& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    auto r = s.receive(out.data() + have, n - have);
    if (r.status != ReceiveResult::Status::data) break;
    have += r.count;
  }
  out.resize(have);
  return out;
}

TEST(LoopbackSocketTest, AddressesOfBothEnds) {
  Pair p = connected_pair();
  auto listen_at = p.listener.local_address();
  ASSERT_TRUE(listen_at);
  EXPECT_EQ(listen_at->host, "127.0.0.1");
  EXPECT_GT(listen_at->port, 0);
  // The accepted end sees the client's own address as its peer, and the client sees the listener's
  // address as its peer.
  EXPECT_EQ(p.server.peer_address(), p.client.local_address());
  EXPECT_EQ(p.client.peer_address(), listen_at);
  // A default-constructed socket has no local address.
  EXPECT_FALSE(LoopbackSocket().local_address());
}

TEST(LoopbackSocketTest, MessagesTravelFramedInBothDirections) {
  Pair p = connected_pair();
  const std::string body = std::string("MOUSE_EVT_MOTION ") + "(lp0\nI10\naI20\na.";
  ASSERT_FALSE(send_data_to_socket(p.client, body));
  // The body is 17 + 16 = 33 bytes, so the 49 bytes read are a 16-byte length header followed by
  // those 33.
  EXPECT_EQ(read_exactly(p.server, 49), length_header(33) + body);

  // A body of a full-HD RGB frame's size, written while the other end reads.
  std::string big(6'220'800 + 12, '\0');
  // Multiplying the index by 7 gives bytes that vary along the buffer, wrapping mod 256, so
  // misordered or dropped chunks would show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The send runs on its own thread because a body this large exceeds the socket buffers, and the
  // write can only finish while this thread reads.
  auto writer = std::async(std::launch::async, [&] { return send_data_to_socket(p.server, big); });
  Received r = get_data_from_socket(p.client);
  EXPECT_FALSE(writer.get());
  ASSERT_EQ(r.outcome, Received::Outcome::message);
  EXPECT_TRUE(r.body == big);

  p.server.close();
  // Once the server end is closed, the next read on the client reports closed rather than an
  // error.
  EXPECT_EQ(get_data_from_socket(p.client).outcome, Received::Outcome::closed);
}

// Writing to a peer that has gone must fail with an error and a log line, not kill the
// process with SIGPIPE (which this test program leaves at its default action).
TEST(LoopbackSocketTest, SendToAClosedPeerFailsWithoutSignal) {
  kvtest::LogCapture log;
  Pair p = connected_pair();
  p.server.close();
  std::error_code ec;
  const std::string chunk(64 * 1024, 'x');
  // The first sends can still succeed because the kernel buffers them before the peer's reset
  // comes back. Up to 200 tries of 64 KiB, 5 ms apart, give the error time to surface.
  for (int i = 0; i < 200 && !ec; ++i) {
    ec = send_data_to_socket(p.client, chunk);
    if (!ec) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ec);
  EXPECT_TRUE(log.has("ERROR WHILE SENDING: " + ec.message())) << log.text();
  // A failed send leaves the socket open.
  EXPECT_TRUE(p.client.valid());
}

TEST(LoopbackSocketTest, ShutdownWakesBlockedAcceptAndReceive) {
  Pair p = connected_pair();
  auto accepting = std::async(std::launch::async, [&] {
    std::error_code ec;
    LoopbackSocket s = p.listener.accept(ec);
    return !s.valid() && ec;
  });
  auto receiving = std::async(std::launch::async, [&] { return get_data_from_socket(p.server).outcome; });
  // Gives both threads time to block in accept and receive before shutdown is called.
  std::this_thread::sleep_for(100ms);
  p.listener.shutdown();
  p.server.shutdown();
  // The 20 s bound turns a call that never wakes into a test failure instead of a hang.
  ASSERT_EQ(accepting.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(receiving.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(accepting.get());
  EXPECT_EQ(receiving.get(), Received::Outcome::connection_failure);
  p.server.shutdown();  // a second call is harmless
}

TEST(LoopbackSocketTest, ReceiveTimeoutWhileAwaitingAHeaderIsAnError) {
  Pair p = connected_pair();
  // A false error code means the timeout was set. With 50 ms and nothing sent, the wait for a
  // header ends in the error outcome.
  ASSERT_FALSE(p.server.set_receive_timeout(50));
  EXPECT_EQ(get_data_from_socket(p.server).outcome, Received::Outcome::error);
  ASSERT_FALSE(send_data_to_socket(p.client, "NEED KEYIMAGE"));
  // The connection stays usable after the timeout, and the next message arrives whole.
  EXPECT_EQ(get_data_from_socket(p.server).body, "NEED KEYIMAGE");
}

// An endpoint that closes first leaves its port in TIME_WAIT; the next session must
// still be able to listen there at once.
TEST(LoopbackSocketTest, PortCanBeListenedOnAgainRightAfterUse) {
  int port;
  {
    Pair p = connected_pair();
    port = p.listener.local_address()->port;
    ASSERT_FALSE(send_data_to_socket(p.server, "x"));
    // The server closes first, so its side is the one left in TIME_WAIT. The client's read takes
    // the "x" before the block destroys all three sockets.
    p.server.close();
    (void)get_data_from_socket(p.client);
  }
  std::error_code ec;
  LoopbackSocket again = LoopbackSocket::listen(port, 5, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(again.valid());

  // Nothing is expected to listen on port 1, so the connection is refused and the returned socket
  // is not valid.
  LoopbackSocket refused = LoopbackSocket::connect(1, ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(refused.valid());
}

}  // namespace
