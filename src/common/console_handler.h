#pragma once
// CustomConsoleHandler: the log sink that mirrors every record, as the bare message, into
// the main window's log console. It may be called from any thread; it never touches the
// text control itself but posts the append to the GUI thread with CallAfter, and a post
// that reaches a destroyed control does nothing. Without an application object it writes
// the message to standard output instead. It never throws into the code that logs.
// The main window creates it on the GUI thread; it does not own the text control.
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>

class wxTextCtrl;

namespace kv {

class CustomConsoleHandler final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Must be constructed on the GUI thread (it takes a weak reference to textctrl there).
  explicit CustomConsoleHandler(wxTextCtrl* textctrl);
  ~CustomConsoleHandler() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  struct Target;
  std::shared_ptr<Target> target_;
};

}  // namespace kv
