/*
 * Rebuilds the remote screen from peer messages. handle sorts a message into SETTINGS or a frame,
 * records the frame number and passes frames to rebuild. rebuild decompresses the payload under a
 * size bound, then copies a key frame, adds a difference to the current picture, or looks up a
 * repeated frame in the history. Key and difference pictures are stored in the history under their
 * frame number. SETTINGS empties the history, and from frame 100 on it is emptied after every
 * frame that decompressed.
 */
#include "viewer/frame_rebuild.h"

#include "common/logger.h"
#include "protocol/bzip2.h"

namespace kv::viewer {

int bytes_per_pixel(std::string_view color_mode) {
  if (color_mode == "L" || color_mode == "P") return 1;
  if (color_mode == "RGB") return 3;
  return 0;
}

std::optional<StreamParams> read_settings(std::string_view body) {
  auto p = protocol::parse_settings(body);
  // A parse failure passes through as nullopt; this only adds the mode check. The logged mode is
  // cut to 20 characters.
  if (p && bytes_per_pixel(p->color_mode) == 0) {
    KV_LOG_ERROR("SETTINGS with an unknown colour mode: {}", p->color_mode.substr(0, 20));
    return std::nullopt;
  }
  return p;
}

FrameRebuild::FrameRebuild(StreamParams params) : params_(std::move(params)) {}

std::size_t FrameRebuild::frame_bytes() const {
  return static_cast<std::size_t>(params_.width) * static_cast<std::size_t>(params_.height) *
         static_cast<std::size_t>(bytes_per_pixel(params_.color_mode));
}

FrameRebuild::Outcome FrameRebuild::handle(std::string_view message) {
  if (message.empty()) return Outcome::ignored;
  auto fields = protocol::split_give_body(message);
  if (fields.type == protocol::SETTINGS) {
    auto p = read_settings(message);
    if (!p) return Outcome::ignored;
    params_ = std::move(*p);
    KV_LOG_INFO("{}", message);
    // The picture and frame_count_ are kept; only the stored frames are discarded.
    history_.clear();
    return Outcome::settings;
  }
  auto frame = protocol::parse_frame_body(message);
  if (!frame) {
    KV_LOG_ERROR("Message that is no frame ignored: {}", message.substr(0, 40));
    return Outcome::ignored;
  }
  // The number is recorded before rebuilding, so frame_count() and acknowledge() follow even a
  // frame that then fails.
  frame_count_ = static_cast<std::int64_t>(frame->number);
  Outcome outcome = rebuild(frame->kind, frame->payload);
  // From frame 100 on, each picture is removed right after it was stored, so later repeats find
  // nothing and are dropped. A failed decompression leaves the history as it was.
  if (outcome != Outcome::need_keyimage && frame_count_ >= 100) history_.clear();
  return outcome;
}

FrameRebuild::Outcome FrameRebuild::rebuild(protocol::FrameKind kind, std::string_view payload) {
  using protocol::FrameKind;
  // A repeat carries a frame number; other payloads may not decompress beyond one frame.
  std::string why;
  auto data = protocol::bzip2_decompress(
      payload, kind == FrameKind::repeat ? protocol::REPEAT_PAYLOAD_BOUND : frame_bytes(), &why);
  if (!data) {
    KV_LOG_ERROR("Frame {} ({}) cannot be decompressed: {}", frame_count_, protocol::frame_type_word(kind), why);
    return Outcome::need_keyimage;
  }
  if (kind == FrameKind::repeat) {
    auto ref = protocol::parse_frame_number(*data);
    auto it = ref ? history_.find(static_cast<std::int64_t>(*ref)) : history_.end();
    if (it == history_.end()) return Outcome::dropped;
    // The stored shared picture becomes current without being copied or stored again under the
    // repeat's own number.
    full_image_ = it->second;
    return Outcome::show;
  }
  if (data->size() < frame_bytes()) return Outcome::dropped;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
  if (kind == FrameKind::key) {
    full_image_ = std::make_shared<const Pixels>(bytes, bytes + data->size());
  } else {
    // A difference needs a current picture of the same size. After a SETTINGS that changed the
    // size, the kept picture no longer matches and the difference is dropped.
    if (!full_image_ || full_image_->size() != data->size()) return Outcome::dropped;
    // A new buffer, not an in-place update, because the current picture may also be held by
    // history entries that must stay unchanged.
    auto next = std::make_shared<Pixels>(data->size());
    protocol::apply_frame_difference(*full_image_, {bytes, data->size()}, *next);
    full_image_ = std::move(next);
  }
  history_[frame_count_] = full_image_;
  return Outcome::show;
}

}  // namespace kv::viewer
