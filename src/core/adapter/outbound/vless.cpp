/*
 * Turns a parsed proxy configuration into an adapter that opens TCP streams and UDP sessions
 * through a VLESS server. NewVless settles the options and prepares the TLS setup, the carriers
 * and the encryption client once; later dials share them. DialContext and ListenPacketContext both
 * go through Dial, which gets a connection and passes it to StreamConnContext, where the carrier,
 * the encryption and the VLESS request are layered in that order. A UDP session then wraps the
 * stream in a packet codec, chosen by the same option flags that shaped the request, so the two
 * choices must stay in step.
 */
#include "core/adapter/outbound/vless.h"

#include <mutex>

#include "core/adapter/convert/convert.h"
#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/packet/packet.h"
#include "core/common/utils/uuid.h"
#include "core/transport/packetaddr/packetaddr.h"
#include "core/transport/websocket/websocket.h"
#include "core/transport/xudp/xudp.h"

namespace torvane::adapter::outbound {

namespace vless = transport::vless;

const structure::RecordInfo& VlessOption::Fields() {
  using S = VlessOption;
  // Built on the first call and kept for the life of the process; initialization of a
  // function-local static is thread-safe, so concurrent first calls are fine and the returned
  // reference stays valid.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Basic>("Basic"),
          Field<&S::Name>("Name", R"(proxy:"name")"),
          EmbedBase<S, ServerOption>("ServerOption"),
          Field<&S::UUID>("UUID", R"(proxy:"uuid")"),
          Field<&S::Flow>("Flow", R"(proxy:"flow,omitempty")"),
          Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
          Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          Field<&S::PacketAddr>("PacketAddr", R"(proxy:"packet-addr,omitempty")"),
          Field<&S::XUDP>("XUDP", R"(proxy:"xudp,omitempty")"),
          Field<&S::PacketEncoding>("PacketEncoding", R"(proxy:"packet-encoding,omitempty")"),
          Field<&S::Encryption>("Encryption", R"(proxy:"encryption,omitempty")"),
          Field<&S::Network>("Network", R"(proxy:"network,omitempty")"),
      },
      CarrierFields<S>(),
      {
          Field<&S::XHTTPOpts>("XHTTPOpts", R"(proxy:"xhttp-opts,omitempty")"),
          Field<&S::WSHeaders>("WSHeaders", R"(proxy:"ws-headers,omitempty")"),
      },
      CertFields<S>(),
      {
          Field<&S::ServerName>("ServerName", R"(proxy:"servername,omitempty")"),
          Field<&S::ClientFingerprint>("ClientFingerprint",
                                       R"(proxy:"client-fingerprint,omitempty")"),
      },
  });
  return info;
}

namespace {

// A UDP session of one destination: a datagram for any other address would reach the
// session's destination instead, so it is refused.
class VlessPacketConn final : public net::PacketConn {
 public:
  VlessPacketConn(std::shared_ptr<vless::PacketConn> pc, net::Addr remote)
      : pc_(std::move(pc)), remote_(std::move(remote)) {}

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    // Addresses are compared by their printed form, so both the IP and the port have to match.
    if (to.String() != remote_.String())
      return {0, Error::New("udp packet dropped due to mismatched remote address")};
    return pc_->WriteTo(p, to);
  }
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    return pc_->ReadFrom(p, from);
  }
  Error Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<vless::PacketConn> pc_;
  net::Addr remote_;
};

}  // namespace

Result<vless::DstAddr> VlessDestination(const constant::Metadata& metadata) {
  const bool udp = metadata.NetWork == constant::NetWork::UDP;
  // With neither a host nor a valid address this branch still runs and yields a domain of length
  // zero, a single 0 byte. A host wins over an address when both are set.
  if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
    // The length goes into one byte below; 256 would be cut to 0 by the cast.
    if (metadata.Host.size() > 255) return vless::ErrBadAddress;
    vless::DstAddr d;
    d.UDP = udp;
    d.Port = metadata.DstPort;
    d.AddrType = vless::kAtypDomain;
    d.Addr.push_back(static_cast<uint8_t>(metadata.Host.size()));
    d.Addr.insert(d.Addr.end(), metadata.Host.begin(), metadata.Host.end());
    return d;
  }
  return vless::DstAddr::FromHost(metadata.DstIP.String(), metadata.DstPort, udp);
}

// The body reads option_ and not the option parameter, which has already been moved from when it
// runs.
Vless::Vless(BaseOption base, VlessOption option, vless::Client client, TLSClientConfigPtr tls)
    : Base(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      tls_(std::move(tls)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption o = option;
  const std::string addr = o.Address();

  std::optional<vless::Addons> addons;
  // A shorter text is ignored rather than refused: "none" has 4 characters and leaves addons
  // empty. "xtls-rprx-vision-udp443" is cut to its first 16 characters and accepted as the Vision
  // flow.
  if (o.Flow.size() >= 16) {
    const std::string flow = o.Flow.substr(0, 16);
    if (flow != vless::kFlowVision) return Errorf("unsupported xtls flow type: %s", flow);
    addons = vless::Addons{std::string(vless::kFlowVision), ""};
  }

  // The UDP encodings: packet-addr when asked by "packet-encoding", else xudp unless
  // packet-addr is on; xudp wins over packet-addr.
  if (o.PacketEncoding == "packet" || o.PacketEncoding == "packetaddr") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  // From here on exactly one of the two flags is set. With both given and no "packet-encoding",
  // neither branch above runs and this line drops PacketAddr; with "packet-encoding: packet" the
  // first branch has already cleared XUDP, even when it was asked for.
  if (o.XUDP) o.PacketAddr = false;

  auto encryption = transport::vless::encryption::NewClient(o.Encryption);
  if (!encryption.ok()) return encryption.error();
  // Built even when TLS is off, so a malformed REALITY key or ECH config fails the construction
  // instead of passing unnoticed.
  auto stack = TransportTLSOf(o, o.ServerName.empty() ? o.Server : o.ServerName);
  if (!stack.ok()) return stack.error();

  const bool ws = o.Network == "ws";
  TLSClientConfigPtr tls;
  // The carriers of h2, http and grpc; the first two and gRPC's TLS offer "h2" alone.
  std::optional<TLSClientOptions> h2_tls;
  if (o.TLS) {
    // WebSocket offers "http/1.1" alone; the name is "servername", else the Host header.
    TransportTLS t = *stack;
    // The Host header's name goes into the local copy only; the stack used for h2_tls and for
    // XHTTP keeps the name derived from "servername" or the server.
    if (ws && o.ServerName.empty())
      if (std::string host = WSHostHeader(o.WSOpts); !host.empty()) t.ServerName = host;
    auto cfg = t.Config(o.ALPN, ws);
    if (!cfg.ok()) return cfg.error();
    tls = *cfg;
    h2_tls = stack->Options({});
  }
  std::optional<XHTTPOptions> xhttp_opts;
  XHTTPEndpoint xhttp_end;
  if (o.Network == "xhttp") {
    auto opts = DecodeXHTTPOptions(o.XHTTPOpts);
    if (!opts.ok()) return opts.error();
    xhttp_opts = *opts;
    XHTTPEndpoint& e = xhttp_end;
    e.server = o.Server;
    e.port = o.Port;
    e.tls = o.TLS;
    e.alpn = o.ALPN;
    e.servername = o.ServerName;
    e.stack = *stack;
  }
  // Without TLS h2_tls is empty here, which tells the carriers to run in the clear.
  auto carriers = NetworkCarriers::New(o.Network, o.HTTP2Opts, o.HTTPOpts, o.GrpcOpts, h2_tls,
                                       o.ServerName.empty() ? addr : o.ServerName);
  if (!carriers.ok()) return carriers.error();

  // The id may also be free text, which UUIDMap turns into a UUID; the server has to be configured
  // with the mapped value.
  const utils::UUID id = utils::UUIDMap(o.UUID);
  vless::Client client(id.bytes, addons);
  BaseOption b = NewBaseOption(o.Basic, o.Name, addr, constant::AdapterType::Vless, o.UDP);
  b.XUDP = o.XUDP;
  // The option is moved away here, so anything needed from it must be read before this line; addr
  // is a separate string and stays usable below.
  auto v = std::make_shared<Vless>(std::move(b), std::move(o), std::move(client), std::move(tls));
  v->carriers_ = std::move(*carriers);
  v->encryption_ = std::move(*encryption);
  // This waits until the adapter exists because dialer_ is created in its constructor. A failure
  // drops the half-built adapter through its shared pointer.
  if (xhttp_opts) {
    // The carrier dials through the adapter's own dialer.
    auto made = NewXHTTPClient(*xhttp_opts, xhttp_end, v->dialer_);
    if (!made.ok()) return made.error();
    v->xhttp_ = *made;
  }
  v->carriers_.StartGrpc(v->dialer_, addr);
  return v;
}

// Both the carriers and the XHTTP client are closed even if the first fails; only the carriers'
// error is reported.
Error Vless::Close() {
  Error e = carriers_.Close();
  if (xhttp_) xhttp_->Close();
  return e;
}

Result<net::ConnPtr> Vless::Carrier(const ContextPtr& ctx, const net::ConnPtr& conn) {
  // The XHTTP session carries its own TLS.
  if (xhttp_) return conn;
  // These carriers take tls_ themselves, so no handshake may be done on the connection before this
  // call.
  if (carriers_.Handles()) return carriers_.Stream(ctx, conn, tls_, option_.Server);
  if (option_.Network != "ws") {
    if (!tls_) return conn;
    return TLSClientHandshake(ctx, conn, tls_);
  }
  // The WebSocket config receives tls_ as well, which is why this path makes no TLSClientHandshake
  // call of its own.
  auto w = NewWSConfig(option_.WSOpts, option_.Server, option_.Port, tls_);
  // A Host given in "ws-opts" turns off both the random host and the browser user agent.
  if (!tls_ && !w.Headers.count("Host")) {
    // Without TLS the request looks like a browser's to some web host.
    w.Headers["Host"] = {convert::RandHost()};
    convert::SetUserAgent(w.Headers);
  }
  return transport::websocket::StreamWebsocketConn(ctx, conn, std::move(w));
}

Result<net::ConnPtr> Vless::StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& raw,
                                              const constant::Metadata& metadata) {
  // finish must run once on each path after this, so failures are collected in out instead of
  // being returned early.
  auto finish = net::SetupContextForConn(ctx, raw);
  Result<net::ConnPtr> out = Error();
  auto carried = Carrier(ctx, raw);
  // The encryption handshake runs over the finished carrier, and its connection replaces the
  // carrier, so the VLESS request is written inside the encrypted layer.
  if (carried.ok() && encryption_) {
    auto encrypted = encryption_->Handshake(*carried);
    if (encrypted.ok())
      carried = net::ConnPtr(*encrypted);
    else
      carried = encrypted.error();
  }
  if (!carried.ok()) {
    out = carried.error();
  } else {
    // A copy, because the host and port are rewritten below and the caller still needs the real
    // destination.
    constant::Metadata m = metadata;
    const bool udp = m.NetWork == constant::NetWork::UDP;
    // With the host cleared, VlessDestination falls through to DstIP. Under packet-addr the fixed
    // domain and port set next take the place of both.
    if (udp) m.Host.clear();  // resolved by the caller
    if (udp && option_.PacketAddr) {
      m.Host = std::string(transport::packetaddr::kDomain);
      m.DstPort = transport::packetaddr::kPort;
    }
    auto dest = VlessDestination(m);
    if (dest.ok() && udp && option_.XUDP) dest->Mux = true;  // command 3, no address
    if (!dest.ok())
      out = dest.error();
    else
      out = client_.StreamConn(*carried, *dest);
  }
  Error err = out.ok() ? Error() : out.error();
  // finish gets a pointer to the error and can change it, so success is judged by err after the
  // call and not by out.
  finish(&err);
  if (err) return err;
  return out;
}

Result<net::ConnPtr> Vless::Dial(const ContextPtr& ctx, const constant::Metadata& metadata) {
  return LayerStream(
      ctx, xhttp_ ? xhttp_->Dial(ctx) : carriers_.Dial(ctx, dialer_, opt_.Addr), metadata,
      [this](const ContextPtr& c, const net::ConnPtr& raw, const constant::Metadata& m) {
        return StreamConnContext(c, raw, m);
      },
      /*keep_cause=*/false);
}

Result<constant::ConnPtr> Vless::DialContext(const ContextPtr& ctx,
                                             const constant::MetadataPtr& metadata) {
  return Tracked(Dial(ctx, *metadata));
}

Result<constant::PacketConnPtr> Vless::ListenPacketContext(const ContextPtr& ctx,
                                                           const constant::MetadataPtr& metadata) {
  // Must precede UDPAddr and the dial, since the request for a UDP session is built from the IP
  // and not from the host name.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto remote = metadata->UDPAddr();
  if (!remote) return Error::New("vless: the UDP destination has no address");
  // A VLESS server takes no UDP request (command 2) under the Vision flow: refused here, with
  // the server's text, rather than sent to be dropped.
  if (option_.Flow.size() >= 16 && !option_.XUDP)
    return Errorf("%s flow does not support UDP", vless::kFlowVision);
  // The network is forced to UDP on a copy, because StreamConnContext and VlessDestination choose
  // the UDP form by this field.
  constant::Metadata m = *metadata;
  m.NetWork = constant::NetWork::UDP;
  auto c = Dial(ctx, m);
  if (!c.ok()) return c.error();
  namespace packetaddr = transport::packetaddr;
  net::PacketConnPtr pc;
  if (option_.XUDP) {
    auto id =
        transport::xudp::GlobalIdOf(metadata->SrcIP, metadata->SrcPort, metadata->SourceAddress());
    pc = std::make_shared<transport::xudp::PacketConn>(*c, *remote, id);
  } else if (option_.PacketAddr) {
    // Names the same domain and port that StreamConnContext put into the request; the real
    // destinations travel inside the packetaddr framing.
    net::Addr session("udp",
                      net::JoinHostPort(packetaddr::kDomain, std::to_string(packetaddr::kPort)));
    pc = std::make_shared<packetaddr::PacketConn>(client_.NewPacketConn(*c, session), session);
  } else {
    // The stream is bound to one remote, so the wrapper refuses datagrams for others.
    pc = std::make_shared<VlessPacketConn>(client_.NewPacketConn(*c, *remote), *remote);
  }
  return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), Self());
}

ProxyKind VlessKind() { return DecodedKind<VlessOption, &NewVless>("vless"); }

}  // namespace torvane::adapter::outbound
