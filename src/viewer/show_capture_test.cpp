// The viewer window under a private X server, fed by a test peer over a real loopback
// stream. wx is set up once for the whole program (see main below).
#include "viewer/show_capture.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/weakref.h>

#include <future>
#include <mutex>

#include "protocol/palette.h"
#include "support/temp_dir.h"
#include "support/wx_test.h"
#include "support/xvfb.h"
#include "viewer/display.h"
#include "protocol/bzip2.h"
#include "protocol/peer_messages.h"
#include "viewer/test_peer.h"

namespace kv::viewer {
namespace {

using namespace std::chrono_literals;
using testing::AskPeer;
using testing::settings_body;
using kvtest::pump;
using kvtest::pump_for;
using kvtest::pump_until;

// Records what the viewer tells the outgoing session, next to the real window.
class RecordingSession : public GiveSession {
 public:
  // The lock pairs with the first test, which takes m before it reads address, so the write and
  // the read never overlap.
  void viewer_address(const std::string& ip, int port) override {
    std::lock_guard l(m);
    address = ip + ":" + std::to_string(port);
  }
  // stops only counts calls, and is atomic so that pump_until can poll it. The close test expects
  // exactly one call, and the failed-connection test expects none.
  void stop() override { ++stops; }
  std::mutex m;
  std::string address;
  std::atomic<int> stops{0};
};


// The next message from the viewer, with the GUI running meanwhile.
std::optional<std::string> next_message(AskPeer& peer, std::chrono::milliseconds limit = 15s) {
  // receive blocks, so it runs on its own thread while pump_until keeps the wx loop turning and
  // the viewer's queued GUI calls can run. The extra five seconds lets the receive's own limit end
  // first, and r.get() waits for it in any case, returning nullopt on a timeout.
  auto r = std::async(std::launch::async, [&] { return peer.receive(limit); });
  pump_until([&] { return r.wait_for(0s) == std::future_status::ready; }, limit + 5s);
  return r.get();
}

// Builds type, frame number and bzip2-compressed payload, joined by single spaces. For example,
// frame(FRAMEKEY, 0, p) gives the FRAMEKEY text, then " 0 ", then the compressed bytes of p.
std::string frame(std::string_view type, int n, std::string_view payload) {
  return std::string(type) + " " + std::to_string(n) + " " + protocol::bzip2_compress(payload);
}

// Left half red, right half blue, in RGB.
std::string split_pattern(int w, int h) {
  // Every RGB triple starts as zero, and one byte per pixel is set to 0xff: byte 0 (red) where x <
  // w/2, otherwise byte 2 (blue). With w = 320, columns 0 to 159 are red and 160 to 319 are blue.
  std::string p(static_cast<std::size_t>(w * h * 3), '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[static_cast<std::size_t>((y * w + x) * 3 + (x < w / 2 ? 0 : 2))] = '\xff';
  return p;
}

std::string shown_pixels(ShowCapture* v) {
  // wxImage data is packed RGB, width*height*3 bytes, so the result compares byte for byte with
  // the payload that was sent.
  wxImage img = v->bmp->GetBitmap().ConvertToImage();
  return std::string(reinterpret_cast<const char*>(img.GetData()), static_cast<std::size_t>(img.GetWidth() * img.GetHeight() * 3));
}

struct Viewer {
  // The peer accepts on a helper thread and sends SETTINGS, which the constructor reads before it
  // returns. accepted.get() then rethrows any accept error. close_pause is cut to 0.05 s so that
  // each teardown is short.
  explicit Viewer(const std::string& settings, ViewerOptions o = {}) {
    auto accepted = peer.accept_and_send(settings);
    o.close_pause = 0.05;
    window = new ShowCapture(session, "127.0.0.1", peer.port(), nullptr, o);
    accepted.get();
    window->Show();
    pump();
  }
  // exit() is called only while the window still exists. Events are then pumped, for up to 5 s,
  // until the weak reference reports the window gone, so no window outlives its test.
  ~Viewer() {
    if (window) window->exit();
    pump_until([&] { return !window; }, 5s);
  }
  AskPeer peer;
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
  // wxWeakRef becomes null when the window is destroyed. The tests use this to tell that closing
  // has finished.
  wxWeakRef<ShowCapture> window;
};

TEST(ShowCapture, BuildsTheWindowShowsFramesAndAcknowledgesInSafeMode) {
  // The peer compares the recorded address with its client_port, which is the viewer's local port
  // on this connection.
  Viewer v(settings_body(320, 200, "RGB", "True"));
  ShowCapture* w = v.window;
  EXPECT_EQ(w->GetTitle().utf8_string(), "Kestrelview: Loading...");
  EXPECT_EQ(w->GetBackgroundColour(), *wxBLACK);
  EXPECT_EQ(w->scrollWin->GetBackgroundColour(), *wxBLACK);
  int rx = 0, ry = 0;
  w->scrollWin->GetScrollPixelsPerUnit(&rx, &ry);
  EXPECT_EQ(rx, 20);
  EXPECT_EQ(ry, 20);
  EXPECT_EQ(w->bmp->GetSize(), wxSize(320, 200));
  EXPECT_FALSE(w->IsMaximized());
  {
    std::lock_guard l(v.session->m);
    EXPECT_EQ(v.session->address, "127.0.0.1:" + std::to_string(v.peer.client_port()));
  }

  const std::string pattern = split_pattern(320, 200);
  v.peer.send(frame(protocol::FRAMEKEY, 0, pattern));
  // With SAFE_MODE=True this key frame is acknowledged with its number.
  EXPECT_EQ(next_message(v.peer), "DONE FRAME 0");
  EXPECT_EQ(w->bmp->GetSize(), wxSize(320, 200)) << "a frame that fits is shown at full size";
  EXPECT_TRUE(shown_pixels(w) == pattern);
  // The title changes through a queued call, so it is polled instead of read at once.
  ASSERT_TRUE(pump_until([&] { return w->GetTitle().utf8_string().rfind("Kestrelview: Get frame n\u00b0 ", 0) == 0; }));

  // frame 1 shown without acknowledgement, a damaged frame 2 asks for a key frame and
  // leaves the picture, frame 10 is acknowledged: the peer sees exactly these two.
  std::string diff(pattern.size(), '\0');
  // Diffs add byte by byte. Byte 0 holds 0xff, and adding 1 wraps it to 0, which is why the
  // expected picture has a zero first byte.
  diff[0] = '\x01';
  v.peer.send(frame(protocol::FRAMEDIFF, 1, diff));
  v.peer.send("FRAMEDIFF 2 damaged");
  EXPECT_EQ(next_message(v.peer), "NEED KEYIMAGE");
  v.peer.send(frame(protocol::FRAMEDIFF, 10, std::string(pattern.size(), '\0')));
  EXPECT_EQ(next_message(v.peer), "DONE FRAME 10");
  std::string expected = pattern;
  expected[0] = '\0';  // 255 + 1 wraps
  EXPECT_TRUE(shown_pixels(w) == expected);
  // The value is the number of the last frame, 10, and not a count of the frames received.
  EXPECT_EQ(w->frame_count_value, 10);

  // grey and palette frames after new SETTINGS
  v.peer.send(settings_body(4, 2, "L", "True"));
  // At 4x2 in grey, 8 bytes of 0x4d come back as 24 bytes: each grey byte becomes three equal RGB
  // bytes.
  v.peer.send(frame(protocol::FRAMEKEY, 0, std::string(8, '\x4d')));
  EXPECT_EQ(next_message(v.peer), "DONE FRAME 0");
  EXPECT_EQ(shown_pixels(w), std::string(24, '\x4d'));
  v.peer.send(settings_body(2, 1, "P", "True"));
  // A 2x1 palette frame holding indices 5 and 215 is shown as those two fixed-palette entries, one
  // after the other.
  v.peer.send(frame(protocol::FRAMEKEY, 0, std::string("\x05\xd7", 2)));
  EXPECT_EQ(next_message(v.peer), "DONE FRAME 0");
  const auto& pal = protocol::fixed_palette();
  std::string colours;
  for (int i : {5, 215}) colours.append(pal[static_cast<std::size_t>(i)].begin(), pal[static_cast<std::size_t>(i)].end());
  EXPECT_EQ(shown_pixels(w), colours);

  // closing the window ends the stream client and posts the session's stop
  w->Close();
  // Closing must clear the weak reference and call stop exactly once. Afterwards, the peer's
  // receive gets no message within 2 s.
  EXPECT_TRUE(pump_until([&] { return !v.window && v.session->stops == 1; }));
  EXPECT_EQ(v.peer.receive(2s), std::nullopt) << "the viewer's end is closed";
}

TEST(ShowCapture, ScalesALargeScreenAndForwardsMappedInput) {
  // 1920x1080 is larger than the 1280x800 display, so the bitmap takes fit_size of the scroll
  // area. The area is read after 200 ms of pumping, once the frame has its size.
  Viewer v(settings_body(1920, 1080, "RGB", "False"));
  ShowCapture* w = v.window;
  pump_for(200ms);  // let the frame take its size
  const wxSize area = w->scrollWin->GetSize();
  v.peer.send(frame(protocol::FRAMEKEY, 0, split_pattern(1920, 1080)));
  ASSERT_TRUE(pump_until([&] { return w->bmp->GetSize() != wxSize(1920, 1080); }));
  const wxSize shown = w->bmp->GetSize();
  const Size expected = fit_size({1920, 1080}, {area.x, area.y});
  EXPECT_EQ(shown, wxSize(expected.width, expected.height)) << "scrollWin was " << area.x << "x" << area.y;
  EXPECT_LT(shown.x, 1920);
  std::string px = shown_pixels(w);
  auto at = [&](int x, int y) { return px.substr(static_cast<std::size_t>((y * shown.x + x) * 3), 3); };
  // A pixel 10 from the left at mid height is red, and one 10 from the right is blue, so the split
  // survives the scaling.
  EXPECT_EQ(at(10, shown.y / 2), std::string("\xff\0\0", 3));
  EXPECT_EQ(at(shown.x - 10, shown.y / 2), std::string("\0\0\xff", 3));

  auto mouse = [&](wxEventType type, int x, int y, bool left_down = false) {
    wxMouseEvent e(type);
    e.m_x = x;
    e.m_y = y;
    e.m_leftDown = left_down;
    // The event goes straight to bmp's handler. A true GetSkipped means the viewer let the toolkit
    // handle it as well.
    e.SetEventObject(w->bmp);
    w->bmp->GetEventHandler()->ProcessEvent(e);
    return e.GetSkipped();
  };
  // Maps a shown coordinate back to screen pixels, truncating. For example, if shown.x were 960, x
  // = 100 gives 100 * 2.0 = 200.
  auto rx = [&](int x) { return std::to_string(static_cast<int>(x * (1920.0 / shown.x))); };
  auto ry = [&](int y) { return std::to_string(static_cast<int>(y * (1080.0 / shown.y))); };
  // a plain move off the grid is thinned out, so the press is the next message
  int off_x = 1;
  while (std::stoi(rx(off_x)) % 25 == 0) ++off_x;
  // Coordinates are chosen whose mapped values are not multiples of 25. A plain move there is
  // thinned out, so the press is the next message the peer sees.
  int off_y = 1;
  while (std::stoi(ry(off_y)) % 25 == 0) ++off_y;
  EXPECT_TRUE(mouse(wxEVT_MOTION, off_x, off_y));
  EXPECT_TRUE(mouse(wxEVT_LEFT_DOWN, 100, 51));
  EXPECT_EQ(next_message(v.peer), "MOUSE_EVT_MOUSE_EVENTS (I" + rx(100) + "\nI" + ry(51) + "\ntp0\n.");
  EXPECT_TRUE(mouse(wxEVT_MOTION, off_x, off_y, true));  // a drag is never thinned
  EXPECT_EQ(next_message(v.peer), "MOUSE_EVT_MOTION (lp0\nI" + rx(off_x) + "\naI" + ry(off_y) + "\na.");
  // A right double click maps to no action, so nothing is sent and the next message is the
  // wheel's.
  EXPECT_TRUE(mouse(wxEVT_RIGHT_DCLICK, 10, 10));  // no action: nothing sent
  wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
  // The rotation, -120 here, appears unchanged in the MOUSEWHEEL message.
  wheel.m_wheelRotation = -120;
  w->bmp->GetEventHandler()->ProcessEvent(wheel);
  EXPECT_EQ(next_message(v.peer), "MOUSE_EVT_MOUSEWHEEL (lp0\nI-120\na.");

  // The CHAR message carries the modifier name, the character and its code, 65 for 'A', as
  // event_to_dict reads them.
  wxKeyEvent key(wxEVT_CHAR);
  key.m_keyCode = 'A';
  key.m_rawCode = 'A';
  key.m_shiftDown = true;
  key.SetEventObject(w->scrollWin);
  w->scrollWin->GetEventHandler()->ProcessEvent(key);
  EXPECT_TRUE(key.GetSkipped());
  EXPECT_EQ(next_message(v.peer), "CHAR (lp0\nVshift\np1\naVA\np2\naI65\na.");

}


// Two failures are tried: a peer that accepts but sends nothing, so the 0.2 s settings timeout
// runs out, and a free port with no listener. Each must throw, leave the count of top-level
// windows unchanged and never call stop.
TEST(ShowCapture, AFailedConnectionLeavesNoWindow) {
  auto session = std::make_shared<RecordingSession>();
  const auto before = wxTopLevelWindows.GetCount();
  ViewerOptions o;
  o.settings_timeout = 0.2;
  {
    AskPeer silent;
    auto accepted = silent.accept_and_send(std::nullopt);
    EXPECT_THROW(new ShowCapture(session, "127.0.0.1", silent.port(), nullptr, o), std::runtime_error);
    // The helper thread is joined before silent goes out of scope at the closing brace.
    accepted.get();
  }
  EXPECT_THROW(new ShowCapture(session, "127.0.0.1", kvtest::free_tcp_port(), nullptr, o), std::runtime_error);
  pump();
  EXPECT_EQ(wxTopLevelWindows.GetCount(), before);
  EXPECT_EQ(session->stops, 0);
}

// No message follows the 100x50 grey frame within 0.3 s, so the viewer disables bmp. While it is
// disabled, input is still skipped to the toolkit but not sent. Any new message enables it again.
TEST(ShowCapture, LagGuardStopsForwardingUntilTheNextMessage) {
  ViewerOptions o;
  o.lag_timeout = 0.3;
  Viewer v(settings_body(100, 50, "L", "False"), o);
  ShowCapture* w = v.window;
  v.peer.send(frame(protocol::FRAMEKEY, 0, std::string(5000, '\x10')));
  // Waits until frame 0 has been taken in and the bitmap is valid.
  ASSERT_TRUE(pump_until([&] { return w->frame_count_value == 0 && w->bmp->GetBitmap().IsOk(); }));
  auto press = [&](wxEventType type) {
    wxMouseEvent e(type);
    e.m_x = 50;
    e.m_y = 20;
    w->bmp->GetEventHandler()->ProcessEvent(e);
    return e.GetSkipped();
  };
  wxKeyEvent key(wxEVT_CHAR);
  key.m_keyCode = key.m_rawCode = 'x';
  ASSERT_TRUE(pump_until([&] { return !w->bmp->IsEnabled(); }));
  EXPECT_TRUE(press(wxEVT_LEFT_DOWN)) << "events still reach the toolkit";
  w->scrollWin->GetEventHandler()->ProcessEvent(key);
  EXPECT_TRUE(key.GetSkipped());
  // the next message enables forwarding again; the first input after that is what the
  // peer receives next, so nothing was sent while disabled
  v.peer.send("FRAMEEXISTS 1 " + protocol::bzip2_compress("0"));
  // FRAMEEXISTS is just a message that arrives. Once bmp is enabled again, the peer's next message
  // is the LEFT_UP, which shows the earlier press and 'x' were dropped.
  ASSERT_TRUE(pump_until([&] { return w->bmp->IsEnabled(); }));
  EXPECT_TRUE(press(wxEVT_LEFT_UP));
  EXPECT_EQ(next_message(v.peer), "MOUSE_EVT_LEFT_UP (I50\nI20\ntp0\n.");
}

}  // namespace
}  // namespace kv::viewer

// gtest strips its own flags first. A 1280x800 virtual X server then lives for the whole run, and
// the tests run under wx on its display.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kvtest::Xvfb xvfb(1280, 800);
  return kvtest::run_wx_tests(argc, argv, xvfb.display());
}
