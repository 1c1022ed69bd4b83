/*
 * Drives FrameHistory frame by frame through send(), which calls choose() and then advance(), the
 * way the streamer does. It checks the kind and payload chosen for sequences of tiny four-byte
 * frames. The cases cover the 100-frame key cycle, the emptied history after frame 100, the
 * lowest-numbered repeat, mod-256 differences, and key frames caused by a request, a size change
 * and a restart.
 */
#include "sharing/frame_history.h"

#include <gtest/gtest.h>

namespace kv::sharing {
namespace {

using Pixels = FrameHistory::Pixels;

struct Step {
  FrameKind kind;
  std::string payload;
};

// Checks that the chosen number equals count() before advancing, so every test also verifies that
// frame numbers follow the calls in order.
Step send(FrameHistory& history, const Pixels& frame, bool force_key = false) {
  ChosenFrame chosen = history.choose(frame, force_key);
  EXPECT_EQ(chosen.number, history.count());
  history.advance();
  return {chosen.kind, chosen.payload};
}

const Pixels A{1, 2, 3, 250}, B{4, 5, 6, 3}, C{7, 7, 7, 7};

TEST(FrameHistoryTest, UnchangedScreenRepeatsFrameZeroThenKeyAtHundredThenZeroDiffs) {
  FrameHistory history;
  EXPECT_EQ(send(history, A).kind, FrameKind::key);
  for (int n = 1; n <= 99; ++n) {
    Step step = send(history, A);
    ASSERT_EQ(step.kind, FrameKind::repeat) << n;
    ASSERT_EQ(step.payload, "0");
  }
  Step hundred = send(history, A);
  EXPECT_EQ(hundred.kind, FrameKind::key);
  EXPECT_EQ(history.stored(), 0u) << "frame 100 is stored and forgotten at once";
  // From 100 on the history is empty between calls, so the unchanged screen cannot be a repeat. It
  // becomes an all-zero difference against the previous frame, except at 200, which is a multiple
  // of 100.
  for (int n = 101; n <= 230; ++n) {
    Step step = send(history, A);
    ASSERT_EQ(step.kind, n == 200 ? FrameKind::key : FrameKind::difference) << n;
    if (step.kind == FrameKind::difference) {
      ASSERT_EQ(step.payload, std::string(4, '\0'));
    }
  }
}

TEST(FrameHistoryTest, RepeatsNameTheLowestEqualFrameAndDiffsWrapAround) {
  FrameHistory history;
  send(history, A);
  Step b = send(history, B);
  EXPECT_EQ(b.kind, FrameKind::difference);
  EXPECT_EQ(b.payload, (std::string{3, 3, 3, 9}));  // 3 - 250 mod 256 is 9
  Step a = send(history, A);
  EXPECT_EQ(a.kind, FrameKind::repeat);
  EXPECT_EQ(a.payload, "0");
  // B was first stored as frame 1, so its repeat names 1.
  EXPECT_EQ(send(history, B).payload, "1");
  EXPECT_EQ(send(history, A).payload, "0");  // frame 2 and 4 also hold A; 0 is lowest
  EXPECT_EQ(send(history, C).kind, FrameKind::difference);
}

TEST(FrameHistoryTest, RequestsRestartsAndSizeChangesGiveKeyFrames) {
  FrameHistory history;
  send(history, A);
  Step forced = send(history, A, true);
  EXPECT_EQ(forced.kind, FrameKind::key);
  EXPECT_EQ(forced.payload, std::string(A.begin(), A.end()));
  EXPECT_EQ(send(history, Pixels{1, 2, 3}).kind, FrameKind::key) << "a frame of another size has no base";

  history.restart();
  EXPECT_EQ(history.count(), 0);
  EXPECT_EQ(history.stored(), 0u);
  EXPECT_EQ(send(history, A).kind, FrameKind::key);
  EXPECT_EQ(send(history, A).payload, "0");
}

}  // namespace
}  // namespace kv::sharing
