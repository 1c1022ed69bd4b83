#pragma once
// Replays the helper's mouse and keyboard messages on this desktop through a
// SyntheticInput backend. It also remembers which buttons and keys the replay holds
// down (a left press waits for its release message), so that release_all() can let them
// go when the stream ends and a dropped connection never leaves a button stuck.
//
// Used by the stream's response listener thread only; release_all() is called by the
// streamer after that thread has ended.
#include <string_view>
#include <vector>

#include "sharing/input.h"

namespace kv::sharing {

class RemoteInput {
 public:
  // input must outlive this object.
  explicit RemoteInput(SyntheticInput& input) : input_(input) {}
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;

  // A mouse message: its type word and its payload. A payload that fails the strict
  // parse is logged and dropped; failures of the backend are thrown to the caller.
  void mouse_action(std::string_view data_type, std::string_view data);

  // A CHAR message's payload. Never throws: a bad payload is logged and dropped, a
  // keyboard failure logged as "except sending key: " with the error on the next line.
  void char_action(std::string_view data);

  // Presses the keys in order and releases them in reverse order. If a press fails, the
  // keys already pressed are released before the failure is thrown on.
  void send_hotkeys(const std::vector<Key>& keys);

  // Releases every button and key the replay still holds, newest first. Failures are
  // logged; the remaining ones are still released.
  void release_all();

 private:
  void press(MouseButton button);
  void release(MouseButton button);
  void key_press(const Key& key);
  void key_release(const Key& key);

  SyntheticInput& input_;
  std::vector<MouseButton> held_buttons_;
  std::vector<Key> held_keys_;
};

}  // namespace kv::sharing
