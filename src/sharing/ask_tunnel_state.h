#pragma once
// What the ask side's stream server needs to know about the supervisor and tunnel that
// serve it. The supervisor of an incoming session implements this; the stream server
// only polls it (every 0.2 s while it waits for the helper, then once per accepted
// connection), from its own thread, so every method must be safe to call from any
// thread at any time.
#include <optional>

#include "protocol/loopback_socket.h"

namespace kv::sharing {

// The address of a connected loopback socket (dotted IPv4 host and port).
using LoopbackAddress = protocol::Endpoint;

class AskTunnelState {
 public:
  virtual ~AskTunnelState() = default;

  // The supervisor's running flag: unset once the session is being torn down.
  virtual bool running() const = 0;

  // The tunnel's relay connection has seen the helper join (its `connected` flag).
  virtual bool connected() const = 0;

  // The local address of the tunnel's own TCP socket to the stream server, once that
  // socket is connected; unset before. The stream server accepts only a connection
  // coming from exactly this address.
  // (LoopbackSocket::local_address() of that socket.)
  virtual std::optional<protocol::Endpoint> tunnel_local_address() const = 0;
};

}  // namespace kv::sharing
