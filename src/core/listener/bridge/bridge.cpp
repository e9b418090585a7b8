/*
 * Turns accepted streams and packet flows into tunnel calls. A stream's destination name is first
 * looked up in a process-wide registry: a registered layer's handler takes the stream over,
 * otherwise metadata is built and the tunnel gets both. A packet flow is read in a loop that hands
 * datagrams on one by one, with replies going back through a writer they share. Values that
 * servers put into the context are read back while the metadata is built.
 */
#include "core/listener/bridge/bridge.h"

#include <cstring>
#include <map>
#include <shared_mutex>
#include <utility>

#include "core/common/encoding/format.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/bps.h"
#include "core/common/utils/uuid.h"
#include "core/constant/metadata.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/inner/inner.h"
#include "core/log/log.h"
#include "core/transport/packetaddr/packetaddr.h"

namespace torvane::listener::bridge {

namespace inbound = adapter::inbound;

const Error ErrNotSpecialFqdn = Error::Sentinel("not special fqdn");
const Error ErrWriteBackClosed = Error::Sentinel("writeBack to closed connection");
const Error ErrUnsupportedListenPacket = Error::Sentinel("unsupported ListenPacket");

namespace {

// The context tells these keys apart by address, not by value: three separate objects have three
// addresses, so all can hold 0.
const int kAdditionsKey = 0, kInAddrKey = 0, kUserKey = 0;

// Datagrams a packet connection's loop hands to the tunnel before it lets other tasks run.
constexpr size_t kHandOffBatch = 16;

// Several names may lead to one layer, but a layer has one handler. Both maps are guarded by mu,
// and std::less<> lets by_name be searched with a string_view without building a string.
struct Layers {
  std::shared_mutex mu;
  std::map<std::string, SpecialLayer, std::less<>> by_name;
  std::map<SpecialLayer, SpecialLayerHandler> handlers;
};
Layers& L() {
  static auto* l = new Layers();
  return *l;
}

std::string_view LayerName(SpecialLayer l) {
  switch (l) {
    case SpecialLayer::Mux: return "multiplexed session";
    case SpecialLayer::VmessMux: return "VMess multiplexed session";
    case SpecialLayer::UoTV1: return "UDP over stream (version 1)";
    case SpecialLayer::UoTV2: return "UDP over stream (version 2)";
    case SpecialLayer::PacketAddr: return "packet address";
  }
  return "layer";
}

net::Addr AsAddr(const Socksaddr& a, const char* network) {
  if (!a.IsIP()) return {};
  return net::Addr(network, net::AddrPort(a.Addr.Unmap(), a.Port));
}

// One datagram of a flow as the tunnel sees it: answers go through the flow's writer, which is
// emptied when the flow ends.
struct Writer {
  std::mutex mu;
  PacketConnPtr conn;  // nullptr once the flow has ended
};

class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<Writer> w, net::Addr r, net::Addr l, pool::Buffer buf)
      : w_(std::move(w)), r_(std::move(r)), l_(std::move(l)), buf_(std::move(buf)) {}
  std::span<const uint8_t> Data() const override { return buf_.span(); }
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override {
    if (!addr.IsValid()) return {0, transport::socks5::ErrAddressInvalid};
    // Held through WriteTo as well: the end of the flow takes the same lock to empty conn, so it
    // waits for a reply in progress, and a later reply finds nullptr.
    std::lock_guard lk(w_->mu);
    if (!w_->conn) return {0, ErrWriteBackClosed};
    return w_->conn->WriteTo(b, addr);
  }
  void Drop() override {
    std::lock_guard lk(mu_);
    buf_.Reset();
  }
  // The client's side of the flow, despite the name. For a packet connection it is built from the
  // flow's identifier, so its text is the same for all datagrams of one flow.
  net::Addr LocalAddr() const override { return r_; }
  net::Addr InAddr() const override { return l_; }

 private:
  std::shared_ptr<Writer> w_;
  net::Addr r_, l_;
  std::mutex mu_;
  pool::Buffer buf_;
};

// The user goes last so that it wins over a user set by the additions: WithInUser("other")
// followed by WithUser "alice" ends as "alice". The casts match because the keys are private to
// this file and the With functions store one type under each.
inbound::Additions ContextAdditions(const ContextPtr& ctx) {
  inbound::Additions out;
  if (!ctx) return out;
  if (auto v = ctx->Value(&kAdditionsKey); v.has_value())
    out = std::any_cast<inbound::Additions>(v);
  if (auto u = ctx->Value(&kUserKey); u.has_value())
    out.push_back(inbound::WithInUser(std::any_cast<std::string>(u)));
  return out;
}

}  // namespace

std::string Socksaddr::String() const {
  return net::JoinHostPort(IsFqdn() ? Fqdn : Addr.Unmap().String(), std::to_string(Port));
}

ContextPtr WithAdditions(ContextPtr ctx, inbound::Additions additions) {
  return torvane::WithValue(std::move(ctx), &kAdditionsKey, std::any(std::move(additions)));
}
ContextPtr WithInAddr(ContextPtr ctx, net::Addr addr) {
  return torvane::WithValue(std::move(ctx), &kInAddrKey, std::any(std::move(addr)));
}
ContextPtr WithUser(ContextPtr ctx, std::string user) {
  return torvane::WithValue(std::move(ctx), &kUserKey, std::any(std::move(user)));
}
std::string UserOf(const ContextPtr& ctx) {
  if (!ctx) return "";
  auto u = ctx->Value(&kUserKey);
  return u.has_value() ? std::any_cast<std::string>(u) : "";
}

// Registering a second name for a layer also changes the handler of its earlier names. For a layer
// without a handler, operator[] first creates an empty one, and that is what the caller gets back.
SpecialLayerHandler RegisterSpecialLayer(SpecialLayer layer, std::string fqdn,
                                         SpecialLayerHandler handler) {
  std::unique_lock lk(L().mu);
  L().by_name[std::move(fqdn)] = layer;
  return std::exchange(L().handlers[layer], std::move(handler));
}

// An unknown name changes nothing, and `previous` is then discarded. Other names of the layer stay
// registered; if `previous` is empty, streams to them fail with "is not available".
void UnregisterSpecialLayer(std::string_view fqdn, SpecialLayerHandler previous) {
  std::unique_lock lk(L().mu);
  auto it = L().by_name.find(fqdn);
  if (it == L().by_name.end()) return;
  // Copied first, because erase invalidates the iterator.
  const SpecialLayer layer = it->second;
  L().by_name.erase(it);
  if (previous)
    L().handlers[layer] = std::move(previous);
  else
    L().handlers.erase(layer);
}

std::optional<SpecialLayer> SpecialLayerOf(std::string_view fqdn) {
  std::shared_lock lk(L().mu);
  auto it = L().by_name.find(fqdn);
  if (it == L().by_name.end()) return std::nullopt;
  return it->second;
}

Result<ListenerHandlerPtr> ListenerHandler::New(ListenerConfig config) {
  RegisterMuxLayer();
  // Must be owned by a shared_ptr: ParseSpecialFqdn calls shared_from_this, which throws on an
  // object without such an owner.
  auto h = std::make_shared<ListenerHandler>();
  h->config_ = std::move(config);
  auto id = utils::NewUUIDV4();
  if (!id.ok()) return id.error();
  h->id_ = id->String();
  h->up_ = utils::StringToBps(h->config_.MuxOption.Brutal.Up);
  h->down_ = utils::StringToBps(h->config_.MuxOption.Brutal.Down);
  return h;
}

// PacketAddr is left out because it concerns datagrams: NewPacketConnection recognises that name
// itself, and a stream to it is treated as an ordinary destination.
bool ListenerHandler::IsSpecialFqdn(std::string_view fqdn) const {
  auto l = SpecialLayerOf(fqdn);
  return l && *l != SpecialLayer::PacketAddr;
}

constant::MetadataPtr ListenerHandler::BuildMetadata(const ContextPtr& ctx,
                                                     constant::NetWork network,
                                                     const Socksaddr& source,
                                                     const Socksaddr& destination,
                                                     const net::Addr& in_addr) const {
  const char* net_name = network == constant::NetWork::UDP ? "udp" : "tcp";
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Type = config_.Type;
  m->RawSrcAddr = AsAddr(source, net_name);
  m->RawDstAddr = AsAddr(destination, net_name);
  if (destination.IsFqdn()) {
    // A refused name, such as "localhost" followed by a zero byte and ".example", leaves host and
    // port unset. The metadata is still returned, but its Valid() is false.
    if (inbound::AcceptedName(destination.Fqdn)) {
      m->Host = destination.Fqdn;
      m->DstPort = destination.Port;
    }
  } else {
    inbound::WithDstAddr(
        net::Addr(net_name, net::AddrPort(destination.Addr.Unmap(), destination.Port)))(*m);
  }
  inbound::WithSrcAddr(AsAddr(source, net_name))(*m);
  if (in_addr.IsValid()) inbound::WithInAddr(in_addr)(*m);
  // The order decides: additions of the single connection come after those of the listener and can
  // overwrite them.
  inbound::ApplyAdditions(*m, config_.Additions);
  inbound::ApplyAdditions(*m, ContextAdditions(ctx));
  return m;
}

Error ListenerHandler::NewConnection(const ContextPtr& ctx, net::ConnPtr conn,
                                     const InboundContext& metadata) {
  if (metadata.Destination.IsFqdn() && IsSpecialFqdn(metadata.Destination.Fqdn)) {
    return ParseSpecialFqdn(ctx, std::move(conn), metadata);
  }
  // The local address has to be read in a statement of its own, before the next one moves conn
  // away.
  auto m = BuildMetadata(ctx, constant::NetWork::TCP, metadata.Source, metadata.Destination,
                         conn->LocalAddr());
  config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  return Error();
}

Error ListenerHandler::ParseSpecialFqdn(const ContextPtr& ctx, net::ConnPtr conn,
                                        const InboundContext& metadata) {
  auto layer = SpecialLayerOf(metadata.Destination.Fqdn);
  if (!layer || *layer == SpecialLayer::PacketAddr) return ErrNotSpecialFqdn;
  SpecialLayerHandler handler;
  {
    // The handler is copied under the lock and called after its release, so a long session does
    // not block registrations, and a handler may use the registry itself. The name was looked up
    // under an earlier lock; if the registration was taken back in between, the handler may be
    // empty and the check below reports it.
    std::shared_lock lk(L().mu);
    auto it = L().handlers.find(*layer);
    if (it != L().handlers.end()) handler = it->second;
  }
  if (!handler) return Errorf("%s is not available", LayerName(*layer));
  return handler(ctx, std::move(conn), metadata, shared_from_this());
}

// Blocks the caller until a read fails, then closes conn.
Error ListenerHandler::NewPacketConnection(const ContextPtr& ctx, PacketConnPtr conn,
                                           const InboundContext& metadata) {
  namespace packetaddr = transport::packetaddr;
  if (metadata.Destination.IsFqdn() && metadata.Destination.Fqdn == packetaddr::kDomain) {
    // Every datagram of the flow names its own destination in front.
    net::Addr session("udp",
                      net::JoinHostPort(packetaddr::kDomain, std::to_string(packetaddr::kPort)));
    conn = std::make_shared<packetaddr::PacketConn>(std::move(conn), std::move(session));
  }
  // A fresh identifier per flow keeps two flows from the same client address apart in the tunnel.
  // If none can be generated, the handler's own identifier is used.
  auto id = utils::NewUUIDV4();
  std::string flow = id.ok() ? id->String() : id_;
  auto writer = std::make_shared<Writer>();
  // Set after the wrapping above, so replies pass through the packet-address wrapper too.
  writer->conn = conn;
  net::Addr in_addr = conn->LocalAddr();
  if (ctx) {
    if (auto v = ctx->Value(&kInAddrKey); v.has_value()) in_addr = std::any_cast<net::Addr>(v);
  }
  net::AddrPort raw_src = metadata.Source.IsIP()
                              ? net::AddrPort(metadata.Source.Addr.Unmap(), metadata.Source.Port)
                              : net::AddrPort();
  Error err;
  // Each datagram is read into one scratch buffer and queued in a buffer of its own size: a
  // queued datagram holds the pool's class of its length, not a whole packet buffer.
  pool::Buffer scratch = pool::Get(pool::kPacketSize);
  // Counting from 1 puts the first yield on the 16th pass; from 0 it would come after the very
  // first datagram.
  for (size_t handed = 1;; ++handed) {
    net::Addr dst;
    auto r = conn->ReadFrom(scratch.span(), dst);
    // A datagram longer than the buffer is dropped, as a socket drops it; the flow goes on.
    if (Is(r.err, errors::ShortBuffer)) {
      log::Debugln("%s listener dropped a datagram longer than %d bytes", config_.Type.String(),
                   scratch.size());
      continue;
    }
    if (r.err) {
      err = r.err;
      break;
    }
    pool::Buffer buf = pool::Get(static_cast<int64_t>(r.n));
    // An empty datagram is handed on too, but memcpy must not be given a null pointer even for
    // length 0, so the copy is skipped.
    if (r.n) std::memcpy(buf.data(), scratch.data(), r.n);
    Socksaddr destination;
    // A destination without an IP arrives as text: "example.com:53" becomes the name "example.com"
    // and port 53. If it cannot be split, the destination stays empty and the datagram is still
    // handed on.
    if (dst.AddrPort().IsValid()) {
      destination = {dst.AddrPort().Addr(), "", dst.AddrPort().Port()};
    } else if (auto split = net::SplitHostPort(dst.String()); split.ok()) {
      destination.Fqdn = split->first;
      destination.Port = static_cast<uint16_t>(std::atoi(split->second.c_str()));
    }
    // Every datagram of the flow shares one key: the flow's own identifier.
    net::Addr r_addr(std::string(config_.Type.String()), flow, raw_src);
    auto packet = std::make_shared<Packet>(writer, r_addr, in_addr, std::move(buf));
    auto m = BuildMetadata(ctx, constant::NetWork::UDP, metadata.Source, destination, in_addr);
    config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
    // The worker this loop just woke is queued behind it on its thread: a loop that drains a
    // burst without a pause would fill the worker's short queue (which drops) before the worker
    // ran once. Letting the thread's other tasks run every few datagrams keeps it drained.
    if (handed % kHandOffBatch == 0) runtime::Yield();
  }
  {
    // Emptied before Close, so packets the tunnel still holds get ErrWriteBackClosed instead of
    // writing to a closed connection. The local conn keeps the object alive for the Close below.
    std::lock_guard lk(writer->mu);
    writer->conn = nullptr;
  }
  conn->Close();
  return ShouldIgnorePacketError(err) ? Error() : err;
}

// The packet gets a writer of its own that is not emptied here, so it can be answered for as long
// as the tunnel keeps it. Without a reply writer, WriteBack returns ErrWriteBackClosed. The
// session key is the source address, so datagrams from one source share it, unlike the per-flow
// identifier above.
void ListenerHandler::NewPacket(const ContextPtr& ctx, const Socksaddr& source,
                                std::vector<uint8_t> payload, const InboundContext& metadata,
                                PacketConnPtr reply_writer) {
  auto writer = std::make_shared<Writer>();
  writer->conn = reply_writer;
  net::Addr r_addr = AsAddr(source, "udp");
  net::Addr l_addr = reply_writer ? reply_writer->LocalAddr() : net::Addr();
  auto packet = std::make_shared<Packet>(writer, r_addr, l_addr, pool::Buffer::CopyOf(payload));
  auto m =
      BuildMetadata(ctx, constant::NetWork::UDP, metadata.Source, metadata.Destination, l_addr);
  config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
}

void ListenerHandler::NewError(const ContextPtr&, const Error& err) {
  log::Warnln("%s listener get error: %+v", config_.Type.String(), err);
}

// The copy shares the tunnel and keeps the same identifier and rates; the original's type is
// untouched. Copying does not carry over shared_from_this ownership, so make_shared gives the copy
// its own.
ListenerHandlerPtr ListenerHandler::TypeMutation(constant::Type type) const {
  auto h = std::make_shared<ListenerHandler>(*this);
  h->config_.Type = type;
  return h;
}

// The host name wins when the metadata has both a name and an IP. With neither, the text "<nil>"
// stands in as a name, so IsFqdn() is true for it.
InboundContext ConvertMetadata(const constant::Metadata& m) {
  InboundContext c;
  c.Protocol = std::string(m.Type.String());
  c.Source = {m.SrcIP, "", m.SrcPort};
  if (!m.Host.empty()) {
    c.Destination = {{}, m.Host, m.DstPort};
  } else if (m.DstIP.IsValid()) {
    c.Destination = {m.DstIP, "", m.DstPort};
  } else {
    c.Destination = {{}, "<nil>", m.DstPort};
  }
  return c;
}

InboundContext UpstreamMetadata(const InboundContext& m) { return {"", m.Source, m.Destination}; }

// True for no error, for time-outs, closes and cancellations, and for the socket codes of a peer
// that has gone or a descriptor already closed. Other errors, such as a plain Error::New("x"), are
// reported.
bool ShouldIgnorePacketError(const Error& err) {
  if (!err) return true;
  if (err.Timeout() || Is(err, errors::EOF_) || Is(err, errors::NetClosing) ||
      Is(err, errors::ClosedPipe) || Is(err, errors::Canceled) ||
      Is(err, errors::DeadlineExceeded)) {
    return true;
  }
  int e = ErrnoOf(err);
  return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == EBADF;
}

// The destination is passed on as "host:port" text, so a domain name is not resolved here.
Result<net::ConnPtr> Dialer::DialContext(const ContextPtr&, std::string_view network,
                                         const Socksaddr& destination) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Errorf("unsupported network %s", network);
  return inner::HandleTcp(t_, destination.String(), proxy_);
}

// Fails with a sentinel that callers can test for with Is; this dialer carries streams only.
Result<net::PacketConnPtr> Dialer::ListenPacket(const ContextPtr&, const Socksaddr&) {
  return ErrUnsupportedListenPacket;
}

}  // namespace torvane::listener::bridge
