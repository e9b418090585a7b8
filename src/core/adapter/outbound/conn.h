#pragma once
// The wrappers around every connection an adapter returns. They record the chain of proxies the
// connection passed (names and provider names, innermost first), answer where it really goes,
// and can hold a reference to the adapter that made it, so that an adapter replaced by a reload
// lives on until its last connection is gone.
#include <functional>
#include <memory>
#include <string>

#include "core/constant/adapters.h"

namespace torvane::adapter::outbound {

class ProxyAdapter;

// A connection that can keep an object alive for as long as the connection lives. Adapter
// wrappers hand themselves to it (see AutoCloseProxyAdapter).
class AddRefConn {
 public:
  virtual ~AddRefConn() = default;
  // Called by the task that made the connection, before it is handed on.
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

// The adapter's resolution of a UDP destination, as a packet connection exposes it.
using ResolveUDPFunc = std::function<Error(const ContextPtr&, constant::Metadata&)>;

// Wraps a stream that adapter made. A stream that is not a system socket (TLS, pipes, streams
// of a multiplexer) first gets emulated read deadlines. The chain starts with the adapter.
constant::ConnPtr NewConn(net::ConnPtr conn, const constant::ProxyAdapter& adapter);

// Wraps a packet connection that adapter made; resolve is the adapter's UDP resolution.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const constant::ProxyAdapter& adapter,
                                      ResolveUDPFunc resolve);
// The same for an adapter of this layer, whose own ResolveUDP is used.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc,
                                      const std::shared_ptr<ProxyAdapter>& adapter);

}  // namespace torvane::adapter::outbound
