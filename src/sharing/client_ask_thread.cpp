/*
 * Serves the ask side's screen to the helper over the tunnel's loopback connection. The
 * constructor binds the listening socket and sets up capture; start() runs run() on a streamer
 * thread, which waits until the tunnel reports the helper, accepts only the tunnel's own
 * connection, then starts a listener thread and, after two announce pauses, sends the settings and
 * streams frames until stopped. The listener reads the helper's messages: key-image requests and
 * acknowledgements reach the streamer through send_keyimage_ and the mutex-guarded received_,
 * while mouse and keyboard events go to a remote input made on first use. stop() may come from any
 * thread; it clears running_, shuts the sockets to unblock both threads and wakes every pause().
 */
#include "sharing/client_ask_thread.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cmath>
#include <stdexcept>

#include "common/logger.h"
#include "common/translate.h"
#include "protocol/bzip2.h"
#include "protocol/framing.h"
#include "protocol/peer_messages.h"

namespace kv::sharing {

namespace {

using Clock = std::chrono::steady_clock;

// An unset colour depth is logged as "None".
std::string colors_text(const std::optional<int>& colors) { return colors ? std::to_string(*colors) : "None"; }

// Seconds rounded to two decimals and written in the shortest form (0.5, 1.27).
std::string seconds_text(Clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  // fmt prints the double in its shortest form: 1.2649 s becomes 126.49, rounds to 126, and is
  // written as 1.26.
  return fmt::format("{}", std::round(seconds * 100.0) / 100.0);
}

}  // namespace

// Wraps the program's kv::Settings in a SharedSettingsView that this object owns.
ClientAskThread::ClientAskThread(const AskTunnelState& ask_tunnel, std::string ip, int port, int screen_width,
                                 int screen_height, kv::Settings& settings, AskPlatform platform)
    : ClientAskThread(ask_tunnel, std::move(ip), port, screen_width, screen_height,
                      std::make_unique<SharedSettingsView>(settings), std::move(platform)) {}

// Uses the caller's settings without owning them, so they must outlive this object.
ClientAskThread::ClientAskThread(const AskTunnelState& ask_tunnel, std::string ip, int port, int screen_width,
                                 int screen_height, StreamerSettings& settings, AskPlatform platform)
    : ClientAskThread(ask_tunnel, std::move(ip), port, screen_width, screen_height,
                      std::unique_ptr<StreamerSettings>(), std::move(platform), &settings) {}

// settings_ refers to the caller's settings when a pointer is given, otherwise to own_settings_.
ClientAskThread::ClientAskThread(const AskTunnelState& ask_tunnel, std::string ip, int port, int screen_width,
                                 int screen_height, std::unique_ptr<StreamerSettings> own_settings,
                                 AskPlatform platform, StreamerSettings* settings)
    : ask_tunnel_(ask_tunnel),
      ip_(std::move(ip)),
      port_(port),
      screen_width_(screen_width),
      screen_height_(screen_height),
      own_settings_(std::move(own_settings)),
      settings_(settings != nullptr ? *settings : *own_settings_),
      platform_(std::move(platform)) {
  KV_LOG_INFO("{}, {}", ip_, port_);
  // Any other host is refused before a socket is opened.
  if (ip_ != protocol::LOOPBACK_HOST) {
    throw std::invalid_argument(fmt::format("The stream server listens on {} only, not {}", protocol::LOOPBACK_HOST, ip_));
  }
  std::error_code ec;
  // Backlog of 5 pending connections, since accept_tunnel may refuse some before the tunnel's
  // arrives.
  tcp_socket_ = protocol::LoopbackSocket::listen(port_, 5, ec);
  if (!tcp_socket_.valid()) {
    throw std::system_error(ec, fmt::format("Cannot listen on {}:{}", ip_, port_));
  }
  // Read back from the socket, so bound_port_ holds the port actually bound; it takes a default
  // Endpoint's port when the address cannot be read.
  bound_port_ = tcp_socket_.local_address().value_or(protocol::Endpoint{}).port;
  KV_LOG_INFO("Connection on {}", port_);
  // Capture is set up here, so a display that cannot be captured fails the constructor before any
  // thread exists.
  grabber_ = std::make_unique<Grab>(screen_width_, screen_height_, settings_.backend_capture(), platform_.display);
  // input_ may be empty; remote_input() then makes an X11 one on the first input event.
  input_ = platform_.input;
}

ClientAskThread::~ClientAskThread() {
  // stop() comes first so the streamer thread, however far it got, leaves its waits and blocking
  // socket calls before the join.
  stop();
  join();
}

// Call once: assigning over a still-joinable std::thread terminates the program.
void ClientAskThread::start() { streamer_ = std::thread([this] { run(); }); }

void ClientAskThread::join() {
  // Joining from the streamer thread itself would make std::thread report a deadlock, so that case
  // is skipped.
  if (streamer_.joinable() && streamer_.get_id() != std::this_thread::get_id()) {
    streamer_.join();
  }
}

void ClientAskThread::stop() {
  running_ = false;
  // Shutting the client descriptor ends a blocking read in listen_response; shutting the listener
  // ends a blocking accept.
  int fd = client_fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  tcp_socket_.shutdown();
  // Notifying under wake_mutex_ means a pause() that has checked running_ but not yet started
  // waiting cannot miss the wakeup.
  std::lock_guard lock(wake_mutex_);
  wake_.notify_all();
}

bool ClientAskThread::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(wake_mutex_);
  wake_.wait_for(lock, duration, [this] { return !running_; });
  // True only if the stop flag is still clear after the wait, so callers can chain steps on it.
  return running_;
}

std::optional<protocol::LoopbackSocket> ClientAskThread::accept_tunnel() {
  // Each pass accepts one connection and either returns it or refuses it and accepts again; a
  // failed accept, as after stop(), ends the search.
  while (running_) {
    std::error_code ec;
    protocol::LoopbackSocket connection = tcp_socket_.accept(ec);
    if (!connection.valid()) {
      return std::nullopt;
    }
    protocol::Endpoint peer = connection.peer_address().value_or(protocol::Endpoint{});
    // The tunnel publishes its socket's address once its connect has returned, which
    // may be a moment after the connection reached us.
    std::optional<protocol::Endpoint> tunnel = ask_tunnel_.tunnel_local_address();
    // Polls every 20 ms for at most address_wait; an address still unset by then means the
    // connection is refused.
    const auto deadline = Clock::now() + platform_.timing.address_wait;
    while (!tunnel && running_ && Clock::now() < deadline) {
      pause(std::chrono::milliseconds(20));
      tunnel = ask_tunnel_.tunnel_local_address();
    }
    // Host and port must both match, so another local process connecting to the port is turned
    // away.
    if (tunnel && *tunnel == peer) {
      KV_LOG_INFO("{} connected", fmt::format("{}:{}", peer.host, peer.port));
      return connection;
    }
    KV_LOG_WARNING("Refused a connection from {}:{}: it is not the tunnel's", peer.host, peer.port);
  }
  return std::nullopt;
}

void ClientAskThread::run() {
  // Polls at wait_poll until the tunnel reports the helper, the supervisor stops or stop() is
  // called; only the last ends the thread here, the other two go on to accept.
  while (ask_tunnel_.running() && !ask_tunnel_.connected() && running_) {
    pause(platform_.timing.wait_poll);
  }
  if (!running_) {
    stop();
    return;
  }
  std::optional<protocol::LoopbackSocket> connection = accept_tunnel();
  if (!connection) {
    stop();
    return;
  }
  client_ = std::move(*connection);
  // Published only now, so from here stop() on another thread can shut this connection.
  client_fd_ = client_.fd();
  if (!running_) {  // stop() ran between accept and publishing the descriptor
    client_.shutdown();
  }
  // From here the listener reads client_ while this thread writes to it.
  listener_ = std::thread([this] { listen_response(); });

  // Each step runs only if stop() did not cut short the announce pause before it.
  if (pause(platform_.timing.announce)) {
    send_settings();
    if (pause(platform_.timing.announce)) {
      stream_frames();
    }
  }

  // This stop() shuts the client socket, so the listener's blocked read returns and the join
  // completes.
  stop();
  listener_.join();
}

void ClientAskThread::send_settings() {
  // An unset safe_mode is announced as off, which is how the streamer treats it.
  std::string body = protocol::settings_body(protocol::PeerSettings{screen_width_, screen_height_,
                                                                    settings_.color_mode().value_or("None"),
                                                                    settings_.safe_mode().value_or(false),
                                                                    std::string(protocol::system_identifier())});
  KV_LOG_INFO("SEND CONFIG TO REMOTE GIVE:\n{}", body);
  protocol::send_data_to_socket(client_, body);
}

void ClientAskThread::stream_frames() {
  // The history is restarted here and after each reset and advanced after each sent frame.
  FrameHistory history;
  history.restart();
  bool colors_reported = false;
  std::string last_preparation_error;

  while (running_) {
    // While settings are being edited, nothing is captured or sent.
    if (settings_.editing()) {
      pause(platform_.timing.paused_poll);
      continue;
    }
    // A reset forces a key image, restarts the history, re-announces the settings and rebuilds
    // capture with the current backend; the reset flag is cleared only after the reset pause.
    if (settings_.reset()) {
      send_keyimage_ = true;
      history.restart();
      send_settings();
      try {
        grabber_ = std::make_unique<Grab>(screen_width_, screen_height_, settings_.backend_capture(), platform_.display);
      } catch (const std::exception& e) {
        KV_LOG_ERROR("Capture could not be set up again, keeping the previous one: {}", e.what());
      }
      pause(platform_.timing.reset_pause);
      settings_.clear_reset();
      colors_reported = false;
      last_preparation_error.clear();
      continue;
    }
    const auto started = Clock::now();

    Image capture;
    try {
      // A failed grab is retried after screenshot_retry without sending anything.
      capture = grabber_->grab();
    } catch (const std::exception& e) {
      KV_LOG_ERROR("{}", kv::_("Screenshot failed"));
      KV_LOG_DEBUG("Capture error: {}", e.what());
      pause(platform_.timing.screenshot_retry);
      continue;
    }

    FrameSettings frame_settings = settings_.frame_settings();
    // An out-of-range depth is reported once per reset, not once per frame.
    if (frame_settings.colors && !colors_in_range(*frame_settings.colors) && !colors_reported) {
      KV_LOG_ERROR("Colour depth {} is not between 1 and 256; frames are sent at full depth", *frame_settings.colors);
      colors_reported = true;
    }
    Image frame;
    try {
      frame = compress_image(capture, frame_settings);
    } catch (const std::exception& e) {
      // A combination the codec refuses must not stall the stream: the frame goes out
      // at the configured depth and mode, without the format round trip.
      if (last_preparation_error != e.what()) {
        KV_LOG_ERROR("Frame preparation failed, sending frames without the image format round trip: {}", e.what());
        last_preparation_error = e.what();
      }
      frame = prepare_without_round_trip(capture, frame_settings);
    }

    // exchange(false) takes and clears a pending key-image request in one step, so a request the
    // listener sets after this point applies to the next frame.
    ChosenFrame chosen = history.choose(std::move(frame.pixels), send_keyimage_.exchange(false));
    const int count = history.count();
    const std::string_view word = protocol::frame_type_word(chosen.kind);
    KV_LOG_INFO("SEND DATA STRING {} {} Colors: {}", std::string(word) + " ", count, colors_text(settings_.colors()));
    // The chosen payload is bzip2-compressed and framed with its kind and the frame count.
    protocol::send_data_to_socket(
        client_, protocol::frame_body(chosen.kind, static_cast<std::uint64_t>(count), protocol::bzip2_compress(chosen.payload)));

    // In safe mode each frame whose count is a multiple of 20 waits for the helper's
    // acknowledgement before the next capture.
    if (settings_.safe_mode().value_or(false) && count % 20 == 0) {
      wait_safe_response(count);
    }
    // The time covers capture, preparation, sending and any safe-mode wait.
    KV_LOG_DEBUG("Frame #{} received by client in: {} secs", count, seconds_text(Clock::now() - started));
    history.advance();
    pause(platform_.timing.frame_pause);
  }
}

void ClientAskThread::wait_safe_response(int count) {
  const auto started = Clock::now();
  KV_LOG_INFO("WAIT SAFE RESPONSE");
  // The helper acknowledges by sending back the frame count as text.
  const std::string expected = std::to_string(count);
  while (running_) {
    {
      std::lock_guard lock(received_mutex_);
      if (received_ == expected) break;
    }
    // On timeout with auto_adapt on, the colour depth is halved, so 32 becomes 16 and 8 becomes 4,
    // while 4 or less stays; a key image is requested for the next frame either way.
    if (Clock::now() - started > platform_.timing.ack_timeout) {
      KV_LOG_WARNING("TIMEOUT");
      std::optional<int> colors = settings_.colors();
      if (settings_.auto_adapt().value_or(false) && colors && *colors > 4) {
        settings_.set_colors(*colors / 2);
      }
      send_keyimage_ = true;
      break;
    }
    pause(platform_.timing.ack_poll);
  }
  {
    std::lock_guard lock(received_mutex_);
    // Cleared in every case, so an old acknowledgement cannot satisfy the next wait.
    received_.reset();
  }
  KV_LOG_INFO("SAFE RESPONSE RECEIVED");
}

void ClientAskThread::listen_response() {
  while (running_) {
    KV_LOG_INFO("remote ask");
    protocol::Received result = protocol::get_data_from_socket(client_);
    using Outcome = protocol::Received::Outcome;
    // A closed or failed connection ends the listener; a read error or an empty body is retried
    // after listener_backoff.
    if (result.outcome == Outcome::closed || result.outcome == Outcome::connection_failure) {
      break;
    }
    if (result.outcome == Outcome::error || result.body.empty()) {
      pause(platform_.timing.listener_backoff);
      continue;
    }
    handle_message(result.body);
  }
  // The helper is gone: nothing they pressed may stay down.
  if (remote_input_) {
    remote_input_->release_all();
  }
}

void ClientAskThread::handle_message(std::string_view body) {
  protocol::AskSideMessage message = protocol::parse_ask_side_body(body);
  switch (message.kind) {
    case protocol::AskSideKind::key_request:
      send_keyimage_ = true;
      break;
    case protocol::AskSideKind::acknowledgement: {
      // received_ is shared with wait_safe_response on the streamer thread, hence the lock.
      std::lock_guard lock(received_mutex_);
      received_ = std::string(message.value);
      break;
    }
    case protocol::AskSideKind::mouse:
      // A failing mouse event is logged and dropped so the listener keeps reading.
      if (RemoteInput* remote = remote_input()) {
        try {
          remote->mouse_action(message.type, message.value);
        } catch (const std::exception& e) {
          KV_LOG_ERROR("Mouse event {} failed: {}", message.type, e.what());
        }
      }
      break;
    case protocol::AskSideKind::character:
      if (RemoteInput* remote = remote_input()) {
        remote->char_action(message.value);
      }
      break;
    // Skipped and unknown messages are ignored.
    case protocol::AskSideKind::skipped:
    case protocol::AskSideKind::unknown:
      break;
  }
}

RemoteInput* ClientAskThread::remote_input() {
  // Tried once: after a failure input_unavailable_ stays set, so the error is logged once and
  // later input events are dropped.
  if (!remote_input_ && !input_unavailable_) {
    try {
      if (!input_) {
        input_ = make_x11_input(platform_.display);
      }
      remote_input_ = std::make_unique<RemoteInput>(*input_);
    } catch (const std::exception& e) {
      KV_LOG_ERROR("Remote input is not available, the helper's mouse and keyboard are ignored: {}", e.what());
      input_unavailable_ = true;
    }
  }
  return remote_input_.get();
}

}  // namespace kv::sharing
