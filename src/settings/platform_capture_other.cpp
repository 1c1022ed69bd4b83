#include "settings/platform_capture.h"

namespace kv {

// No screen capture is known for this system: sharing stays unavailable.
std::optional<std::string> platform_capture_backend() { return std::nullopt; }

}  // namespace kv
