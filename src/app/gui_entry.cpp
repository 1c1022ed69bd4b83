#include "app/gui_entry.h"

#include "settings/settings.h"

namespace kv::app {

// The main window is not part of the program yet: start-up ends after reading the
// settings. The window's issue replaces this body with the application object,
// ConnectionWindow(nullptr, "Kestrelview", settings), the event loop and wxApp::Exit.
int run_gui(int, char**, std::shared_ptr<Settings>) { return 0; }

}  // namespace kv::app
