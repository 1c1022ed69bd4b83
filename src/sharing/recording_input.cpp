/*
 * Each SyntheticInput call becomes one text line through record(), which appends it to calls_
 * under mutex_; the same call is then passed on to the forwarding backend, if one was given. The
 * line is recorded before forwarding, so a backend failure still leaves it in calls(). fail_on is
 * checked first, so a refused call is neither recorded nor forwarded.
 */
#include "sharing/recording_input.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kv::sharing {

// fail_on is read without the lock, which is why it must be set before calls start. An empty
// fail_on refuses nothing, and the throw comes before push_back, so a refused line never appears
// in calls().
void RecordingInput::record(std::string line) {
  if (!fail_on.empty() && line == fail_on) {
    throw std::runtime_error("refused: " + line);
  }
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

// Returns a copy taken under the lock, so a test thread reading meanwhile never sees calls_
// mid-append.
std::vector<std::string> RecordingInput::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingInput::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RecordingInput::move_to(int x, int y) {
  record(fmt::format("move {} {}", x, y));
  if (forward_to_ != nullptr) forward_to_->move_to(x, y);
}
void RecordingInput::press(MouseButton button) {
  record("press " + describe(button));
  if (forward_to_ != nullptr) forward_to_->press(button);
}
void RecordingInput::release(MouseButton button) {
  record("release " + describe(button));
  if (forward_to_ != nullptr) forward_to_->release(button);
}
void RecordingInput::click(MouseButton button, int count) {
  record(fmt::format("click {} {}", describe(button), count));
  if (forward_to_ != nullptr) forward_to_->click(button, count);
}
void RecordingInput::scroll(int horizontal, int vertical) {
  record(fmt::format("scroll {} {}", horizontal, vertical));
  if (forward_to_ != nullptr) forward_to_->scroll(horizontal, vertical);
}
void RecordingInput::key_press(const Key& key) {
  record("key_press " + describe(key));
  if (forward_to_ != nullptr) forward_to_->key_press(key);
}
void RecordingInput::key_release(const Key& key) {
  record("key_release " + describe(key));
  if (forward_to_ != nullptr) forward_to_->key_release(key);
}
void RecordingInput::type_char(char32_t character) {
  record("type " + describe(Key{character}));
  if (forward_to_ != nullptr) forward_to_->type_char(character);
}

}  // namespace kv::sharing
