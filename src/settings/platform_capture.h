#pragma once
// The platform step of Settings::init: which capture backend this system offers, plus the
// start-up calls some platforms need (Windows: administrator check, elevated start, DPI
// awareness). Each platform has its own file; only the one for the build's system is
// compiled. Called from whichever thread runs init.
#include <optional>
#include <string>

namespace kv {

std::optional<std::string> platform_capture_backend();

}  // namespace kv
