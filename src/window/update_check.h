#pragma once
// The update check: fetch the number of the latest published version from the update
// location and compare it with this program's. The network part and the decision are
// free of widgets so that they run (and are tested) without a window; the main window
// wraps the notice and shows it. Called on the GUI thread; holds no state.
#include "window/version.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// %.12g, with ".0" appended when the result has neither a point nor an exponent.
std::string format_version(double version);

// The whole body read as one decimal number, white space around it allowed.
std::optional<double> parse_version(std::string_view body);

struct VersionFetch {
  std::optional<double> version;  // set on success
  std::string error;              // the failure's text otherwise
};

// GET of "{download}/version.txt", never through a proxy, bounded by timeout overall.
VersionFetch fetch_latest_version(const std::optional<std::string>& download,
                                  std::chrono::milliseconds timeout);

// Logs the outcome and returns the (unwrapped, translated) notice when the published
// version is newer than current.
std::optional<std::string> check_for_update(const std::optional<std::string>& download,
                                            double current = program_version,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace kv
