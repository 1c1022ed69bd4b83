/*
 * Runs the viewer window. The constructor lets ClientThread connect and read the stream
 * parameters, builds a scrolled window holding one bitmap, binds the input handlers and starts the
 * thread. The thread hands results back through the post_ methods, which run on the GUI thread via
 * CallAfter. refresh_frame feeds each message to FrameRebuild and answers with NEED KEYIMAGE or
 * DONE FRAME.
 */
#include "viewer/show_capture.h"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/display.h>
#include <wx/image.h>

#include <cstring>
#include <vector>
#include <thread>

#include "common/logger.h"
#include "common/translate.h"
#include "viewer/display.h"
#include "protocol/peer_messages.h"

namespace kv::viewer {

namespace {
ClientOptions client_options(const ViewerOptions& o, const std::shared_ptr<GiveSession>& tunnel) {
  ClientOptions c;
  c.settings_timeout = o.settings_timeout;
  c.lag_timeout = o.lag_timeout;
  // The callback holds its own shared_ptr, so the tunnel lives as long as the callback does;
  // without a tunnel no address is published.
  if (tunnel) c.publish_address = [tunnel](const std::string& ip, int port) { tunnel->viewer_address(ip, port); };
  return c;
}

// Every type the all-mouse-events binder covers.
const std::vector<wxEventTypeTag<wxMouseEvent>>& mouse_event_types() {
  static const std::vector<wxEventTypeTag<wxMouseEvent>> types = {
      wxEVT_LEFT_DOWN,    wxEVT_LEFT_UP,      wxEVT_LEFT_DCLICK,  wxEVT_MIDDLE_DOWN, wxEVT_MIDDLE_UP,
      wxEVT_MIDDLE_DCLICK, wxEVT_RIGHT_DOWN,  wxEVT_RIGHT_UP,     wxEVT_RIGHT_DCLICK, wxEVT_MOTION,
      wxEVT_MOUSEWHEEL,   wxEVT_ENTER_WINDOW, wxEVT_LEAVE_WINDOW, wxEVT_AUX1_DOWN,   wxEVT_AUX1_UP,
      wxEVT_AUX1_DCLICK,  wxEVT_AUX2_DOWN,    wxEVT_AUX2_UP,      wxEVT_AUX2_DCLICK, wxEVT_MAGNIFY};
  return types;
}
}  // namespace

KeySnapshot event_to_dict(const wxKeyEvent& event) {
  // Copies the accessors into a plain snapshot so that char_body needs no wx.
  KeySnapshot k;
  k.AltDown = event.AltDown();
  k.CmdDown = event.CmdDown();
  k.ControlDown = event.ControlDown();
  k.GetKeyCode = event.GetKeyCode();
  k.GetModifiers = event.GetModifiers();
  k.GetPosition = {event.GetPosition().x, event.GetPosition().y};
  k.GetRawKeyCode = event.GetRawKeyCode();
  k.GetRawKeyFlags = event.GetRawKeyFlags();
  k.GetUnicodeKey = static_cast<std::uint32_t>(event.GetUnicodeKey());
  k.GetX = event.GetX();
  k.GetY = event.GetY();
  k.HasModifiers = event.HasModifiers();
  k.MetaDown = event.MetaDown();
  k.ShiftDown = event.ShiftDown();
  return k;
}

ShowCapture::ShowCapture(std::shared_ptr<GiveSession> tunnel_, const std::string& ip, int port_, Settings* settings_,
                         ViewerOptions options)
    : tunnel(std::move(tunnel_)), port(port_), settings(settings_), options_(options) {
  // The stream is connected and SETTINGS read before any window exists, so that a
  // failure leaves nothing to clean up on screen.
  thread = std::make_unique<ClientThread>(static_cast<ViewerLink&>(*this), ip, port, client_options(options_, tunnel));
  Create(nullptr, wxID_ANY, "Capture", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE);
  scrollWin = new wxScrolledWindow(this, wxID_ANY);

  // The stream parameters read with SETTINGS; refresh_frame replaces them when new settings
  // arrive.
  running = true;
  width = thread->width;
  height = thread->height;
  color_mode = thread->color_mode;
  safe_mode = thread->safe_mode;
  system = thread->system;
  rebuild_ = std::make_unique<FrameRebuild>(StreamParams{width, height, color_mode, safe_mode, system});

  SetBackgroundColour(*wxBLACK);
  scrollWin->SetBackgroundColour(*wxBLACK);
  scrollWin->SetScrollRate(20, 20);
  SetTitle(wxString::FromUTF8(kv::_("Kestrelview: Loading...")));

  bmp = new wxStaticBitmap(scrollWin, wxID_ANY, wxBitmap());
  // Until the first frame the bitmap has the remote size, so the mouse mapping is one to one.
  bmp->SetSize(width, height);
  scrollWin->Fit();

  // wxWidgets does not pass mouse events up to parent windows, so each handler is bound on the
  // frame, the scrolled window and the bitmap.
  for (const auto& type : mouse_event_types()) {
    Bind(type, &ShowCapture::mouse_action, this);
    scrollWin->Bind(type, &ShowCapture::mouse_action, this);
    bmp->Bind(type, &ShowCapture::mouse_action, this);
  }
  scrollWin->Bind(wxEVT_CHAR, &ShowCapture::char_action, this);
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { exit(); });

  wxRect area = wxDisplay(0u).GetClientArea();
  if (should_maximise({width, height}, {area.width, area.height})) {
    // Without a window manager a maximise request is not honoured; the size set first
    // gives the same picture there.
    SetSize(area);
    Maximize();
  } else {
    Fit();
  }
  // Started last, because its posted calls touch bmp and the bound handlers.
  thread->start();
}

ShowCapture::~ShowCapture() {
  // Makes already queued title, bitmap and frame calls return without touching the window.
  running = false;
  if (thread) {
    thread->stop();
    thread->join();
  }
}

void ShowCapture::post_title(std::string title) {
  // Runs later on the GUI thread; running is checked there because the window may be closing by
  // then.
  CallAfter([this, t = std::move(title)] {
    if (running) SetTitle(wxString::FromUTF8(t));
  });
}

void ShowCapture::post_refresh_frame(std::string message) {
  CallAfter([this, m = std::move(message)] { refresh_frame(m); });
}

void ShowCapture::post_bitmap_enabled(bool enabled) {
  CallAfter([this, enabled] {
    if (running) bmp->Enable(enabled);
  });
}

void ShowCapture::refresh_frame(const std::string& response) {
  if (!running || response.empty()) return;
  auto outcome = rebuild_->handle(response);
  frame_count_value = rebuild_->frame_count();
  // settings replaces the parameters that mouse mapping and display() read, and need_keyimage asks
  // for a full image. show sends DONE FRAME with the frame count, but only when the picture was
  // drawn and rebuild_ asks for acknowledgement.
  switch (outcome) {
    case FrameRebuild::Outcome::settings: {
      const auto& p = rebuild_->params();
      width = p.width;
      height = p.height;
      color_mode = p.color_mode;
      safe_mode = p.safe_mode;
      system = p.system;
      return;
    }
    case FrameRebuild::Outcome::need_keyimage:
      thread->send(protocol::NEED_KEYIMAGE);
      return;
    case FrameRebuild::Outcome::show:
      if (display() && rebuild_->acknowledge())
        thread->send(protocol::done_frame_body(static_cast<std::uint64_t>(rebuild_->frame_count())));
      return;
    case FrameRebuild::Outcome::ignored:
    case FrameRebuild::Outcome::dropped:
      return;
  }
}

bool ShowCapture::display() {
  const auto& image = rebuild_->full_image();
  if (!image) return false;
  const Size frame{width, height};
  const wxSize target = scrollWin->GetSize();
  Image scaled;
  // RGB frames are scaled as they are. Other colour modes are first converted to RGB pixels, and
  // an empty conversion leaves nothing to show.
  if (color_mode == "RGB") {
    scaled = resize(*image, "RGB", frame, {target.x, target.y});
  } else {
    Pixels rgb = image_to_bpm(*image, width, height, color_mode);
    if (!rgb.empty()) scaled = resize(rgb, "RGB", frame, {target.x, target.y});
  }
  if (scaled.pixels.empty()) return false;

  wxImage picture(scaled.size.width, scaled.size.height, false);
  // Requires resize to give exactly width × height × 3 bytes, the size of wxImage's RGB buffer.
  std::memcpy(picture.GetData(), scaled.pixels.data(), scaled.pixels.size());
  bmp->SetBitmap(wxBitmap(picture, 24));
  // The mouse mapping divides by bmp's size, so it must be the picture's size.
  bmp->SetSize(scaled.size.width, scaled.size.height);
  scrollWin->Fit();
  Fit();
  Refresh();
  return true;
}

void ShowCapture::exit() {
  if (closing_) return;
  closing_ = true;
  // The thread is stopped and joined before the window goes, so nothing new gets posted. The
  // close_pause sleep blocks the GUI thread meanwhile.
  thread->running = false;
  thread->stop();
  thread->join();
  std::this_thread::sleep_for(std::chrono::duration<double>(options_.close_pause));
  // Set after the join so that calls the thread already queued do nothing.
  running = false;
  Destroy();
  if (tunnel) {
    // Deferred so the tunnel stops after this handler returns; the captured shared_ptr keeps it
    // alive until then.
    wxTheApp->CallAfter([t = tunnel] { t->stop(); });
  }
}

void ShowCapture::mouse_action(wxMouseEvent& event) {
  // With a 960×540 picture of a 1920×1080 screen, (100, 51) maps to (200, 102). A zero-size bitmap
  // gives no position.
  if (running && bmp->IsEnabled()) {
    const wxSize shown = bmp->GetSize();
    if (auto pos = map_mouse_position(event.GetX(), event.GetY(), width, height, shown.x, shown.y))
      thread->send_mouse_action(event, *pos);
  }
  event.Skip();
}

void ShowCapture::char_action(wxKeyEvent& event) {
  const std::uint32_t raw = event.GetRawKeyCode();
  // Codes that are not Unicode code points are neither logged nor sent.
  if (valid_code_point(raw)) {
    KV_LOG_DEBUG("CHAR: {}", key_character_utf8(raw));
    if (running && bmp->IsEnabled()) thread->send_char_action(event_to_dict(event));
  }
  event.Skip();
}

}  // namespace kv::viewer
