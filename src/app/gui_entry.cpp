#include "app/gui_entry.h"

#include "settings/settings.h"
#include "window/connection_window.h"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

namespace kv::app {

namespace {

// The application object: everything is built by run_gui, so OnInit has nothing to do.
class KestrelviewApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

}  // namespace

int run_gui(int argc, char** argv, std::shared_ptr<Settings> settings) {
  wxApp::SetInstance(new KestrelviewApp);
  if (!wxEntryStart(argc, argv)) return 1;
  int status = 0;
  if (wxTheApp->CallOnInit()) {
    wxInitAllImageHandlers();
    // The window shows itself at the end of its construction; wx owns it from then on.
    // When construction ended early (the forced settings dialog was cancelled) it has
    // already asked to be destroyed, and the loop ends as soon as that has happened.
    new ConnectionWindow(nullptr, -1, "Kestrelview", std::move(settings));
    wxTheApp->OnRun();
    wxTheApp->OnExit();
  } else {
    status = 1;
  }
  // wxApp::Exit is not used: with the loop already ended it would end the process with
  // a failure status. Cleaning up and returning gives the normal exit instead.
  wxEntryCleanup();
  return status;
}

}  // namespace kv::app
