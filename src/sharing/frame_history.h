#pragma once
// The streamer's choice of frame kind and the history it keeps in step with the viewer,
// free of sockets and threads so that it can be driven frame by frame:
//  - frame numbers count from 0 after every (re)start;
//  - a key frame when the number is a multiple of 100, when one was asked for, when
//    difference frames are off, or when there is no previous frame of the same size;
//  - otherwise a repeat naming the lowest-numbered stored frame with the same bytes;
//  - otherwise a difference (new - previous, byte by byte, mod 256);
//  - every frame is stored under its number, and from number 100 on the history is
//    emptied right after storing, so no repeat is sent again until the next restart.
// Owned and used by the streamer's thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/peer_messages.h"

namespace kv::sharing {

using protocol::FrameKind;

struct ChosenFrame {
  FrameKind kind;
  int number;
  std::string payload;  // before bzip2: pixel bytes, differences, or the repeated number
};

class FrameHistory {
 public:
  using Pixels = std::vector<std::uint8_t>;

  // Frame 0 next, no previous frame, empty history.
  void restart();

  // Chooses the kind of the frame numbered count(), stores it and makes it the previous
  // frame. force_key is a pending key-frame request. Takes the pixels over (the
  // streamer moves its frame in; a frame is large).
  ChosenFrame choose(Pixels frame, bool force_key);

  // Moves on to the next frame number (after the frame has been sent and acknowledged).
  void advance() { ++count_; }

  int count() const { return count_; }
  std::size_t stored() const { return history_.size(); }

 private:
  struct Stored {
    std::size_t digest;
    std::shared_ptr<const Pixels> pixels;
  };

  int count_ = 0;
  std::shared_ptr<const Pixels> previous_;
  std::map<int, Stored> history_;
};

}  // namespace kv::sharing
