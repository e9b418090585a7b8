#include "core/adapter/outbound/anytls.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/tls_client.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/uot/uot.h"

namespace torvane::adapter::outbound {

namespace socks5 = transport::socks5;
namespace uot = transport::uot;

const structure::RecordInfo& AnyTLSOption::Fields() {
  using S = AnyTLSOption;
  static const structure::RecordInfo info{
      structure::Embed<&S::Basic>("Basic"),
      structure::Field<&S::Name>("Name", R"(proxy:"name")"),
      structure::EmbedBase<S, ServerOption>("ServerOption"),
      structure::Field<&S::Password>("Password", R"(proxy:"password")"),
      structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
      structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                              R"(proxy:"client-fingerprint,omitempty")"),
      structure::Field<&S::SkipCertVerify>("SkipCertVerify",
                                           R"(proxy:"skip-cert-verify,omitempty")"),
      structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
      structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
      structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
      structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&S::IdleSessionCheckInterval>(
          "IdleSessionCheckInterval", R"(proxy:"idle-session-check-interval,omitempty")"),
      structure::Field<&S::IdleSessionTimeout>("IdleSessionTimeout",
                                               R"(proxy:"idle-session-timeout,omitempty")"),
      structure::Field<&S::MinIdleSession>("MinIdleSession",
                                           R"(proxy:"min-idle-session,omitempty")"),
  };
  return info;
}

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option)
    : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

AnyTLS::~AnyTLS() {
  if (client_) client_->Close();
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  const std::string addr = option.Address();
  auto ech = ParseECHOptions(option.ECHOpts);
  if (!ech.ok()) return ech.error();

  TLSClientOptions t;
  t.ServerName = option.SNI.empty() ? option.Server : option.SNI;
  t.InsecureSkipVerify = option.SkipCertVerify;
  t.NextProtos = option.ALPN;
  t.Fingerprint = option.Fingerprint;
  t.Certificate = option.Certificate;
  t.PrivateKey = option.PrivateKey;
  t.ClientFingerprint = option.ClientFingerprint;
  t.ECH = *ech;
  auto tls = NewTLSClientConfig(t);
  if (!tls.ok()) return tls.error();

  BaseOption b =
      NewBaseOption(option.Basic, option.Name, addr, constant::AdapterType::AnyTLS, option.UDP);
  auto a = std::make_shared<AnyTLS>(std::move(b), option);

  transport::anytls::ClientConfig c;
  c.Password = option.Password;
  c.IdleSessionCheckInterval = std::chrono::seconds(option.IdleSessionCheckInterval);
  c.IdleSessionTimeout = std::chrono::seconds(option.IdleSessionTimeout);
  c.MinIdleSession = static_cast<int>(option.MinIdleSession);
  c.TLS = *tls;
  // The TLS connections to the server go through the adapter's own dialer (interface, routing
  // mark, dialer proxy, IP preference).
  constant::DialerPtr dialer = a->dialer_;
  c.Dial = [dialer, addr](const ContextPtr& ctx) -> Result<net::ConnPtr> {
    auto conn = dialer->DialContext(ctx, "tcp", addr);
    if (!conn.ok()) return Errorf("%s connect error: %w", addr, conn.error());
    return conn;
  };
  a->client_ = std::make_unique<transport::anytls::Client>(Background(), std::move(c));
  return a;
}

Error AnyTLS::Close() {
  client_->Close();
  return Error();
}

Result<constant::ConnPtr> AnyTLS::DialContext(const ContextPtr& ctx,
                                              const constant::MetadataPtr& metadata) {
  auto dest = SerializesSocksAddr(*metadata);
  if (!dest.ok()) return dest.error();
  return Tracked(client_->CreateProxy(ctx, socks5::Addr::FromBytes(*dest)));
}

Result<constant::PacketConnPtr> AnyTLS::ListenPacketContext(const ContextPtr& ctx,
                                                            const constant::MetadataPtr& metadata) {
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto c = client_->CreateProxy(
      ctx, socks5::ParseAddr(std::string(uot::MagicName(uot::kVersion2)) + ":0"));
  if (!c.ok()) return c.error();
  uot::Request req{false,
                   socks5::AddrFromStdAddrPort(net::AddrPort(metadata->DstIP, metadata->DstPort))};
  auto pc = uot::NewConn(*c, true, req);
  return NewPacketConn(net::packet::NewThreadSafePacketConn(pc), Self());
}

ProxyKind AnyTLSKind() { return DecodedKind<AnyTLSOption, &NewAnyTLS>("anytls"); }

}  // namespace torvane::adapter::outbound
