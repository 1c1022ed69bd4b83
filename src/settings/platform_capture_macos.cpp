/*
 * Reports the fullscreen capture backend unconditionally; no other start-up step runs.
 */
#include "settings/platform_capture.h"

namespace kv {

std::optional<std::string> platform_capture_backend() { return "fullscreen"; }

}  // namespace kv
