#pragma once
// The seam between start-up and the GUI: creates the application object and the main
// window over the settings, runs the event loop until the last window is gone and
// returns the exit status. Runs on the main thread, after logging and settings are set up.
#include <memory>

namespace kv {
class Settings;
}

namespace kv::app {

int run_gui(int argc, char** argv, std::shared_ptr<Settings> settings);

}  // namespace kv::app
