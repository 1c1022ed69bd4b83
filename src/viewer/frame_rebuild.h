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

namespace kv::viewer {

using Pixels = std::vector<std::uint8_t>;
using SharedPixels = std::shared_ptr<const Pixels>;

// The remote screen as a SETTINGS message describes it.
struct StreamParams {
  int width = 0;
  int height = 0;
  std::string color_mode;  // "L", "P" or "RGB"
  bool safe_mode = true;
  std::string system;
};

// Bytes per pixel of a colour mode, 0 for an unknown mode.
int bytes_per_pixel(std::string_view color_mode);

// Reads a SETTINGS body by position: type word, then WIDTH, HEIGHT, COLOR_MODE,
// SAFE_MODE and SYSTEM (the rest of the body), whatever their key names; each value is
// the text after the field's first "=" up to its next "=". nullopt when the body is not
// a usable SETTINGS message (other type word, fewer than six fields, a field without
// "=", sizes that are not positive integers within the frame bound, unknown colour mode).
std::optional<StreamParams> parse_settings(std::string_view body);

// Largest frame the viewer accepts, in pixels (an 8K screen).
inline constexpr std::int64_t kMaxFramePixels = 7680LL * 4320LL;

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
  Outcome rebuild(std::string_view type, std::string_view payload);

  StreamParams params_;
  std::int64_t frame_count_ = 0;
  SharedPixels full_image_;
  std::map<std::int64_t, SharedPixels> history_;
};

}  // namespace kv::viewer
