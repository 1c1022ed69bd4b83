#include "app/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace kv::app {

namespace {

std::string usage_line(const std::string& prog) { return "usage: " + prog + " [options]\n"; }

// Help in the usual "usage, then the option list" shape, with our own usage line.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::string prog) : prog_(std::move(prog)) {}
  std::string make_usage(const CLI::App*, std::string) const override { return usage_line(prog_); }

 private:
  std::string prog_;
};

}  // namespace

std::variant<Options, ParseExit> parse_command_line(const std::vector<std::string>& argv) {
  const std::string prog = argv.empty() ? "kestrelview" : std::filesystem::path(argv.front()).filename().string();
  Options options;
  std::vector<std::string> ignored_words;

  CLI::App cli;
  cli.name(prog);
  cli.formatter(std::make_shared<HelpFormatter>(prog));
  cli.set_help_flag("-h,--help", "show this help message and exit");
  // A word given twice keeps its last value, as is usual on command lines.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  cli.add_flag("--debug", options.debug, "Enable debug mode")->multi_option_policy(last);
  cli.add_flag("--info", options.info, "Enable info mode")->multi_option_policy(last);
  cli.add_option("--config", options.config, "Config file")->type_name("CONFIG")->multi_option_policy(last);
  cli.add_option("words", ignored_words)->group("");

  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // CLI11 would take "--debug=0" as a value for the flag; these flags take none.
  for (const auto& word : args) {
    if (word == "--") break;
    for (const char* flag : {"--debug=", "--info="}) {
      if (word.starts_with(flag)) {
        std::string name(flag, std::char_traits<char>::length(flag) - 1);
        return ParseExit{2, "", usage_line(prog) + prog + ": error: " + name + " option does not take a value\n"};
      }
    }
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes the words last to first
  try {
    cli.parse(args);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, cli.help(), ""};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, "", usage_line(prog) + prog + ": error: " + e.what() + "\n"};
  }
  return options;
}

}  // namespace kv::app
