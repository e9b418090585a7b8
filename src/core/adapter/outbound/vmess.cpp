/*
 * Opens VMess streams and UDP sessions from decoded options. NewVmess settles the UDP encoding,
 * the TLS configurations and the carrier once, so that a dial only has to read them. Each dial
 * then stacks its layers in a fixed order: the carrier's connection, the WebSocket, carrier or TLS
 * layer in StreamTLSConn, and the VMess request in ProtocolConn. ListenPacketContext goes through
 * the same dial and wraps the resulting stream as a packet connection, in one of three encodings
 * that must match the destination ProtocolConn asked for.
 */
#include "core/adapter/outbound/vmess.h"

#include <mutex>
#include <optional>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/packet/packet.h"
#include "core/common/net/packet_over_stream.h"
#include "core/ntp/ntp.h"
#include "core/transport/packetaddr/packetaddr.h"
#include "core/transport/websocket/websocket.h"
#include "core/transport/xudp/xudp.h"

namespace torvane::adapter::outbound {

namespace vmess = transport::vmess;

const structure::RecordInfo& VmessOption::Fields() {
  using S = VmessOption;
  // Built on the first call and shared by later ones. A tag without omitempty makes its key
  // required: a node without alterId is refused, although the member has the default 0.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Basic>("Basic"),
          Field<&S::Name>("Name", R"(proxy:"name")"),
          EmbedBase<S, ServerOption>("ServerOption"),
          Field<&S::UUID>("UUID", R"(proxy:"uuid")"),
          Field<&S::AlterID>("AlterID", R"(proxy:"alterId")"),
          Field<&S::Cipher>("Cipher", R"(proxy:"cipher")"),
          Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          Field<&S::Network>("Network", R"(proxy:"network,omitempty")"),
          EmbedBase<S, TLSOption>("TLSOption"),
          Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          Field<&S::ServerName>("ServerName", R"(proxy:"servername,omitempty")"),
      },
      CarrierFields<S>(),
      {
          Field<&S::PacketAddr>("PacketAddr", R"(proxy:"packet-addr,omitempty")"),
          Field<&S::XUDP>("XUDP", R"(proxy:"xudp,omitempty")"),
          Field<&S::PacketEncoding>("PacketEncoding", R"(proxy:"packet-encoding,omitempty")"),
          Field<&S::GlobalPadding>("GlobalPadding", R"(proxy:"global-padding,omitempty")"),
          Field<&S::AuthenticatedLength>("AuthenticatedLength",
                                         R"(proxy:"authenticated-length,omitempty")"),
          Field<&S::ClientFingerprint>("ClientFingerprint",
                                       R"(proxy:"client-fingerprint,omitempty")"),
          Field<&S::Smux>("Smux", R"(proxy:"smux,omitempty")"),
      },
  });
  return info;
}

namespace {

// A UDP stream as a packet connection for the one remote address its session was opened for.
class VmessPacketConn final : public net::PacketConnOverStream {
 public:
  VmessPacketConn(net::ConnPtr stream, net::Addr remote)
      : PacketConnOverStream(std::move(stream)), remote_(std::move(remote)) {}

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    if (to.String() != remote_.String())
      return {0, Error::New("udp packet dropped due to mismatched remote address")};
    std::lock_guard lock(access_);
    return stream_->Write(p);
  }
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    auto r = stream_->Read(p);
    // The stream tells no source, so the session's remote is reported, also when the read failed.
    from = remote_;
    return r;
  }

 private:
  net::Addr remote_;
  std::mutex access_;  // one datagram write at a time
};

}  // namespace

Vmess::Vmess(BaseOption base, VmessOption option, vmess::ClientPtr client, TLSClientConfigPtr tls)
    : Base(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      tls_(std::move(tls)) {
  // Made in the body because it reads option_ after the move and calls a method of the finished
  // base.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  // A copy, because the encoding flags are rewritten below and the whole record then moves into
  // the adapter.
  VmessOption o = option;
  vmess::ClientOptions copts;
  copts.global_padding = o.GlobalPadding;
  copts.authenticated_length = o.AuthenticatedLength;
  copts.now = ntp::Now;
  auto client = vmess::Client::New(o.UUID, o.Cipher, o.AlterID, copts);
  if (!client.ok()) return client.error();

  // The text form folds into the two flags, and XUDP wins: "packet" together with xudp: true ends
  // as XUDP on and PacketAddr off. Other texts change nothing and raise no error.
  if (o.PacketEncoding == "xudp") o.XUDP = true;
  if (o.PacketEncoding == "packet" || o.PacketEncoding == "packetaddr") o.PacketAddr = true;
  if (o.XUDP) o.PacketAddr = false;

  const std::string addr = o.Address();
  // Built even with TLS off, so malformed ECH or REALITY options fail construction in either case.
  auto stack = TransportTLSOf(o, o.ServerName.empty() ? o.Server : o.ServerName);
  if (!stack.ok()) return stack.error();

  TLSClientConfigPtr tls;
  TLSClientConfigPtr ws_tls;
  std::optional<TLSClientOptions> h2_tls;
  if (o.TLS) {
    auto cfg = stack->Config(o.ALPN);
    if (!cfg.ok()) return cfg.error();
    tls = *cfg;
    if (o.Network == "ws") {
      // The server name is "servername", else the "Host" header, else the server's host.
      TransportTLS ws = *stack;
      if (o.ServerName.empty())
        if (std::string host = WSHostHeader(o.WSOpts); !host.empty()) ws.ServerName = host;
      auto w = ws.Config({}, true);
      if (!w.ok()) return w.error();
      ws_tls = *w;
    }
    h2_tls = stack->Options({});
  }
  // Without "servername" the carriers get the full address with its port, while the TLS name above
  // falls back to the bare host. h2_tls stays empty when TLS is off.
  auto carriers = NetworkCarriers::New(o.Network, o.HTTP2Opts, o.HTTPOpts, o.GrpcOpts, h2_tls,
                                       o.ServerName.empty() ? addr : o.ServerName);
  if (!carriers.ok()) return carriers.error();

  BaseOption b = NewBaseOption(o.Basic, o.Name, addr, constant::AdapterType::Vmess, o.UDP);
  b.XUDP = o.XUDP;
  // o and the client are moved from here on; whatever is needed from them has to be taken before
  // this line. addr is a separate string and stays usable.
  auto v = std::make_shared<Vmess>(std::move(b), std::move(o), std::move(*client), std::move(tls));
  v->ws_tls_ = std::move(ws_tls);
  v->carriers_ = std::move(*carriers);
  // Comes last: it needs the dialer made by the constructor and the carriers already in their
  // place in the adapter.
  v->carriers_.StartGrpc(v->dialer_, addr);
  return v;
}

Error Vmess::Close() { return carriers_.Close(); }

Result<net::ConnPtr> Vmess::Dial(const ContextPtr& ctx, const constant::Metadata& metadata) {
  // With keep_cause false a connect error keeps its text but can't be unwrapped to the underlying
  // cause.
  return LayerStream(
      ctx, carriers_.Dial(ctx, dialer_, opt_.Addr), metadata,
      [this](const ContextPtr& c, const net::ConnPtr& raw, const constant::Metadata& m) {
        return StreamConnContext(c, raw, m);
      },
      /*keep_cause=*/false);
}

Result<constant::ConnPtr> Vmess::DialContext(const ContextPtr& ctx,
                                             const constant::MetadataPtr& metadata) {
  return Tracked(Dial(ctx, *metadata));
}

Result<net::ConnPtr> Vmess::StreamTLSConn(const ContextPtr& ctx, const net::ConnPtr& conn) {
  // WebSocket is tested first because it brings its own TLS configuration. Networks that neither
  // branch takes, unknown names included, run as a plain stream, with TLS if configured.
  if (option_.Network == "ws") return StreamWebsocket(ctx, conn);
  if (carriers_.Handles()) return carriers_.Stream(ctx, conn, tls_, option_.Server);
  if (!tls_) return conn;
  return TLSClientHandshake(ctx, conn, tls_);
}

Result<net::ConnPtr> Vmess::StreamWebsocket(const ContextPtr& ctx, const net::ConnPtr& conn) {
  // Host and port of the server address; the headers under their canonical keys. With TLS the
  // layer offers "http/1.1" only, and the server name is "servername", else the "Host" header,
  // else the server's host.
  auto w =
      NewWSConfig(option_.WSOpts, option_.Server, option_.Port, option_.TLS ? ws_tls_ : nullptr);
  return transport::websocket::StreamWebsocketConn(ctx, conn, std::move(w));
}

Result<net::ConnPtr> Vmess::StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                              const constant::Metadata& metadata) {
  auto c = StreamTLSConn(ctx, conn);
  if (!c.ok()) return c.error();
  return ProtocolConn(ctx, *c, metadata);
}

Result<net::ConnPtr> Vmess::ProtocolConn(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         const constant::Metadata& metadata) {
  // A connection that gives no answer counts as one with no handshake pending.
  const bool early = conn->NeedHandshake().value_or(false);
  const bool udp = metadata.NetWork == constant::NetWork::UDP;
  vmess::Destination dest;
  dest.host = !udp && !metadata.Host.empty() ? metadata.Host : metadata.DstIP.String();
  dest.port = metadata.DstPort;
  // The session is opened for a fixed name and port instead of the real target.
  // ListenPacketContext gives the same pair to VmessPacketConn, whose address check would
  // otherwise drop every datagram.
  if (udp && option_.PacketAddr)
    dest = {std::string(transport::packetaddr::kDomain), transport::packetaddr::kPort};
  // XUDP rides a multiplexed-session stream whose frames name every datagram's address.
  const bool mux = udp && option_.XUDP;
  auto dial = [&]() -> Result<net::ConnPtr> {
    if (mux) return client_->DialMuxConn(conn, early);
    if (early)
      return udp ? client_->DialEarlyPacketConn(conn, dest) : client_->DialEarlyConn(conn, dest);
    return udp ? client_->DialPacketConn(conn, dest) : client_->DialConn(conn, dest);
  };
  // An early connection writes no request yet, so there is no exchange for the context to
  // interrupt.
  if (early) return dial();
  auto finish = net::SetupContextForConn(ctx, conn);
  auto c = dial();
  Error err = c.ok() ? Error() : c.error();
  // finish receives the error by pointer and may change it, so err is tested after this call and
  // not c alone.
  finish(&err);
  if (err) return err;
  return c;
}

Result<constant::PacketConnPtr> Vmess::ListenPacketContext(const ContextPtr& ctx,
                                                           const constant::MetadataPtr& metadata) {
  // Has to precede the dial: UDPAddr here and ProtocolConn later both read the resolved DstIP.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto remote = metadata->UDPAddr();
  if (!remote) return Error::New("vmess: the UDP destination has no address");
  auto c = Dial(ctx, *metadata);
  if (!c.ok()) return c.error();
  namespace packetaddr = transport::packetaddr;
  // The ID comes from the client's source and not from the target. NewVmess has cleared PacketAddr
  // when XUDP is on, so the order of these branches agrees with the destination chosen in
  // ProtocolConn.
  if (option_.XUDP) {
    auto id =
        transport::xudp::GlobalIdOf(metadata->SrcIP, metadata->SrcPort, metadata->SourceAddress());
    return NewPacketConn(net::packet::NewThreadSafePacketConn(
                             std::make_shared<transport::xudp::PacketConn>(*c, *remote, id)),
                         Self());
  }
  if (option_.PacketAddr) {
    net::Addr session("udp",
                      net::JoinHostPort(packetaddr::kDomain, std::to_string(packetaddr::kPort)));
    // Two layers: the inner one writes to the fixed session address, the outer one takes the
    // caller's datagrams with their real addresses.
    auto inner = std::make_shared<VmessPacketConn>(*c, session);
    return NewPacketConn(net::packet::NewThreadSafePacketConn(
                             std::make_shared<packetaddr::PacketConn>(inner, session)),
                         Self());
  }
  // Without an encoding the session serves the single remote it was dialled for.
  return NewPacketConn(std::make_shared<VmessPacketConn>(*c, *remote), Self());
}

ProxyKind VmessKind() { return DecodedKind<VmessOption, &NewVmess>("vmess"); }

}  // namespace torvane::adapter::outbound
