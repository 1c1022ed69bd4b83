// Feeds arbitrary peer messages to the frame rebuild: every input is cut at NUL bytes
// into a sequence of messages, the first few bytes of each choosing a frame type, so
// that key, difference and repeat frames and SETTINGS mix in any order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/bzip2.h"
#include "viewer/frame_rebuild.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::viewer;
  FrameRebuild rebuild({4, 3, "RGB", true, "linux"});
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    auto cut = input.find('\0');
    std::string_view part = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
    if (part.empty()) continue;
    // Half the frames get a well-formed bzip2 payload so that the rebuild itself runs.
    const char selector = part[0];
    part.remove_prefix(1);
    std::string message;
    switch (selector & 7) {
      case 0: message = "FRAMEKEY " + std::to_string(selector & 0x7f) + " " + kv::protocol::bzip2_compress(part); break;
      case 1: message = "FRAMEDIFF " + std::to_string(selector & 0x7f) + " " + kv::protocol::bzip2_compress(part); break;
      case 2: message = "FRAMEEXISTS " + std::to_string(selector & 0x7f) + " " + kv::protocol::bzip2_compress(part); break;
      default: message = std::string(part); break;
    }
    // Whatever arrives, a frame handed to the display has exactly the announced size.
    if (rebuild.handle(message) == FrameRebuild::Outcome::show && rebuild.full_image()->size() != rebuild.frame_bytes())
      __builtin_trap();
  }
  return 0;
}
