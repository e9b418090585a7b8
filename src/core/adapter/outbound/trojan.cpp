/*
 * Builds Trojan adapters from decoded options and opens their streams and UDP sessions. NewTrojan
 * does once what later dials share: defaults, the optional Shadowsocks cipher, the TLS
 * configuration and the gRPC carrier. Dial then takes a connection from carriers_, and
 * StreamConnContext wraps it and writes the header. TCP and UDP share this path and differ in the
 * command; a UDP session is such a stream with a packet layer on top.
 */
#include "core/adapter/outbound/trojan.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/trojan/trojan.h"
#include "core/transport/websocket/websocket.h"

namespace torvane::adapter::outbound {

namespace socks5 = transport::socks5;
namespace trojan = transport::trojan;

const structure::RecordInfo& TrojanSSOption::Fields() {
  using S = TrojanSSOption;
  static const structure::RecordInfo info{
      Field<&S::Enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
      Field<&S::Method>("Method", R"(proxy:"method,omitempty")"),
      Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& TrojanOption::Fields() {
  using S = TrojanOption;
  // The lists are joined because the certificate fields come as a ready-made group. The static is
  // filled on the first call and shared afterwards. ALPN is optional so that a missing key differs
  // from an empty list.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Basic>("Basic"),
          Field<&S::Name>("Name", R"(proxy:"name")"),
          EmbedBase<S, ServerOption>("ServerOption"),
          Field<&S::Password>("Password", R"(proxy:"password")"),
          Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
      },
      CertFields<S>(),
      {
          Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          Field<&S::Network>("Network", R"(proxy:"network,omitempty")"),
          Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          Field<&S::RealityOpts>("RealityOpts", R"(proxy:"reality-opts,omitempty")"),
          Field<&S::GrpcOpts>("GrpcOpts", R"(proxy:"grpc-opts,omitempty")"),
          Field<&S::WSOpts>("WSOpts", R"(proxy:"ws-opts,omitempty")"),
          Field<&S::SSOpts>("SSOpts", R"(proxy:"ss-opts,omitempty")"),
          Field<&S::ClientFingerprint>("ClientFingerprint",
                                       R"(proxy:"client-fingerprint,omitempty")"),
      },
  });
  return info;
}

// key_ is computed from option_, not from the parameter, which has already been moved from; this
// relies on option_ being declared before key_. carriers_ is left for NewTrojan to fill when gRPC
// is chosen.
Trojan::Trojan(BaseOption base, TrojanOption option, TLSClientConfigPtr tls,
               transport::shadowsocks::core::CipherPtr ss)
    : Base(std::move(base)),
      option_(std::move(option)),
      key_(trojan::Key(option_.Password)),
      tls_(std::move(tls)),
      ss_(std::move(ss)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  // Defaults go into a copy, leaving the caller's options as they were. The address is taken early
  // because o is later moved into the adapter, while StartGrpc still needs it.
  TrojanOption o = option;
  const std::string addr = o.Address();
  // Must precede TransportTLSOf, which is given the final name.
  if (o.SNI.empty()) o.SNI = o.Server;

  auto stack = TransportTLSOf(o, o.SNI);
  if (!stack.ok()) return stack.error();
  const bool ws = o.Network == "ws";

  transport::shadowsocks::core::CipherPtr ss;
  // Method and password are looked at only when the layer is on, so a disabled one naming an
  // unknown method still builds.
  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return Error::New("empty password");
    if (o.SSOpts.Method.empty()) o.SSOpts.Method = "AES-128-GCM";
    auto c = transport::shadowsocks::core::PickCipher(o.SSOpts.Method, {}, o.SSOpts.Password);
    if (!c.ok()) return c.error();
    ss = std::move(*c);
  }

  // TLS is always on: "alpn" as given, else what the carrier speaks.
  std::vector<std::string> alpn = o.ALPN ? *o.ALPN
                                  : ws   ? std::vector<std::string>{"http/1.1"}
                                         : std::vector<std::string>{"h2", "http/1.1"};
  TLSClientOptions t = stack->Options(alpn, ws);
  // For example, a configured ["h2"] is offered on WebSocket as well, while a missing key gives
  // ["http/1.1"].
  if (ws) t.NextProtos = std::move(alpn);  // "alpn" stands on the WebSocket carrier too
  auto tls = NewTLSClientConfig(t);
  if (!tls.ok()) return tls.error();

  // gRPC: its own TLS (always on, offering "h2"), the requests naming "sni".
  std::optional<NetworkCarriers> carriers;
  if (o.Network == "grpc") {
    auto c = NetworkCarriers::New(o.Network, {}, {}, o.GrpcOpts, t, o.SNI);
    if (!c.ok()) return c.error();
    carriers = std::move(*c);
  }

  BaseOption b = NewBaseOption(o.Basic, o.Name, addr, constant::AdapterType::Trojan, o.UDP);
  auto tj = std::make_shared<Trojan>(std::move(b), std::move(o), std::move(*tls), std::move(ss));
  // The carriers wait in the optional until the adapter exists, because StartGrpc needs the
  // dialer_ its constructor made. They are moved into the adapter first and started there.
  if (carriers) {
    tj->carriers_ = std::move(*carriers);
    tj->carriers_.StartGrpc(tj->dialer_, addr);
  }
  return tj;
}

Error Trojan::Close() { return carriers_.Close(); }

Result<net::ConnPtr> Trojan::Carrier(const ContextPtr& ctx, const net::ConnPtr& conn) {
  if (carriers_.gun) return conn;  // the gRPC stream carries its own TLS
  if (option_.Network != "ws") return TLSClientHandshake(ctx, conn, tls_);
  // WebSocket, always over TLS: the Host header and the server name are "sni" unless a
  // "Host" header is configured; the TLS layer offers "http/1.1" unless "alpn" says otherwise.
  auto w = NewWSConfig(option_.WSOpts, option_.SNI, option_.Port, tls_);
  return transport::websocket::StreamWebsocketConn(ctx, conn, std::move(w));
}

Result<net::ConnPtr> Trojan::StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& raw,
                                               const constant::Metadata& metadata) {
  auto carried = Carrier(ctx, raw);
  if (!carried.ok()) return carried.error();
  net::ConnPtr conn = *carried;
  // Wrapping comes before the header is written, so header and payload both pass through
  // Shadowsocks.
  if (ss_) conn = ss_->StreamConn(conn);

  auto dest = SerializesSocksAddr(metadata);
  if (!dest.ok()) return dest.error();
  const uint8_t command =
      metadata.NetWork == constant::NetWork::UDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  // Ties the header write to ctx. finish gets the address of err and may replace it, so err is
  // tested only after that call. No reply is read here, so a server that does not know the key
  // goes unnoticed and the dial still succeeds.
  auto finish = net::SetupContextForConn(ctx, conn);
  Error err = trojan::WriteHeader(*conn, key_, command, socks5::Addr::FromBytes(*dest));
  finish(&err);
  if (err) return err;
  return conn;
}

Result<net::ConnPtr> Trojan::Dial(const ContextPtr& ctx, const constant::Metadata& metadata) {
  return LayerStream(ctx, carriers_.Dial(ctx, dialer_, opt_.Addr), metadata,
                     [this](const ContextPtr& c, const net::ConnPtr& raw,
                            const constant::Metadata& m) { return StreamConnContext(c, raw, m); });
}

Result<constant::ConnPtr> Trojan::DialContext(const ContextPtr& ctx,
                                              const constant::MetadataPtr& metadata) {
  return Tracked(Dial(ctx, *metadata));
}

Result<constant::PacketConnPtr> Trojan::ListenPacketContext(const ContextPtr& ctx,
                                                            const constant::MetadataPtr& metadata) {
  // Runs before the copy, so whatever it stores in the metadata is carried over. Marking the copy
  // as UDP makes StreamConnContext send kCommandUDP and leaves the caller's network field alone.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  constant::Metadata m = *metadata;
  m.NetWork = constant::NetWork::UDP;
  auto c = Dial(ctx, m);
  if (!c.ok()) return c.error();
  // Several tasks may send on one session: each datagram, split or not, goes out whole.
  auto pc = net::packet::NewThreadSafePacketConn(std::make_shared<trojan::PacketConn>(*c));
  return NewPacketConn(std::move(pc), Self());
}

ProxyKind TrojanKind() { return DecodedKind<TrojanOption, &NewTrojan>("trojan"); }

}  // namespace torvane::adapter::outbound
