#pragma once
// One client connection as the other side of its session sees it. Both calls may come
// from any thread; the connection hands them to its own strand.
#include <memory>
#include <string>

namespace kv::relay {

class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one whole message for the client, after everything queued before it.
  virtual void deliver(std::shared_ptr<const std::string> payload, bool binary) = 0;
  // Sends "SERVICE - CLOSE" after what is already queued, then closes; repeated calls
  // do nothing.
  virtual void end_with_close() = 0;
};

}  // namespace kv::relay
