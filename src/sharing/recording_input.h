#pragma once
// A SyntheticInput that writes every call down as one line ("move 10 20", "press left",
// "key_press ctrl", "key_release 'c'", "type 'E'", "scroll 0 -20", "click left 2"), so
// tests can check the order of what the replay did. When given a real backend it passes
// each call on after recording it. fail_on makes the call with that exact line throw,
// to exercise the replay's failure paths. Calls come from one thread at a time, like
// any backend; a test thread may read calls() meanwhile.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sharing/input.h"

namespace kv::sharing {

class RecordingInput final : public SyntheticInput {
 public:
  explicit RecordingInput(SyntheticInput* forward_to = nullptr) : forward_to_(forward_to) {}

  void move_to(int x, int y) override;
  void press(MouseButton button) override;
  void release(MouseButton button) override;
  void click(MouseButton button, int count) override;
  void scroll(int horizontal, int vertical) override;
  void key_press(const Key& key) override;
  void key_release(const Key& key) override;
  void type_char(char32_t character) override;

  std::vector<std::string> calls() const;
  void clear();
  // Set before the calls start.
  std::string fail_on;

 private:
  void record(std::string line);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  SyntheticInput* forward_to_;
};

}  // namespace kv::sharing
