#include "core/adapter/outbound/shadowsocks.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/uot/uot.h"

namespace torvane::adapter::outbound {

namespace socks5 = transport::socks5;
namespace uot = transport::uot;
using transport::shadowsocks::Method;

const structure::RecordInfo& ShadowSocksOption::Fields() {
  using S = ShadowSocksOption;
  static const structure::RecordInfo info{
      structure::Embed<&S::Basic>("Basic"),
      structure::Field<&S::Name>("Name", R"(proxy:"name")"),
      structure::EmbedBase<S, ServerOption>("ServerOption"),
      structure::Field<&S::Password>("Password", R"(proxy:"password")"),
      structure::Field<&S::Cipher>("Cipher", R"(proxy:"cipher")"),
      structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&S::Plugin>("Plugin", R"(proxy:"plugin,omitempty")"),
      structure::Field<&S::PluginOpts>("PluginOpts", R"(proxy:"plugin-opts,omitempty")"),
      structure::Field<&S::UDPOverTCP>("UDPOverTCP", R"(proxy:"udp-over-tcp,omitempty")"),
      structure::Field<&S::UDPOverTCPVersion>("UDPOverTCPVersion",
                                              R"(proxy:"udp-over-tcp-version,omitempty")"),
      structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                              R"(proxy:"client-fingerprint,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& SimpleObfsOption::Fields() {
  using S = SimpleObfsOption;
  static const structure::RecordInfo info{
      structure::Field<&S::Mode>("Mode", R"(obfs:"mode,omitempty")"),
      structure::Field<&S::Host>("Host", R"(obfs:"host,omitempty")"),
  };
  return info;
}

namespace {
// Plug-in options: weakly typed, keys as written ("_" is not read as "-").
const structure::Decoder& PluginDecoder() {
  static const structure::Decoder d({"obfs", true, nullptr});
  return d;
}
}  // namespace

ShadowSocks::ShadowSocks(BaseOption base, ShadowSocksOption option,
                         transport::shadowsocks::MethodPtr method, std::string obfs_mode,
                         SimpleObfsOption obfs)
    : Base(std::move(base)),
      method_(std::move(method)),
      option_(std::move(option)),
      obfs_mode_(std::move(obfs_mode)),
      obfs_(std::move(obfs)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  const std::string addr = option.Address();
  auto method = Method::New(option.Cipher, option.Password);
  if (!method.ok())
    return Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, method.error());

  ShadowSocksOption o = option;
  std::string obfs_mode;
  SimpleObfsOption obfs;
  if (o.Plugin == "obfs") {
    if (Error e = PluginDecoder().Decode(o.PluginOpts, &obfs))
      return Errorf("ss %s initialize obfs error: %w", addr, e);
    if (obfs.Mode != "tls" && obfs.Mode != "http")
      return Errorf("ss %s obfs mode error: %s", addr, obfs.Mode);
    obfs_mode = obfs.Mode;
  }
  // The other plug-ins are not built yet: a configured one fails construction rather than
  // sending the stream undisguised.
  static const char* const kPlugins[] = {"v2ray-plugin", "gost-plugin", "shadow-tls", "restls",
                                         "kcptun"};
  for (const char* p : kPlugins)
    if (o.Plugin == p) return Errorf("ss %s plugin %s is not available yet", addr, o.Plugin);

  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = uot::kVersion1;
  if (o.UDPOverTCPVersion != uot::kVersion1 && o.UDPOverTCPVersion != uot::kVersion2)
    return Errorf("ss %s unknown udp over tcp protocol version: %d", addr, o.UDPOverTCPVersion);

  BaseOption b = NewBaseOption(o.Basic, o.Name, addr, constant::AdapterType::Shadowsocks, o.UDP);
  return std::make_shared<ShadowSocks>(std::move(b), std::move(o), std::move(*method),
                                       std::move(obfs_mode), std::move(obfs));
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<constant::ConnPtr> ShadowSocks::DialContext(const ContextPtr& ctx,
                                                   const constant::MetadataPtr& metadata) {
  return DialStream(ctx, metadata,
                    [this](const ContextPtr& c, const net::ConnPtr& conn,
                           const constant::Metadata& m) { return StreamConnContext(c, conn, m); });
}

Result<net::ConnPtr> ShadowSocks::StreamConnContext(const ContextPtr& ctx,
                                                    const net::ConnPtr& carrier,
                                                    const constant::Metadata& metadata) {
  net::ConnPtr conn = carrier;
  if (obfs_mode_ == "tls") conn = transport::simpleobfs::NewTLSObfs(conn, obfs_.Host);
  if (obfs_mode_ == "http")
    conn = transport::simpleobfs::NewHTTPObfs(conn, obfs_.Host, std::to_string(option_.Port));
  socks5::Addr dest;
  if (metadata.NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    dest = socks5::ParseAddr(std::string(uot::MagicName(option_.UDPOverTCPVersion)) + ":0");
  } else {
    auto b = SerializesSocksAddr(metadata);
    if (!b.ok()) return b.error();
    dest = socks5::Addr::FromBytes(*b);
  }
  // A carrier that has not sent its own handshake yet (TCP Fast Open) takes the request with
  // the first write.
  if (conn->NeedHandshake().value_or(false)) return method_->DialEarlyConn(conn, dest);
  auto finish = net::SetupContextForConn(ctx, conn);
  auto c = method_->DialConn(conn, dest);
  Error err = c.ok() ? Error() : c.error();
  finish(&err);
  if (err) return err;
  return c;
}

Result<constant::PacketConnPtr> ShadowSocks::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  if (option_.UDPOverTCP) {
    auto stream = DialContext(ctx, metadata);
    if (!stream.ok()) return stream.error();
    if (Error e = ResolveUDP(ctx, *metadata)) {
      (*stream)->Close();
      return e;
    }
    const bool v2 = option_.UDPOverTCPVersion == uot::kVersion2;
    uot::Request req{
        false, socks5::AddrFromStdAddrPort(net::AddrPort(metadata->DstIP, metadata->DstPort))};
    auto pc = uot::NewConn(*stream, v2, req);
    return NewPacketConn(net::packet::NewThreadSafePacketConn(pc), Self());
  }
  if (!method_->Cipher()->SupportsPackets())
    return Errorf("ss %s: UDP of method %s is not supported yet (use udp-over-tcp)", opt_.Addr,
                  option_.Cipher);
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto server = ResolveUDPAddr(ctx, "udp", opt_.Addr, opt_.Prefer);
  if (!server.ok()) return server.error();
  auto pc = dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc.ok()) return pc.error();
  return NewPacketConn(method_->DialPacketConn(*pc, net::Addr::UDP(*server)), Self());
}

ProxyKind ShadowSocksKind() { return DecodedKind<ShadowSocksOption, &NewShadowSocks>("ss"); }

}  // namespace torvane::adapter::outbound
