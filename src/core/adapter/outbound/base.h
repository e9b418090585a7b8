#pragma once
// What every outbound adapter shares: the extended adapter contract of this layer, the option
// keys that every proxy entry may carry (`BasicOption`), and `Base`, the common record that
// gives every operation a default so that an adapter overrides only what is its own.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/encoding/structure/fields.h"
#include "core/common/utils/uuid.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/constant/adapters.h"
#include "core/constant/dns.h"

namespace torvane::adapter {

// The connections of the dial operations, by the names the outbounds' declarations use.
using constant::ConnPtr;
using constant::MetadataPtr;
using constant::PacketConnPtr;

}  // namespace torvane::adapter

namespace torvane::adapter::outbound {

// "no support": the default of DialContext and ListenPacketContext (compare with Is).
extern const Error ErrNoSupport;

// The adapter contract inside this layer: the shared one plus the dial options built from the
// adapter's socket settings and the resolution of a UDP destination.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  // Fills a missing destination IP of a UDP flow the way this adapter needs it.
  virtual Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The keys common to every proxy entry; the first member of every option record.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  constant::DNSPrefer IPVersion;
  std::string DialerProxy;

  // Never read from the mapping: proxy parsing copies them from its caller.
  constant::DialerPtr DialerForAPI;         // a dialer supplied by an embedding program
  proxydialer::TunnelLinkPtr TunnelForAPI;  // whose proxy table dialer-proxy looks in, once linked
  std::string ProviderName;

  // The dialer that reaches the server: DialerForAPI when set; else, with "dialer-proxy", a
  // dialer that goes through that proxy of the tunnel (the socket options do not apply then);
  // else the core's dialer with options.
  constant::DialerPtr NewDialer(std::vector<dialer::Option> options) const;

  static const structure::RecordInfo& Fields();
};

// The settings every adapter constructor hands to Base, in this order.
struct BaseOption {
  std::string Name;
  std::string Addr;  // "host:port"; empty for the built-in adapters
  constant::AdapterType Type;
  std::string ProviderName;
  std::string DialerProxy;  // "dialer-proxy": the proxy the dialer goes through, as reported
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  constant::DNSPrefer Prefer;
};

// The settings of Base for an adapter of that kind, name and server address, with the socket
// settings and provider name of basic.
BaseOption NewBaseOption(const BasicOption& basic, std::string name, std::string addr,
                         constant::AdapterType type, bool udp);

class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  // Draws a random identifier.
  explicit Base(BaseOption option);
  // With a given identifier (the built-in PASS adapters use the nil UUID).
  Base(BaseOption option, utils::UUID id);

  std::string Addr() const override { return opt_.Addr; }
  Error Close() override { return Error(); }
  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Result<constant::PacketConnPtr> ListenPacketContext(
      const ContextPtr& ctx, const constant::MetadataPtr& metadata) override;
  // {"id": ..., "type": ...}
  Json MarshalJSON() const override;
  std::string Name() const override { return opt_.Name; }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return opt_.UDP; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return opt_.Type; }

  // Interface, routing mark, IP family, TFO and MPTCP options, in that order, each only when set.
  std::vector<dialer::Option> DialOptions() const override;
  // Resolves a missing destination IP with the default resolver and the adapter's preference:
  // "can't resolve ip: %w" on failure.
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) override;

  std::string Id() const { return id_.String(); }
  const BaseOption& Options() const { return opt_; }

 protected:
  std::shared_ptr<ProxyAdapter> Self() { return shared_from_this(); }

  // The protocol's handshake on a fresh connection to the server.
  using StreamHandshake = std::function<Result<net::ConnPtr>(
      const ContextPtr& ctx, const net::ConnPtr& conn, const constant::Metadata& metadata)>;
  // The DialContext of a stream protocol: dials the server over TCP ("ADDR connect error: ..."),
  // runs handshake on the socket (closed when it fails) and tracks the result as this adapter's.
  Result<constant::ConnPtr> DialStream(const ContextPtr& ctx, const constant::MetadataPtr& metadata,
                                       const StreamHandshake& handshake);
  // A stream to the destination, tracked as this adapter's; a failure as it is.
  Result<constant::ConnPtr> Tracked(Result<net::ConnPtr> conn) const;
  // The protocol's layers over raw, a connection to the server through its carrier (or the
  // failure to make one): handshake runs on it (closed when it fails); either failure reads
  // "ADDR connect error: ...", with the cause kept (keep_cause) or its text alone.
  Result<net::ConnPtr> LayerStream(const ContextPtr& ctx, Result<net::ConnPtr> raw,
                                   const constant::Metadata& metadata,
                                   const StreamHandshake& handshake, bool keep_cause = true);

  BaseOption opt_;
  utils::UUID id_;
  constant::DialerPtr dialer_;  // set once by the constructor of a protocol adapter
};

}  // namespace torvane::adapter::outbound
