#pragma once
// Rebuilding the remote screen from the peer messages that carry it: SETTINGS, key,
// difference and repeat frames, and the frame history a repeat frame refers to. Pure
// logic with no window or socket; the viewer window owns one and uses it on the GUI
// thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/peer_messages.h"

namespace kv::viewer {

using Pixels = std::vector<std::uint8_t>;
using SharedPixels = std::shared_ptr<const Pixels>;

// The remote screen as a SETTINGS message describes it.
using StreamParams = protocol::PeerSettings;

// Bytes per pixel of a colour mode, 0 for an unknown mode.
int bytes_per_pixel(std::string_view color_mode);

// A SETTINGS body read by position (see protocol::parse_settings) that the viewer can
// show: nullopt also for a colour mode other than "L", "P" or "RGB", which no frame
// could be painted in.
std::optional<StreamParams> read_settings(std::string_view body);

class FrameRebuild {
 public:
  enum class Outcome {
    ignored,        // empty or unusable message: nothing to do
    settings,       // new remote parameters; history emptied, picture kept
    show,           // full_image() holds a new frame to display
    dropped,        // frame cannot be rebuilt (missing repeat, short data): not shown
    need_keyimage,  // payload did not decompress (or exceeded the frame size)
  };

  explicit FrameRebuild(StreamParams params);

  Outcome handle(std::string_view message);

  const StreamParams& params() const { return params_; }
  std::int64_t frame_count() const { return frame_count_; }
  const SharedPixels& full_image() const { return full_image_; }
  bool in_history(std::int64_t number) const { return history_.count(number) != 0; }
  std::size_t history_size() const { return history_.size(); }
  // Whether the frame just shown must be acknowledged with "DONE FRAME n".
  bool acknowledge() const { return params_.safe_mode && frame_count_ % 10 == 0; }
  std::size_t frame_bytes() const;

 private:
  Outcome rebuild(protocol::FrameKind kind, std::string_view payload);

  StreamParams params_;
  std::int64_t frame_count_ = 0;
  SharedPixels full_image_;
  std::map<std::int64_t, SharedPixels> history_;
};

}  // namespace kv::viewer
