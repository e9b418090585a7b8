#pragma once
// The listener bridge: how the protocol servers and the TUN listener hand what their protocol
// libraries accept to the tunnel. A `ListenerHandler` builds the core's metadata from the
// library's own (protocol, source, destination), recognises the reserved destination names
// that open a multiplexed session or UDP over a stream, and hands streams and datagrams on.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/constant/tunnel.h"
#include "core/listener/inbound/addition.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::bridge {

// An address of a protocol library: an IP or a domain name, and a port.
struct Socksaddr {
  net::IP Addr;
  std::string Fqdn;
  uint16_t Port = 0;
  bool IsFqdn() const { return !Fqdn.empty(); }
  bool IsIP() const { return Fqdn.empty() && Addr.IsValid(); }
  std::string String() const;  // "host:port"
};

// The library's description of one stream or packet flow.
struct InboundContext {
  std::string Protocol;
  Socksaddr Source;
  Socksaddr Destination;
};

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type;
  adapter::inbound::Additions Additions;
  Duration UDPTimeout{0};  // kept for the creator; the bridge does not read it
  bridge::MuxOption MuxOption;
};

// Context values the servers attach for the bridge.
ContextPtr WithAdditions(ContextPtr ctx, adapter::inbound::Additions additions);
ContextPtr WithInAddr(ContextPtr ctx, net::Addr addr);
// The protocol library stores an authenticated user name under this key.
ContextPtr WithUser(ContextPtr ctx, std::string user);
// The user name WithUser stored, or "".
std::string UserOf(const ContextPtr& ctx);

// A packet flow of a protocol library: ReadFrom gives each datagram with its destination,
// WriteTo sends an answer to the client as coming from the given address.
using PacketConnPtr = net::PacketConnPtr;

extern const Error ErrNotSpecialFqdn;           // "not special fqdn"
extern const Error ErrWriteBackClosed;          // "writeBack to closed connection"
extern const Error ErrUnsupportedListenPacket;  // "unsupported ListenPacket"

class ListenerHandler;

// The layers a reserved destination name opens. Their names and their handling belong to the
// multiplexer and UDP-over-stream codecs, which register both here; a name that no codec has
// registered is an ordinary destination.
enum class SpecialLayer { Mux, VmessMux, UoTV1, UoTV2, PacketAddr };
using SpecialLayerHandler =
    std::function<Error(const ContextPtr&, net::ConnPtr, const InboundContext&,
                        const std::shared_ptr<ListenerHandler>&)>;
// Registers `fqdn` as opening `layer`, served by `handler` (one handler serves every name of a
// layer). Returns the handler it replaced, empty when the layer had none.
SpecialLayerHandler RegisterSpecialLayer(SpecialLayer layer, std::string fqdn,
                                         SpecialLayerHandler handler);
// Takes a registration back: `fqdn` is an ordinary name again and its layer is served by
// `previous` (what RegisterSpecialLayer returned; empty leaves the layer without a handler).
// The registry lives as long as the process: a caller that registers a layer for a while (a
// test) puts the layer's own handler back with this.
void UnregisterSpecialLayer(std::string_view fqdn, SpecialLayerHandler previous);
std::optional<SpecialLayer> SpecialLayerOf(std::string_view fqdn);
// Registers the multiplexed-session layer (once; every handler does it when it is made).
void RegisterMuxLayer();
// Registers the UDP-over-TCP layers (once): a stream to the reserved name of version 1 carries
// datagrams at once, one of version 2 after its request (read within 60 s). The servers whose
// clients send UDP this way call it when they start.
void RegisterUoTLayers();

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  static Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig config);

  Error NewConnection(const ContextPtr& ctx, net::ConnPtr conn, const InboundContext& metadata);
  // Reads the flow until it fails; an ordinary end (time-out, close, cancel) is no error. A
  // datagram longer than 16384 bytes is dropped and the flow goes on.
  Error NewPacketConnection(const ContextPtr& ctx, PacketConnPtr conn,
                            const InboundContext& metadata);
  // One datagram delivered on its own; the reply writer answers it.
  void NewPacket(const ContextPtr& ctx, const Socksaddr& source, std::vector<uint8_t> payload,
                 const InboundContext& metadata, PacketConnPtr reply_writer);
  bool IsSpecialFqdn(std::string_view fqdn) const;
  Error ParseSpecialFqdn(const ContextPtr& ctx, net::ConnPtr conn, const InboundContext& metadata);
  void NewError(const ContextPtr& ctx, const Error& err);
  std::shared_ptr<ListenerHandler> TypeMutation(constant::Type type) const;

  const ListenerConfig& Config() const { return config_; }
  const std::string& HandlerId() const { return id_; }

 private:
  constant::MetadataPtr BuildMetadata(const ContextPtr& ctx, constant::NetWork network,
                                      const Socksaddr& source, const Socksaddr& destination,
                                      const net::Addr& in_addr) const;
  ListenerConfig config_;
  std::string id_;
  uint64_t up_ = 0, down_ = 0;  // Brutal rates in bytes per second
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

InboundContext ConvertMetadata(const constant::Metadata& m);
InboundContext UpstreamMetadata(const InboundContext& m);
bool ShouldIgnorePacketError(const Error& err);

// Streams through the tunnel for a server's own use, always with one special proxy.
class Dialer {
 public:
  Dialer(constant::TunnelPtr tunnel, std::string proxy)
      : t_(std::move(tunnel)), proxy_(std::move(proxy)) {}
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   const Socksaddr& destination);
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, const Socksaddr& destination);

 private:
  constant::TunnelPtr t_;
  std::string proxy_;
};

}  // namespace torvane::listener::bridge
