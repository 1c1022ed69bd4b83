#include "viewer/client_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/event.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/logger.h"
#include "common/translate.h"
#include "viewer/frame_rebuild.h"
#include "viewer/peer_wire.h"
#include "viewer/receive_texts.h"

namespace kv::viewer {

namespace {
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

timeval to_timeval(double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  return tv;
}

[[noreturn]] void fail(std::string_view templ, const std::string& a, const std::string& b = {}) {
  throw std::runtime_error(fmt::format(fmt::runtime(kv::_(templ)), a, b));
}

// Opens the loopback connection: bound first, so that the tunnel can be told which
// local address to expect before it sees the connection, then connected with a limit.
int open_connection(const std::string& ip, int port, const ClientOptions& options) {
  const std::string where = fmt::format("{}:{}", ip, port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("Cannot connect to the session at {}: {}", where, std::strerror(errno));
  auto give_up = [&](std::string_view templ, const std::string& why) {
    ::close(fd);
    fail(templ, where, why);
  };
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &remote.sin_addr) != 1)
    give_up("Cannot connect to the session at {}: {}", "invalid address");
  local.sin_addr = remote.sin_addr;
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    give_up("Cannot connect to the session at {}: {}", std::strerror(errno));
  if (options.publish_address) options.publish_address(ip, ntohs(local.sin_port));

  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (errno != EINPROGRESS) give_up("Cannot connect to the session at {}: {}", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(options.connect_timeout * 1000));
    } while (r < 0 && errno == EINTR);
    if (r == 0) give_up("Cannot connect to the session at {}: {}", "timed out");
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (r < 0 || err != 0) give_up("Cannot connect to the session at {}: {}", std::strerror(err ? err : errno));
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}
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

CheckLag::~CheckLag() {
  running = false;
  join();
}

std::int64_t CheckLag::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void CheckLag::start() { thread_ = std::thread([this] { run(); }); }

void CheckLag::run() {
  while (running) {
    double silence = static_cast<double>(now_ns() - loading_time_start.load()) / 1e9;
    if (silence > timeout) window.post_bitmap_enabled(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void CheckLag::restart() {
  window.post_bitmap_enabled(true);
  loading_time_start = now_ns();
}

void CheckLag::stop() {
  window.post_bitmap_enabled(true);
  running = false;
}

void CheckLag::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// ---------------------------------------------------------------------------------

ClientThread::ClientThread(ViewerLink& parent, const std::string& ip, int port, ClientOptions options)
    : parent(parent), options_(std::move(options)) {
  tcp_socket = open_connection(ip, port, options_);
  running = true;

  // Only the wait for the first message has a limit; the stream itself has none.
  timeval limit = to_timeval(options_.settings_timeout), none{};
  ::setsockopt(tcp_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  wire::ReceiveResult first = wire::get_data_from_socket(tcp_socket);
  ::setsockopt(tcp_socket, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  std::optional<StreamParams> params;
  if (first.outcome == wire::Received::message) params = parse_settings(first.body);
  if (!params) {
    ::close(tcp_socket);
    tcp_socket = -1;
    running = false;
    if (first.outcome == wire::Received::error && first.error == "timed out")
      fail("No screen settings arrived from the remote side within {} seconds", title_number(options_.settings_timeout));
    if (first.outcome == wire::Received::message)
      fail("The remote side did not start with its screen settings: {}", first.body.substr(0, 80));
    fail("The remote side closed the connection before sending its screen settings{}", first.error.empty() ? "" : ": " + first.error);
  }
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
  if (tcp_socket >= 0) ::close(tcp_socket);
}

void ClientThread::start() { thread_ = std::thread([this] { run(); }); }

void ClientThread::run() {
  const auto start = Clock::now();
  CheckLag lag(parent, options_.lag_timeout);
  lag.start();
  while (running) {
    const double elapsed = seconds_since(start);
    const auto pass_start = Clock::now();
    const std::string average = average_text(parent.frame_count(), elapsed);
    wire::ReceiveResult r = wire::get_data_from_socket(tcp_socket);
    if (r.outcome == wire::Received::error) {
      send(wire::NEED_KEYIMAGE);
      continue;
    }
    if (r.outcome == wire::Received::closed) break;
    if (r.outcome == wire::Received::failure) {
      KV_LOG_ERROR("{}", r.error);
      break;
    }
    try {
      parent.post_title(receive_title(parent.frame_count(), r.body.size(), seconds_since(pass_start), average));
    } catch (const std::exception& e) {
      KV_LOG_ERROR("{}", e.what());
    }
    if (!r.body.empty()) {
      parent.post_refresh_frame(std::move(r.body));
      lag.restart();
    }
  }
  lag.stop();
  lag.join();
}

void ClientThread::stop() {
  running = false;
  // Shutting down wakes a receive in progress; the descriptor itself is closed only
  // after the thread has been joined, so that no other file can take its number.
  if (tcp_socket >= 0) ::shutdown(tcp_socket, SHUT_RDWR);
}

void ClientThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ClientThread::send(std::string_view body) {
  std::lock_guard lock(send_lock);
  wire::send_data_to_socket(tcp_socket, body);
}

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
