#pragma once
// Shared<T>: a value published whole from one thread and read whole by others (settings
// texts, a session record, an error text). Readers get a copy, so a value is never seen
// half-written; no other locking is implied. Any thread may call get and set.
#include <mutex>
#include <utility>

namespace kv {

template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace kv
