/*
 * The viewer's stream client. In its constructor ClientThread connects over loopback and reads the
 * first screen settings under a time limit, throwing a translated runtime_error when that fails.
 * run() then loops on the connection: it posts a title for each message, passes non-empty bodies
 * to the viewer and asks for a key image after an error outcome. The loop ends on close or on a
 * connection failure. A CheckLag, owned by run(), polls every 100 ms and posts the bitmap disabled
 * after too long without a non-empty message. send() holds a lock so that writes from different
 * threads never mix.
 */
#include "viewer/client_thread.h"

#include <wx/event.h>

#include <stdexcept>

#include "common/logger.h"
#include "common/translate.h"
#include "protocol/framing.h"
#include "protocol/peer_messages.h"
#include "viewer/frame_rebuild.h"
#include "viewer/receive_texts.h"

namespace kv::viewer {

namespace {
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The template is translated before formatting. A template with only one placeholder leaves b
// unused.
[[noreturn]] void fail(std::string_view templ, const std::string& a, const std::string& b = {}) {
  throw std::runtime_error(fmt::format(fmt::runtime(kv::_(templ)), a, b));
}

constexpr std::string_view kCannotConnect = "Cannot connect to the session at {}: {}";
}  // namespace

std::map<wxEventType, std::string> make_event_dict() {
  // Binder names in ascending order, each mapped from the first type it covers; the
  // all-mouse-events binder sorts after EVT_LEFT_DOWN and so names the left press.
  return {
      {wxEVT_LEFT_DOWN, "MOUSE_EVT_MOUSE_EVENTS"},
      {wxEVT_LEFT_UP, "MOUSE_EVT_LEFT_UP"},
      {wxEVT_LEFT_DCLICK, "MOUSE_EVT_LEFT_DCLICK"},
      {wxEVT_MIDDLE_DOWN, "MOUSE_EVT_MIDDLE_DOWN"},
      {wxEVT_MIDDLE_UP, "MOUSE_EVT_MIDDLE_UP"},
      {wxEVT_MIDDLE_DCLICK, "MOUSE_EVT_MIDDLE_DCLICK"},
      {wxEVT_RIGHT_DOWN, "MOUSE_EVT_RIGHT_DOWN"},
      {wxEVT_RIGHT_UP, "MOUSE_EVT_RIGHT_UP"},
      {wxEVT_RIGHT_DCLICK, "MOUSE_EVT_RIGHT_DCLICK"},
      {wxEVT_MOTION, "MOUSE_EVT_MOTION"},
      {wxEVT_MOUSEWHEEL, "MOUSE_EVT_MOUSEWHEEL"},
      {wxEVT_ENTER_WINDOW, "MOUSE_EVT_ENTER_WINDOW"},
      {wxEVT_LEAVE_WINDOW, "MOUSE_EVT_LEAVE_WINDOW"},
      {wxEVT_AUX1_DOWN, "MOUSE_EVT_MOUSE_AUX1_DOWN"},
      {wxEVT_AUX1_UP, "MOUSE_EVT_MOUSE_AUX1_UP"},
      {wxEVT_AUX1_DCLICK, "MOUSE_EVT_MOUSE_AUX1_DCLICK"},
      {wxEVT_AUX2_DOWN, "MOUSE_EVT_MOUSE_AUX2_DOWN"},
      {wxEVT_AUX2_UP, "MOUSE_EVT_MOUSE_AUX2_UP"},
      {wxEVT_AUX2_DCLICK, "MOUSE_EVT_MOUSE_AUX2_DCLICK"},
      {wxEVT_MAGNIFY, "MOUSE_EVT_MAGNIFY"},
  };
}

// ---------------------------------------------------------------------------------

CheckLag::CheckLag(ViewerLink& window, double timeout)
    : window(window), timeout(timeout), loading_time_start(now_ns()) {}

// Joining here takes at most about one 100 ms poll, because run() checks running between sleeps.
CheckLag::~CheckLag() {
  running = false;
  join();
}

std::int64_t CheckLag::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void CheckLag::start() { thread_ = std::thread([this] { run(); }); }

// With timeout 60 and the last restart 61 s ago, silence is 61 > 60, so a disable is posted. It is
// posted again every 100 ms while the silence lasts.
void CheckLag::run() {
  while (running) {
    double silence = static_cast<double>(now_ns() - loading_time_start.load()) / 1e9;
    if (silence > timeout) window.post_bitmap_enabled(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Posts an enable for every restart, then resets the silence clock.
void CheckLag::restart() {
  window.post_bitmap_enabled(true);
  loading_time_start = now_ns();
}

// Leaves the bitmap enabled when the guard ends. The thread exits after at most one more poll.
void CheckLag::stop() {
  window.post_bitmap_enabled(true);
  running = false;
}

// Skips joining from its own thread, because a self-join throws std::system_error.
void CheckLag::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// ---------------------------------------------------------------------------------

ClientThread::ClientThread(ViewerLink& parent, const std::string& ip, int port, ClientOptions options)
    : parent(parent), options_(std::move(options)) {
  const std::string where = fmt::format("{}:{}", ip, port);
  std::error_code ec;
  // The port range is checked before any connect, so 0 or 65536 fails with "invalid port".
  if (port <= 0 || port > 65535) fail(kCannotConnect, where, "invalid port");
  tcp_socket = protocol::LoopbackSocket::connect(port, ec, ip);
  if (!tcp_socket.valid()) fail(kCannotConnect, where, ec.message());
  // The tunnel accepts only the connection from this address.
  if (auto local = tcp_socket.local_address(); local && options_.publish_address)
    options_.publish_address(local->host, local->port);
  running = true;

  // Only the wait for the first message has a limit; the stream itself has none.
  tcp_socket.set_receive_timeout(static_cast<int>(options_.settings_timeout * 1000));
  protocol::Received first = protocol::get_data_from_socket(tcp_socket);
  tcp_socket.set_receive_timeout(0);
  std::optional<StreamParams> params;
  // read_settings returns nullopt for a message that is not a usable settings message, such as one
  // with five fields.
  if (first.outcome == protocol::Received::Outcome::message) params = read_settings(first.body);
  if (!params) {
    running = false;
    tcp_socket.close();
    // fail() never returns, so no case falls through. The default case covers the closed and
    // connection_failure outcomes.
    switch (first.outcome) {
      case protocol::Received::Outcome::message:
        fail("The remote side did not start with its screen settings: {}", first.body.substr(0, 80));
      case protocol::Received::Outcome::error:
        fail("No screen settings arrived from the remote side within {} seconds ({})",
             title_number(options_.settings_timeout), first.error);
      default:
        fail("The remote side closed the connection before sending its screen settings{}",
             first.error.empty() ? "" : ": " + first.error);
    }
  }
  // Fields are taken by position, so "HEIGHT=768 WIDTH=1024" gives width 768.
  width = params->width;
  height = params->height;
  color_mode = params->color_mode;
  safe_mode = params->safe_mode;
  system = params->system;
  KV_LOG_INFO("Runnning in SAFE_MODE: {}", safe_mode ? "True" : "False");
  eventDict = make_event_dict();
}

ClientThread::~ClientThread() {
  stop();
  join();
}

void ClientThread::start() { thread_ = std::thread([this] { run(); }); }

void ClientThread::run() {
  const auto start = Clock::now();
  // A fresh lag guard lives only as long as this loop.
  CheckLag lag(parent, options_.lag_timeout);
  lag.start();
  while (running) {
    const double elapsed = seconds_since(start);
    const auto pass_start = Clock::now();
    // The average is built before the receive from the viewer's frame count and the total time so
    // far.
    const std::string average = average_text(parent.frame_count(), elapsed);
    protocol::Received r = protocol::get_data_from_socket(tcp_socket);
    // An error outcome (a bad header) asks for a key image and goes on reading. It posts no title
    // and does not restart the lag guard.
    if (r.outcome == protocol::Received::Outcome::error) {
      send(protocol::NEED_KEYIMAGE);
      continue;
    }
    if (r.outcome == protocol::Received::Outcome::closed) break;
    if (r.outcome == protocol::Received::Outcome::connection_failure) {
      KV_LOG_ERROR("{}", r.error);
      break;
    }
    try {
      // Even an empty message gets a title. A failure while building the title is logged and does
      // not stop the loop.
      parent.post_title(receive_title(parent.frame_count(), r.body.size(), seconds_since(pass_start), average));
    } catch (const std::exception& e) {
      KV_LOG_ERROR("{}", e.what());
    }
    // Only non-empty bodies reach the viewer and count as signs of life for the lag guard.
    if (!r.body.empty()) {
      parent.post_refresh_frame(std::move(r.body));
      lag.restart();
    }
  }
  // stop() posts an enable before the join, so the bitmap is left enabled after the loop ends.
  lag.stop();
  lag.join();
}

void ClientThread::stop() {
  running = false;
  // Shutting down wakes a receive in progress; the descriptor itself is closed only
  // when this object goes, after the thread has been joined.
  tcp_socket.shutdown();
}

void ClientThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ClientThread::send(std::string_view body) {
  std::lock_guard lock(send_lock);
  protocol::send_data_to_socket(tcp_socket, body);
}

// Event types missing from eventDict are dropped. mouse_body may also return nothing, and then
// nothing is sent.
void ClientThread::send_mouse_action(const wxMouseEvent& event, std::pair<int, int> mouse_position) {
  auto name = eventDict.find(event.GetEventType());
  if (name == eventDict.end()) return;
  MouseInput in;
  in.x = mouse_position.first;
  in.y = mouse_position.second;
  in.wheel_rotation = event.GetWheelRotation();
  in.moving = event.Moving();
  if (auto body = mouse_body(name->second, in)) send(*body);
}

void ClientThread::send_char_action(const KeySnapshot& event) {
  if (auto body = char_body(event)) send(*body);
}

}  // namespace kv::viewer
