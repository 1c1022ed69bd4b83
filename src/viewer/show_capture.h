#pragma once
// ShowCapture, the viewer window of the give side. It owns its stream client
// (ClientThread), the frame rebuild state and the two widgets that show the picture:
// scrollWin and, inside it, bmp. Everything here runs on the GUI thread; the stream
// client's threads reach the window only through calls queued on the window's own
// event handler, which run after construction and check `running`, and which are
// discarded with the window once it is destroyed (the receive thread is joined before).
#include <wx/frame.h>
#include <wx/scrolwin.h>
#include <wx/statbmp.h>

#include <atomic>
#include <memory>
#include <string>

#include "viewer/client_thread.h"
#include "viewer/frame_rebuild.h"
#include "viewer/give_session.h"

namespace kv {
class Settings;
}

namespace kv::viewer {

struct ViewerOptions {
  double settings_timeout = 20.0;
  double lag_timeout = 60.0;
  // The pause after the receive thread has ended, before the window goes.
  double close_pause = 1.0;
};

class ShowCapture : public wxFrame, private ViewerLink {
 public:
  // Connects and reads SETTINGS before returning; throws std::runtime_error (no window
  // is left behind) when the stream client cannot be built.
  ShowCapture(std::shared_ptr<GiveSession> tunnel, const std::string& ip, int port, Settings* settings,
              ViewerOptions options = {});
  ~ShowCapture() override;

  void refresh_frame(const std::string& response);
  void exit();
  void mouse_action(wxMouseEvent& event);
  void char_action(wxKeyEvent& event);

  std::shared_ptr<GiveSession> tunnel;
  int port;
  Settings* settings;
  std::unique_ptr<ClientThread> thread;
  std::atomic<bool> running{false};
  int width = 0;
  int height = 0;
  std::string color_mode;
  bool safe_mode = true;
  std::string system;
  std::atomic<std::int64_t> frame_count_value{0};
  wxScrolledWindow* scrollWin = nullptr;
  wxStaticBitmap* bmp = nullptr;

  const FrameRebuild& rebuild() const { return *rebuild_; }

 private:
  bool display();
  void post_title(std::string title) override;
  void post_refresh_frame(std::string message) override;
  void post_bitmap_enabled(bool enabled) override;
  std::int64_t frame_count() const override { return frame_count_value.load(); }

  ViewerOptions options_;
  std::unique_ptr<FrameRebuild> rebuild_;
  bool closing_ = false;
};

// The accessors of a character event, as the CHAR message reads them.
KeySnapshot event_to_dict(const wxKeyEvent& event);

}  // namespace kv::viewer
