#pragma once
// The contracts of configurable listeners and protocol servers.
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"

namespace torvane::constant {

class Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;

// The option record of a listener.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // True when both records serialise to the same form.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<InboundConfig>;

// A configured listener.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The address it listens on, as it is listening ("127.0.0.1:7890").
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts listening; what it accepts goes to tunnel.
  virtual Error Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  // The address as configured.
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// A protocol server listening on several addresses.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::Addr> AddrList() const = 0;
  virtual Error Close() = 0;
  // The serialised option record it was started with.
  virtual std::string Config() const = 0;
};
using MultiAddrListenerPtr = std::shared_ptr<MultiAddrListener>;

}  // namespace torvane::constant
