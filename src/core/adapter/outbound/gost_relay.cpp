/*
 * Carries streams and packets through a gost relay server. An adapter is made in two steps: the
 * constructor stores the options, and Init turns them into the relay dialer, which can fail.
 * NewGostRelay runs both and returns an adapter only when both succeed, so the dial methods use
 * the relay dialer without checking it. Each dial wraps what the relay returns as a connection of
 * this adapter.
 */
#include "core/adapter/outbound/gost_relay.h"

#include "core/adapter/outbound/conn.h"
#include "core/common/encoding/format.h"

namespace torvane::adapter::outbound {

const structure::RecordInfo& GostRelayOption::Fields() {
  using S = GostRelayOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      EmbedBase<S, AuthOption>("AuthOption"),
      EmbedBase<S, TLSOption>("TLSOption"),
      Field<&S::Forward>("Forward", R"(proxy:"forward,omitempty")"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      Field<&S::Mux>("Mux", R"(proxy:"mux,omitempty")"),
      Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
      Field<&S::ClientFingerprint>("ClientFingerprint", R"(proxy:"client-fingerprint,omitempty")"),
  };
  return info;
}

GostRelay::GostRelay(BaseOption base, GostRelayOption option)
    : Base(std::move(base)), option_(std::move(option)) {}

// The transport has its own option type, so the values are copied one by one. A new option needs
// an entry in Fields to be read from the configuration and a copy here to reach the relay.
Error GostRelay::Init() {
  transport::gost::RelayOption r;
  r.Server = option_.Server;
  r.Port = option_.Port;
  r.Forward = option_.Forward;
  r.TLS = option_.TLS;
  r.Mux = option_.Mux;
  r.SNI = option_.SNI;
  r.Username = option_.UserName;
  r.Password = option_.Password;
  r.SkipCertVerify = option_.SkipCertVerify;
  r.Fingerprint = option_.Fingerprint;
  r.Certificate = option_.Certificate;
  r.PrivateKey = option_.PrivateKey;
  r.ClientFingerprint = option_.ClientFingerprint;
  // The adapter's own dialer (its socket settings, or the dialer proxy) reaches the server.
  auto relay = transport::gost::NewRelayDialer(option_.Basic.NewDialer(DialOptions()), r);
  if (!relay.ok()) return relay.error();
  relay_ = std::move(*relay);
  return Error();
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option) {
  // Checked before anything is built: ports 1 and 65535 pass, 0 and 65536 are refused. The entry's
  // name goes into the message so that the faulty one can be found among many.
  if (option.Server.empty() || option.Port < 1 || option.Port > 65535)
    return Errorf("gost-relay %s requires a valid server and port", option.Name);
  auto g = std::make_shared<GostRelay>(NewBaseOption(option.Basic, option.Name, option.Address(),
                                                     constant::AdapterType::GostRelay, option.UDP),
                                       option);
  // Init reports failure through its return value, which a constructor could not do. On failure
  // the half-built adapter is released here and the caller sees only the error.
  if (Error e = g->Init()) return e;
  return g;
}

Result<constant::ConnPtr> GostRelay::DialContext(const ContextPtr& ctx,
                                                 const constant::MetadataPtr& metadata) {
  // The destination is passed on as the metadata gives it; unlike the packet path, nothing is
  // resolved here first.
  auto c = relay_->DialContext(ctx, "tcp", metadata->RemoteAddress());
  // The server's address is put in front, and %w keeps the cause, so callers can still test for it
  // with Is.
  if (!c.ok()) return Errorf("%s connect error: %w", opt_.Addr, c.error());
  return NewConn(*c, *this);
}

Result<constant::PacketConnPtr> GostRelay::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  const net::AddrPort target(metadata->DstIP.Unmap(), metadata->DstPort);
  auto pc = relay_->ListenPacket(ctx, "udp", "", target);
  if (!pc.ok()) return Errorf("%s udp connect error: %w", opt_.Addr, pc.error());
  return NewPacketConn(*pc, Self());
}

// Starts from the base's answer and replaces a single field, so the other values stay as Base
// reports them.
constant::ProxyInfo GostRelay::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = option_.Mux;
  return info;
}

ProxyKind GostRelayKind() { return DecodedKind<GostRelayOption, &NewGostRelay>("gost-relay"); }

}  // namespace torvane::adapter::outbound
