#pragma once
// The outgoing session as the viewer window sees it. The give-side supervisor implements
// it; the viewer only tells it where its stream comes from and that the helper has
// closed the window.
#include <string>

namespace kv::viewer {

class GiveSession {
 public:
  virtual ~GiveSession() = default;

  // Called on the GUI thread while the viewer's stream client is being built, with the
  // loopback address its socket is bound to, before it connects; the give tunnel then
  // accepts only the connection that comes from this address and closes any other.
  virtual void viewer_address(const std::string& ip, int port) = 0;

  // Posted to the GUI thread (deferred call) after the viewer window has been closed
  // and destroyed; the session watcher then sees the outgoing session end. The viewer
  // keeps a shared reference, so the session object outlives the posted call.
  virtual void stop() = 0;
};

}  // namespace kv::viewer
