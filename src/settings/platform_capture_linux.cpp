#include <cstdlib>
#include <string_view>

#include "settings/platform_capture.h"

namespace kv {

// Screen sharing needs X11: under a Wayland session the screen cannot be captured.
std::optional<std::string> platform_capture_backend() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && std::string_view(session) == "wayland") return std::nullopt;
  return "region";
}

}  // namespace kv
