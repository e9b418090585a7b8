#pragma once
// The contracts of outbound traffic: connections that carry their proxy chain, dialers,
// outbound adapters and the proxy wrapper around them. Adapters and groups implement these;
// the tunnel, groups and the control API use them.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet/packet.h"
#include "core/common/runtime/context.h"
#include "core/constant/adapter_type.h"
#include "core/constant/metadata.h"
#include "core/constant/records.h"

namespace torvane::buf {
class Buffer;  // pooled buffer, core/common/buf
}  // namespace torvane::buf

namespace torvane::utils {
template <typename T>
class IntRanges;  // core/common/utils/ranges.h
}  // namespace torvane::utils

namespace torvane::constant {

class ProxyAdapter;
class Proxy;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;

// The chain bookkeeping of every outbound connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's name to Chains and its provider name to ProviderChains, so that
  // element i of both lists describes the same hop.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  // Proxy names this connection passed through, innermost first.
  virtual constant::Chain Chains() const = 0;
  // The provider of each hop in Chains ("" for proxies from the configuration).
  virtual constant::Chain ProviderChains() const = 0;
  // The destination that the outbound actually used.
  virtual std::string RemoteDestination() const = 0;
};

// An outbound stream connection.
class Conn : public net::Conn, public Connection {
 public:
  // Reads into a pooled buffer.
  virtual Error ReadBuffer(buf::Buffer& buffer) = 0;
  // Writes a pooled buffer's content; the buffer stays the caller's.
  virtual Error WriteBuffer(buf::Buffer& buffer) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// An outbound packet connection. Its WaitReadFrom hands out each datagram in a pooled buffer
// that goes back to the pool when the caller drops it.
class PacketConn : public net::packet::EnhancePacketConn, public Connection {
 public:
  // Resolves the metadata's destination the way this outbound needs it before WriteTo.
  virtual Error ResolveUDP(const ContextPtr& ctx, Metadata& metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Opens sockets for an outbound: the core's dialer and the proxy dialers.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A stream connection to address ("host:port") over network ("tcp", "tcp4", "tcp6").
  virtual Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                           std::string_view address) = 0;
  // A packet socket bound to address, for traffic toward remote.
  virtual Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                                  std::string_view address,
                                                  const net::AddrPort& remote) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// Carrying connections through an outbound: what the tunnel, the proxy dialers and the groups
// call.
class ProxyConnector {
 public:
  virtual ~ProxyConnector() = default;
  // A stream connection to the metadata's destination.
  virtual Result<ConnPtr> DialContext(const ContextPtr& ctx, const MetadataPtr& metadata) = 0;
  // A packet session toward the metadata's destination.
  virtual Result<PacketConnPtr> ListenPacketContext(const ContextPtr& ctx,
                                                    const MetadataPtr& metadata) = 0;
};

// What the control API, the chains and the logs read of an outbound. Only the name and the kind
// have no default: an outbound that says nothing else has no server, carries no UDP, and is
// described by its kind alone.
class ProxyDescriptor {
 public:
  virtual ~ProxyDescriptor() = default;
  virtual std::string Name() const = 0;
  virtual AdapterType Type() const = 0;
  // The server address ("host:port"), or "" for built-in adapters.
  virtual std::string Addr() const { return {}; }
  // Whether traffic for this metadata goes as IP packets rather than streams.
  virtual bool IsL3Protocol(const Metadata& metadata) const;
  virtual constant::ProxyInfo ProxyInfo() const { return {}; }
  virtual bool SupportUDP() const { return false; }
  // Whether UDP can be carried over a stream (UDP over TCP).
  virtual bool SupportUOT() const { return false; }
  // The JSON description, including the text of Type(): {"type": ...} unless overridden.
  virtual Json MarshalJSON() const;
};

// The capability of groups (and of the wrappers around an outbound): the member that would
// carry a connection. Ask through Unwrap below, which answers for any outbound.
class ProxyUnwrapper {
 public:
  virtual ~ProxyUnwrapper() = default;
  // The member that would carry this metadata (touch marks the group used); nullptr when this
  // is not a group.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// An outbound protocol endpoint or a proxy group.
class ProxyAdapter : public ProxyConnector, public ProxyDescriptor {
 public:
  // Releases what the adapter holds (idle sessions, multiplexers); nothing by default.
  virtual Error Close();
};

// For a group: the member that would carry this metadata (touch marks the group used).
// nullptr for a plain adapter.
ProxyPtr Unwrap(ProxyAdapter& adapter, const Metadata& metadata, bool touch);

// The wrapper around an adapter or group that adds alive state, delay history and URL tests.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  // Whether the last test against this address succeeded.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // The delay history of the default test address.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // The state of every other test address.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The last delay measured against this address; 65535 when it failed or never ran.
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Measures one request to url. A status outside expected (empty: any) still returns the
  // delay, but marks this address as failed.
  virtual Result<uint16_t> URLTest(const ContextPtr& ctx, std::string_view url,
                                   const utils::IntRanges<uint16_t>& expected) = 0;
};

}  // namespace torvane::constant
