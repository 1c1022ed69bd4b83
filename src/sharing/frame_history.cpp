/*
 * Decides, for each captured frame, whether it goes out whole as a key frame, as a repeat naming
 * an earlier identical frame, or as a byte-wise difference against the previous frame. choose()
 * hashes the pixels, scans the numbered history for an equal frame, then stores the new frame
 * under count_ and makes it previous_. advance() must run between two choose() calls so that each
 * frame gets its own number. restart() resets the number, the previous frame and the history
 * together.
 */
#include "sharing/frame_history.h"

#include <cstring>
#include <functional>

#include "sharing/frame_preparation.h"

namespace kv::sharing {

namespace {
// A cheap hash of the raw bytes. Equal digests only preselect candidates, because choose() still
// compares the full bytes, so a hash collision cannot produce a wrong repeat.
std::size_t digest_of(const FrameHistory::Pixels& pixels) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()));
}
}  // namespace

void FrameHistory::restart() {
  count_ = 0;
  previous_.reset();
  history_.clear();
}

ChosenFrame FrameHistory::choose(Pixels frame, bool force_key) {
  auto pixels = std::make_shared<const Pixels>(std::move(frame));
  const std::size_t digest = digest_of(*pixels);
  ChosenFrame chosen{FrameKind::key, count_, {}};
  // A difference needs a predecessor of the same length; a capture of another size
  // (a resized screen) therefore goes out whole.
  const bool no_base = !previous_ || previous_->size() != pixels->size();
  if (count_ % 100 == 0 || force_key || !USE_DIFF || no_base) {
    chosen.payload.assign(pixels->begin(), pixels->end());
  } else {
    const Stored* same = nullptr;
    for (const auto& [number, stored] : history_) {  // ascending: the lowest number wins
      if (stored.digest == digest && *stored.pixels == *pixels) {
        same = &stored;
        chosen.payload = std::to_string(number);
        break;
      }
    }
    if (same != nullptr) {
      chosen.kind = FrameKind::repeat;
    } else {
      chosen.kind = FrameKind::difference;
      chosen.payload.resize(pixels->size());
      protocol::frame_difference(*pixels, *previous_,
                                 std::span(reinterpret_cast<std::uint8_t*>(chosen.payload.data()), chosen.payload.size()));
    }
  }
  // The same shared buffer becomes both the stored entry and previous_, so one frame's pixels are
  // held once, however many places refer to them.
  history_[count_] = Stored{digest, pixels};
  if (count_ >= 100) {
    history_.clear();
  }
  previous_ = std::move(pixels);
  return chosen;
}

}  // namespace kv::sharing
