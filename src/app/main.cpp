// kestrelview: parse the command line, set up the log, read the settings, run the GUI.
// Logging comes before the settings so that their messages reach standard output.
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/gui_entry.h"
#include "app/options.h"
#include "common/logger.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv, argv + argc);
  auto parsed = kv::app::parse_command_line(words);
  if (auto* end = std::get_if<kv::app::ParseExit>(&parsed)) {
    std::fputs(end->out.c_str(), stdout);
    std::fputs(end->err.c_str(), stderr);
    return end->status;
  }
  const auto& options = std::get<kv::app::Options>(parsed);

  kv::logging_setup(options.debug);
  auto settings = std::make_shared<kv::Settings>(options.config);
  settings->init();
  return kv::app::run_gui(argc, argv, std::move(settings));
}
