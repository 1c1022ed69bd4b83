#pragma once
// Small holders for what one tunnel thread publishes to the threads that poll it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/loopback_socket.h"

namespace kv::tunnel {

// A record published whole: readers see either nothing or the complete value.
template <class T>
class Latest {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// The session issued by the relay: its ID and password.
struct Session {
  std::string id;
  std::string pwd;
};

// One loopback connection shared by the relay connection thread (which stores it and
// writes to it) and the bridge thread (which reads it), shut down by stop() from any
// thread. A connection stored after the shut-down is shut down at once, so a stop that
// races the store can never leave a live connection behind. The descriptor closes when
// the last user lets go of it.
class SocketSlot {
 public:
  // False when the slot was already shut down (the socket is then shut down too).
  bool store(protocol::LoopbackSocket socket) {
    std::lock_guard lock(mutex_);
    socket_ = std::make_shared<protocol::LoopbackSocket>(std::move(socket));
    if (shut_down_) socket_->shutdown();
    return !shut_down_;
  }
  std::shared_ptr<protocol::LoopbackSocket> get() const {
    std::lock_guard lock(mutex_);
    return socket_;
  }
  void shutdown() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    if (socket_) socket_->shutdown();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<protocol::LoopbackSocket> socket_;
  bool shut_down_ = false;
};

}  // namespace kv::tunnel
