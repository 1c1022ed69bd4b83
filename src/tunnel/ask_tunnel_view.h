#pragma once
// An incoming session as the stream server sees it: the supervisor's running flag, the
// tunnel's `connected`, and the address the tunnel's connection comes from. Every call
// only reads atomics or published records, so the stream server may poll from its own
// thread at any time. Holds the supervisor alive while the stream server uses it.
#include <memory>
#include <optional>

#include "sharing/ask_tunnel_state.h"
#include "tunnel/processes.h"

namespace kv::tunnel {

class AskTunnelView final : public sharing::AskTunnelState {
 public:
  explicit AskTunnelView(std::shared_ptr<const Ask> ask) : ask_(std::move(ask)) {}

  bool running() const override { return ask_->running; }
  bool connected() const override { return ask_->connected(); }
  std::optional<protocol::Endpoint> tunnel_local_address() const override { return ask_->tunnel_address(); }

 private:
  std::shared_ptr<const Ask> ask_;
};

}  // namespace kv::tunnel
