#include "common/console_handler.h"

#include <wx/app.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <cstdio>
#include <string>

namespace kv {

// The weak reference is made, read and destroyed on the GUI thread only: other threads
// just pass the shared holder along inside the posted call.
struct CustomConsoleHandler::Target {
  explicit Target(wxTextCtrl* ctrl) : textctrl(ctrl) {}
  wxWeakRef<wxTextCtrl> textctrl;
};

CustomConsoleHandler::CustomConsoleHandler(wxTextCtrl* textctrl) : target_(std::make_shared<Target>(textctrl)) {}

CustomConsoleHandler::~CustomConsoleHandler() = default;

void CustomConsoleHandler::sink_it_(const spdlog::details::log_msg& msg) {
  std::string text(msg.payload.data(), msg.payload.size());
  text += '\n';
  try {
    if (wxAppConsole* app = wxTheApp) {
      app->CallAfter([target = target_, text] {
        if (wxTextCtrl* ctrl = target->textctrl.get()) ctrl->AppendText(wxString::FromUTF8(text));
      });
      return;
    }
  } catch (...) {
    // Posting failed: the message still reaches standard output below.
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void CustomConsoleHandler::flush_() {}

}  // namespace kv
