#include "viewer/frame_rebuild.h"

#include <charconv>

#include "common/logger.h"
#include "viewer/peer_wire.h"

namespace kv::viewer {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Cuts text at runs of whitespace into at most max_fields fields; the last one keeps
// the rest of the text (its trailing bytes included).
std::vector<std::string_view> split_fields(std::string_view text, std::size_t max_fields) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    if (out.size() + 1 == max_fields) {
      out.push_back(text.substr(i));
      break;
    }
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::string_view> field_value(std::string_view field) {
  auto eq = field.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto rest = field.substr(eq + 1);
  return rest.substr(0, rest.find('='));
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}
}  // namespace

int bytes_per_pixel(std::string_view color_mode) {
  if (color_mode == "L" || color_mode == "P") return 1;
  if (color_mode == "RGB") return 3;
  return 0;
}

std::optional<StreamParams> parse_settings(std::string_view body) {
  auto f = split_fields(body, 6);
  if (f.size() < 6 || f[0] != wire::SETTINGS) return std::nullopt;
  std::optional<std::string_view> v[5];
  for (int i = 0; i < 5; ++i) {
    v[i] = field_value(f[static_cast<std::size_t>(i) + 1]);
    if (!v[i]) return std::nullopt;
  }
  auto w = parse_decimal(*v[0]), h = parse_decimal(*v[1]);
  if (!w || !h || *w < 1 || *h < 1 || *w * *h > kMaxFramePixels) return std::nullopt;
  if (bytes_per_pixel(*v[2]) == 0) return std::nullopt;
  StreamParams p;
  p.width = static_cast<int>(*w);
  p.height = static_cast<int>(*h);
  p.color_mode = std::string(*v[2]);
  p.safe_mode = *v[3] != "False";
  p.system = std::string(*v[4]);
  return p;
}

FrameRebuild::FrameRebuild(StreamParams params) : params_(std::move(params)) {}

std::size_t FrameRebuild::frame_bytes() const {
  return static_cast<std::size_t>(params_.width) * static_cast<std::size_t>(params_.height) *
         static_cast<std::size_t>(bytes_per_pixel(params_.color_mode));
}

FrameRebuild::Outcome FrameRebuild::handle(std::string_view message) {
  if (message.empty()) return Outcome::ignored;
  auto parts = split_fields(message, 3);
  if (parts.empty()) return Outcome::ignored;
  if (parts[0] == wire::SETTINGS) {
    auto p = parse_settings(message);
    if (!p) {
      KV_LOG_ERROR("Unusable SETTINGS message ignored: {}", message.substr(0, 200));
      return Outcome::ignored;
    }
    params_ = std::move(*p);
    KV_LOG_INFO("{}", message);
    history_.clear();
    return Outcome::settings;
  }
  if (parts.size() < 2) {
    KV_LOG_ERROR("Frame message without a number ignored: {}", parts[0]);
    return Outcome::ignored;
  }
  auto number = parse_decimal(parts[1]);
  if (!number) {
    KV_LOG_ERROR("Frame message with an invalid number ignored: {}", parts[1].substr(0, 40));
    return Outcome::ignored;
  }
  frame_count_ = *number;
  Outcome outcome = rebuild(parts[0], parts.size() > 2 ? parts[2] : std::string_view{});
  if (outcome != Outcome::need_keyimage && frame_count_ >= 100) history_.clear();
  return outcome;
}

FrameRebuild::Outcome FrameRebuild::rebuild(std::string_view type, std::string_view payload) {
  bool key = type == wire::FRAMEKEY, diff = type == wire::FRAMEDIFF, repeat = type == wire::FRAMEEXISTS;
  if (!key && !diff && !repeat) {
    KV_LOG_WARNING("Unknown message type ignored: {}", type.substr(0, 40));
    return Outcome::ignored;
  }
  // A repeat carries a frame number; other payloads may not decompress beyond one frame.
  auto data = wire::bz2_decompress(payload, repeat ? 32 : frame_bytes());
  if (!data) {
    KV_LOG_ERROR("Frame {} ({}) payload does not decompress to at most the frame size", frame_count_, type);
    return Outcome::need_keyimage;
  }
  if (repeat) {
    auto ref = parse_decimal(*data);
    auto it = ref ? history_.find(*ref) : history_.end();
    if (it == history_.end()) return Outcome::dropped;
    full_image_ = it->second;
    return Outcome::show;
  }
  if (data->size() < frame_bytes()) return Outcome::dropped;
  if (key) {
    full_image_ = std::make_shared<const Pixels>(data->begin(), data->end());
  } else {
    if (!full_image_ || full_image_->size() != data->size()) return Outcome::dropped;
    auto next = std::make_shared<Pixels>(data->size());
    const auto* prev = full_image_->data();
    const auto* delta = reinterpret_cast<const std::uint8_t*>(data->data());
    auto* out = next->data();
    for (std::size_t i = 0, n = next->size(); i < n; ++i) out[i] = static_cast<std::uint8_t>(prev[i] + delta[i]);
    full_image_ = std::move(next);
  }
  history_[frame_count_] = full_image_;
  return Outcome::show;
}

}  // namespace kv::viewer
