#pragma once
// The command line of kestrelview: --debug, --info, --config FILE (or --config=FILE),
// -h/--help; positional words are accepted and ignored. Used by main only.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv::app {

struct Options {
  bool debug = false;
  bool info = false;
  std::optional<std::string> config;
};

// What parsing asks main to do: go on with the options, or end at once with a status
// after printing text (help on standard output, usage and error on standard error).
struct ParseExit {
  int status;
  std::string out;
  std::string err;
};

std::variant<Options, ParseExit> parse_command_line(const std::vector<std::string>& argv);

}  // namespace kv::app
