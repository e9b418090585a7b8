/*
 * Connects through a Shadowsocks server, with an optional plug-in between the server connection
 * and the cipher. NewShadowSocks builds the cipher method, then the plug-in state, then the
 * adapter, and the first failure ends it. DialContext obtains a carrier, a TCP connection or a KCP
 * stream, and StreamConnContext wraps it and sends the destination through the method.
 * ListenPacketContext reuses that path for UDP over TCP, or else wraps a UDP socket in the method.
 * The ObfsMode string ties set-up to dialing: NewPlugin writes it and WrapCarrier acts on it.
 */
#include "core/adapter/outbound/shadowsocks.h"

#include <chrono>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/packet/packet.h"
#include "core/ntp/ntp.h"
#include "core/transport/gost/gost.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/uot/uot.h"

namespace torvane::adapter::outbound {

namespace socks5 = transport::socks5;
namespace uot = transport::uot;
using transport::shadowsocks::Method;

const structure::RecordInfo& ShadowSocksOption::Fields() {
  using S = ShadowSocksOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      Field<&S::Password>("Password", R"(proxy:"password")"),
      Field<&S::Cipher>("Cipher", R"(proxy:"cipher")"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      Field<&S::Plugin>("Plugin", R"(proxy:"plugin,omitempty")"),
      Field<&S::PluginOpts>("PluginOpts", R"(proxy:"plugin-opts,omitempty")"),
      Field<&S::UDPOverTCP>("UDPOverTCP", R"(proxy:"udp-over-tcp,omitempty")"),
      Field<&S::UDPOverTCPVersion>("UDPOverTCPVersion",
                                   R"(proxy:"udp-over-tcp-version,omitempty")"),
      Field<&S::ClientFingerprint>("ClientFingerprint", R"(proxy:"client-fingerprint,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& SimpleObfsOption::Fields() {
  using S = SimpleObfsOption;
  static const structure::RecordInfo info{
      Field<&S::Mode>("Mode", R"(obfs:"mode,omitempty")"),
      Field<&S::Host>("Host", R"(obfs:"host,omitempty")"),
  };
  return info;
}

// This table is embedded in the v2ray one below, so a key added here can be read for both
// WebSocket plug-ins.
const structure::RecordInfo& GostObfsOption::Fields() {
  using S = GostObfsOption;
  static const structure::RecordInfo info{
      Field<&S::Mode>("Mode", R"(obfs:"mode")"),
      Field<&S::Host>("Host", R"(obfs:"host,omitempty")"),
      Field<&S::Path>("Path", R"(obfs:"path,omitempty")"),
      Field<&S::TLS>("TLS", R"(obfs:"tls,omitempty")"),
      Field<&S::ECHOpts>("ECHOpts", R"(obfs:"ech-opts,omitempty")"),
      Field<&S::Fingerprint>("Fingerprint", R"(obfs:"fingerprint,omitempty")"),
      Field<&S::Certificate>("Certificate", R"(obfs:"certificate,omitempty")"),
      Field<&S::PrivateKey>("PrivateKey", R"(obfs:"private-key,omitempty")"),
      Field<&S::Headers>("Headers", R"(obfs:"headers,omitempty")"),
      Field<&S::SkipCertVerify>("SkipCertVerify", R"(obfs:"skip-cert-verify,omitempty")"),
      Field<&S::Mux>("Mux", R"(obfs:"mux,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& V2rayObfsOption::Fields() {
  using S = V2rayObfsOption;
  static const structure::RecordInfo info{
      EmbedBase<S, GostObfsOption>("GostObfsOption"),
      Field<&S::V2rayHttpUpgrade>("V2rayHttpUpgrade", R"(obfs:"v2ray-http-upgrade,omitempty")"),
      Field<&S::V2rayHttpUpgradeFastOpen>("V2rayHttpUpgradeFastOpen",
                                          R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& ShadowTLSPluginOption::Fields() {
  using S = ShadowTLSPluginOption;
  static const structure::RecordInfo info{
      Field<&S::Password>("Password", R"(obfs:"password,omitempty")"),
      Field<&S::Host>("Host", R"(obfs:"host")"),
      Field<&S::Fingerprint>("Fingerprint", R"(obfs:"fingerprint,omitempty")"),
      Field<&S::Certificate>("Certificate", R"(obfs:"certificate,omitempty")"),
      Field<&S::PrivateKey>("PrivateKey", R"(obfs:"private-key,omitempty")"),
      Field<&S::SkipCertVerify>("SkipCertVerify", R"(obfs:"skip-cert-verify,omitempty")"),
      Field<&S::Version>("Version", R"(obfs:"version,omitempty")"),
      Field<&S::ALPN>("ALPN", R"(obfs:"alpn,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& RestlsOption::Fields() {
  using S = RestlsOption;
  static const structure::RecordInfo info{
      Field<&S::Password>("Password", R"(obfs:"password")"),
      Field<&S::Host>("Host", R"(obfs:"host")"),
      Field<&S::VersionHint>("VersionHint", R"(obfs:"version-hint")"),
      Field<&S::RestlsScript>("RestlsScript", R"(obfs:"restls-script,omitempty")"),
  };
  return info;
}

// S is the transport's Config and not KcpTunOption, as the settings are members of that type. The
// keys are the member names in lower case, except for NoCongestion, which is read from "nc".
const structure::RecordInfo& KcpTunOption::Fields() {
  using S = transport::kcp::Config;
  static const structure::RecordInfo info{
      Field<&S::Key>("Key", R"(obfs:"key,omitempty")"),
      Field<&S::Crypt>("Crypt", R"(obfs:"crypt,omitempty")"),
      Field<&S::Mode>("Mode", R"(obfs:"mode,omitempty")"),
      Field<&S::Conn>("Conn", R"(obfs:"conn,omitempty")"),
      Field<&S::AutoExpire>("AutoExpire", R"(obfs:"autoexpire,omitempty")"),
      Field<&S::ScavengeTTL>("ScavengeTTL", R"(obfs:"scavengettl,omitempty")"),
      Field<&S::MTU>("MTU", R"(obfs:"mtu,omitempty")"),
      Field<&S::RateLimit>("RateLimit", R"(obfs:"ratelimit,omitempty")"),
      Field<&S::SndWnd>("SndWnd", R"(obfs:"sndwnd,omitempty")"),
      Field<&S::RcvWnd>("RcvWnd", R"(obfs:"rcvwnd,omitempty")"),
      Field<&S::DataShard>("DataShard", R"(obfs:"datashard,omitempty")"),
      Field<&S::ParityShard>("ParityShard", R"(obfs:"parityshard,omitempty")"),
      Field<&S::DSCP>("DSCP", R"(obfs:"dscp,omitempty")"),
      Field<&S::NoComp>("NoComp", R"(obfs:"nocomp,omitempty")"),
      Field<&S::AckNodelay>("AckNodelay", R"(obfs:"acknodelay,omitempty")"),
      Field<&S::NoDelay>("NoDelay", R"(obfs:"nodelay,omitempty")"),
      Field<&S::Interval>("Interval", R"(obfs:"interval,omitempty")"),
      Field<&S::Resend>("Resend", R"(obfs:"resend,omitempty")"),
      Field<&S::NoCongestion>("NoCongestion", R"(obfs:"nc,omitempty")"),
      Field<&S::SockBuf>("SockBuf", R"(obfs:"sockbuf,omitempty")"),
      Field<&S::SmuxVer>("SmuxVer", R"(obfs:"smuxver,omitempty")"),
      Field<&S::SmuxBuf>("SmuxBuf", R"(obfs:"smuxbuf,omitempty")"),
      Field<&S::FrameSize>("FrameSize", R"(obfs:"framesize,omitempty")"),
      Field<&S::StreamBuf>("StreamBuf", R"(obfs:"streambuf,omitempty")"),
      Field<&S::KeepAlive>("KeepAlive", R"(obfs:"keepalive,omitempty")"),
  };
  return info;
}

namespace {
// Plug-in options: weakly typed, keys as written ("_" is not read as "-").
const structure::Decoder& PluginDecoder() {
  // The first setting names the tag that the plug-in tables above are written with, obfs where the
  // proxy entry itself uses proxy.
  static const structure::Decoder d({"obfs", true, nullptr});
  return d;
}
}  // namespace

namespace {

// The WebSocket plug-in settings from their decoded options; the TLS keys count only with "tls".
template <typename T>
Result<transport::v2rayplugin::Option> WebsocketPlugin(const T& o, ShadowSocksPlugin& p) {
  transport::v2rayplugin::Option w;
  w.Host = o.Host;
  w.Path = o.Path;
  w.Headers = o.Headers;
  w.Mux = o.Mux;
  // Compiled in for the v2ray options alone. The gost instance has no such settings, and an
  // ordinary if would still have to compile for it.
  if constexpr (std::is_same_v<T, V2rayObfsOption>) {
    w.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
    w.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
  }
  if (o.TLS) {
    w.TLS = true;
    w.SkipCertVerify = o.SkipCertVerify;
    w.Fingerprint = o.Fingerprint;
    w.Certificate = o.Certificate;
    w.PrivateKey = o.PrivateKey;
    auto ech = ParseECHOptions(o.ECHOpts);
    if (!ech.ok()) return ech.error();
    w.ECH = *ech;
    // Comes after the certificate and ECH settings are in w, because the configuration is made
    // from w as it stands. The result is kept in p, so bad TLS settings fail when the adapter is
    // built, and later dials reuse the one configuration.
    auto cfg = transport::v2rayplugin::PluginTLSConfig(w);
    if (!cfg.ok()) return cfg.error();
    p.WebsocketTLS = *cfg;
  }
  return w;
}

// Sets up the plug-in named by option.Plugin; kcptun also switches UDP over TCP on.
Result<ShadowSocksPlugin> NewPlugin(ShadowSocksOption& o, const std::string& addr) {
  // A plug-in name that matches none of the branches leaves p as constructed and is not an error.
  // In the branches, ObfsMode is set last, after decoding and checks have succeeded.
  ShadowSocksPlugin p;
  const structure::Decoder& d = PluginDecoder();
  if (o.Plugin == "obfs") {
    if (Error e = d.Decode(o.PluginOpts, &p.Obfs))
      return Errorf("ss %s initialize obfs error: %w", addr, e);
    // For this plug-in the mode itself, "tls" or "http", becomes ObfsMode, so the two values must
    // match the strings that WrapCarrier compares with.
    if (p.Obfs.Mode != "tls" && p.Obfs.Mode != "http")
      return Errorf("ss %s obfs mode error: %s", addr, p.Obfs.Mode);
    p.ObfsMode = p.Obfs.Mode;
  } else if (o.Plugin == "v2ray-plugin") {
    V2rayObfsOption opts;
    if (Error e = d.Decode(o.PluginOpts, &opts))
      return Errorf("ss %s initialize v2ray-plugin error: %w", addr, e);
    if (opts.Mode != "websocket") return Errorf("ss %s obfs mode error: %s", addr, opts.Mode);
    auto w = WebsocketPlugin(opts, p);
    if (!w.ok()) return Errorf("ss %s initialize v2ray-plugin error: %w", addr, w.error());
    // Both WebSocket plug-ins share one ObfsMode. WrapCarrier tells them apart by which of V2ray
    // and Gost is set, so a branch must fill its own and leave the other alone.
    p.V2ray = std::move(*w);
    p.ObfsMode = "websocket";
  } else if (o.Plugin == "gost-plugin") {
    GostObfsOption opts;
    if (Error e = d.Decode(o.PluginOpts, &opts))
      return Errorf("ss %s initialize gost-plugin error: %w", addr, e);
    if (opts.Mode != "websocket") return Errorf("ss %s obfs mode error: %s", addr, opts.Mode);
    auto w = WebsocketPlugin(opts, p);
    if (!w.ok()) return Errorf("ss %s initialize gost-plugin error: %w", addr, w.error());
    p.Gost = std::move(*w);
    p.ObfsMode = "websocket";
  } else if (o.Plugin == "shadow-tls") {
    ShadowTLSPluginOption opts;
    if (Error e = d.Decode(o.PluginOpts, &opts))
      return Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, e);
    ShadowTLSOption t;
    t.Password = opts.Password;
    t.Host = opts.Host;
    t.Fingerprint = opts.Fingerprint;
    t.Certificate = opts.Certificate;
    t.PrivateKey = opts.PrivateKey;
    // The client fingerprint is taken from the proxy entry, not from the plug-in's options; restls
    // below does the same.
    t.ClientFingerprint = o.ClientFingerprint;
    t.SkipCertVerify = opts.SkipCertVerify;
    t.Version = opts.Version;
    // A list that was set is used as it is, even an empty one; the default of h2 and http/1.1
    // applies just when the option holds no list.
    t.ALPN = opts.ALPN ? *opts.ALPN : std::vector<std::string>{"h2", "http/1.1"};
    p.ShadowTLS = std::move(t);
    p.ObfsMode = "shadow-tls";
  } else if (o.Plugin == "restls") {
    RestlsOption opts;
    if (Error e = d.Decode(o.PluginOpts, &opts))
      return Errorf("ss %s initialize restls-plugin error: %w", addr, e);
    transport::restls::RestlsOption r;
    r.Password = opts.Password;
    r.Host = opts.Host;
    r.VersionHint = opts.VersionHint;
    r.RestlsScript = opts.RestlsScript;
    r.ClientFingerprint = o.ClientFingerprint;
    // The configuration is made once here and shared by later dials, so a bad version hint or
    // script shows up as a set-up error and not on the first connection.
    auto config = transport::restls::NewClientConfig(r);
    if (!config.ok())
      return Errorf("ss %s initialize restls-plugin error: %w", addr, config.error());
    p.Restls = std::move(*config);
    p.ObfsMode = "restls";
  } else if (o.Plugin == "kcptun") {
    KcpTunOption opts;
    if (Error e = d.Decode(o.PluginOpts, &opts))
      return Errorf("ss %s initialize kcptun-plugin error: %w", addr, e);
    // k refers to opts and copies nothing, so the client has to be created before opts is moved
    // into p below.
    const transport::kcp::Config& k = opts;
    auto client = transport::kcp::Client::New(k);
    if (!client.ok())
      return Errorf("ss %s initialize kcptun-plugin error: %w", addr, client.error());
    p.KcpClient = *client;
    p.Kcptun = std::move(opts);
    p.ObfsMode = "kcptun";
    // Writes to the option record that the adapter will keep, which is why o is a non-const
    // reference. From then on UDP travels through the KCP stream, even where the entry left
    // udp-over-tcp off.
    o.UDPOverTCP = true;
  }
  return p;
}

}  // namespace

ShadowSocks::ShadowSocks(BaseOption base, ShadowSocksOption option,
                         transport::shadowsocks::MethodPtr method, ShadowSocksPlugin plugin)
    : Base(std::move(base)),
      method_(std::move(method)),
      option_(std::move(option)),
      plugin_(std::move(plugin)) {
  // Reads option_ and not the parameter option, which has already been moved from. It stands in
  // the body because the base and the members must be ready first.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  const std::string addr = option.Address();
  // The 2022 methods stamp their requests with the corrected clock.
  auto method = Method::New(option.Cipher, option.Password, [] {
    return static_cast<int64_t>(std::chrono::system_clock::to_time_t(ntp::Now()));
  });
  if (!method.ok())
    return Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, method.error());

  // Works on a copy, since NewPlugin may switch UDPOverTCP on and the version may be filled in
  // below; the caller's record stays unchanged. Code after this point has to read o, not option,
  // to see those changes.
  ShadowSocksOption o = option;
  auto plugin = NewPlugin(o, addr);
  if (!plugin.ok()) return plugin.error();

  // Zero selects version 1. Once the check below has passed, the version is one of two values,
  // which lets ListenPacketContext reduce it to a single flag.
  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = uot::kVersion1;
  if (o.UDPOverTCPVersion != uot::kVersion1 && o.UDPOverTCPVersion != uot::kVersion2)
    return Errorf("ss %s unknown udp over tcp protocol version: %d", addr, o.UDPOverTCPVersion);

  // Built in a statement of its own because it reads o, which the next statement gives away to the
  // adapter.
  BaseOption b = NewBaseOption(o.Basic, o.Name, addr, constant::AdapterType::Shadowsocks, o.UDP);
  return std::make_shared<ShadowSocks>(std::move(b), std::move(o), std::move(*method),
                                       std::move(*plugin));
}

Result<constant::ConnPtr> ShadowSocks::DialContext(const ContextPtr& ctx,
                                                   const constant::MetadataPtr& metadata) {
  // The KCP tunnel is the carrier itself: no TCP connection is opened without it.
  if (plugin_.KcpClient) {
    // Gives the KCP client a UDP socket together with the server's address. It looks the server up
    // on each call and uses the context it is handed, not the ctx of the dial. It captures this as
    // a plain pointer, so it must not be called after the adapter is gone.
    transport::kcp::DialFn dial =
        [this](const ContextPtr& c) -> Result<std::pair<net::PacketConnPtr, net::Addr>> {
      auto server = ResolveUDPAddr(c, "udp", opt_.Addr, opt_.Prefer);
      if (!server.ok()) return server.error();
      auto pc = dialer_->ListenPacket(c, "udp", "", *server);
      if (!pc.ok()) return pc.error();
      return std::pair{*pc, net::Addr::UDP(*server)};
    };
    auto stream = plugin_.KcpClient->OpenStream(ctx, dial);
    if (!stream.ok()) return Errorf("%s connect error: %w", opt_.Addr, stream.error());
    auto c = StreamConnContext(ctx, *stream, *metadata);
    // The stream was opened in this method and no one else holds it yet, so a failed wrap or
    // request has to close it here.
    if (!c.ok()) {
      (*stream)->Close();
      return c.error();
    }
    return NewConn(*c, *this);
  }
  // Without KCP, DialStream supplies the connection and the callback runs the same
  // StreamConnContext on it, so both carriers get the same layers.
  return DialStream(ctx, metadata,
                    [this](const ContextPtr& c, const net::ConnPtr& conn,
                           const constant::Metadata& m) { return StreamConnContext(c, conn, m); });
}

// Puts the layers on in order: the plug-in's wrap around the carrier first, then the cipher method
// on top, which is told the destination. Errors are returned without closing the carrier, which
// stays the caller's to close.
Result<net::ConnPtr> ShadowSocks::StreamConnContext(const ContextPtr& ctx,
                                                    const net::ConnPtr& carrier,
                                                    const constant::Metadata& metadata) {
  // WrapCarrier raises this for shadow-tls and restls, so that the request is held back for them
  // whatever NeedHandshake reports.
  bool deferred = false;
  auto wrapped = WrapCarrier(ctx, carrier, &deferred);
  if (!wrapped.ok()) return wrapped.error();
  net::ConnPtr conn = *wrapped;
  socks5::Addr dest;
  if (metadata.NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    // The server is asked for a reserved name with port 0 in place of the real destination. For a
    // datagram flow to port 53, the 53 does not appear here; it travels in the request that
    // ListenPacketContext builds. The name depends on the version, so both steps must use the same
    // UDPOverTCPVersion.
    dest = socks5::ParseAddr(std::string(uot::MagicName(option_.UDPOverTCPVersion)) + ":0");
  } else {
    auto b = SerializesSocksAddr(metadata);
    if (!b.ok()) return b.error();
    dest = socks5::Addr::FromBytes(*b);
  }
  // A carrier that has not sent its own handshake yet (TCP Fast Open) takes the request with
  // the first write.
  if (deferred || conn->NeedHandshake().value_or(false)) return method_->DialEarlyConn(conn, dest);
  // Ties the connection to ctx while the request is being sent. finish receives a pointer to err
  // and can change it, so the outcome is judged by err after that call and not by c alone.
  auto finish = net::SetupContextForConn(ctx, conn);
  auto c = method_->DialConn(conn, dest);
  Error err = c.ok() ? Error() : c.error();
  finish(&err);
  if (err) return err;
  return c;
}

Result<net::ConnPtr> ShadowSocks::WrapCarrier(const ContextPtr& ctx, const net::ConnPtr& conn,
                                              bool* deferred) {
  const std::string& mode = plugin_.ObfsMode;
  if (mode == "tls") return transport::simpleobfs::NewTLSObfs(conn, plugin_.Obfs.Host);
  if (mode == "http")
    return transport::simpleobfs::NewHTTPObfs(conn, plugin_.Obfs.Host,
                                              std::to_string(option_.Port));
  // NewPlugin fills one of V2ray and Gost before it sets this mode, so Gost holds a value whenever
  // V2ray does not. WebsocketTLS is passed in both cases and is filled in just when the plug-in
  // options have tls on.
  if (mode == "websocket") {
    auto c =
        plugin_.V2ray
            ? transport::v2rayplugin::NewV2rayObfs(ctx, conn, *plugin_.V2ray, plugin_.WebsocketTLS)
            : transport::gost::NewGostWebsocket(ctx, conn, *plugin_.Gost, plugin_.WebsocketTLS);
    if (!c.ok()) return Errorf("%s connect error: %w", opt_.Addr, c.error());
    return c;
  }
  // Sets the flag before the wrapper is built. The wrapper's error goes back as it is, while the
  // websocket and restls branches add the server address to theirs.
  if (mode == "shadow-tls") {
    *deferred = true;
    return transport::shadowtls::NewShadowTLS(ctx, conn, *plugin_.ShadowTLS);
  }
  if (mode == "restls") {
    *deferred = true;
    auto c = transport::restls::NewRestls(ctx, conn, plugin_.Restls);
    if (!c.ok()) return Errorf("%s (restls) connect error: %w", opt_.Addr, c.error());
    return c;
  }
  // Reached with no plug-in and also with kcptun, whose stream already comes out of the KCP client
  // and needs no further wrap.
  return conn;
}

Result<constant::PacketConnPtr> ShadowSocks::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  if (option_.UDPOverTCP) {
    // Depends on metadata->NetWork being UDP: with another value StreamConnContext would ask the
    // server for the real destination and not for the reserved name.
    auto stream = DialContext(ctx, metadata);
    if (!stream.ok()) return stream.error();
    // Has to succeed before the request below is built, because that reads DstIP. The stream is
    // already open at this point, so a failure closes it.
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
  // Checked after the UDP over TCP branch, so a method without packet support can still carry UDP
  // inside a stream. It also comes before any lookup or socket, so there is nothing to release
  // when it fails.
  if (!method_->Cipher()->SupportsPackets())
    return Errorf("ss %s: UDP of method %s is not supported yet (use udp-over-tcp)", opt_.Addr,
                  option_.Cipher);
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  // Two addresses are resolved on this path: the destination above, for the metadata, and the
  // proxy server here, for the socket.
  auto server = ResolveUDPAddr(ctx, "udp", opt_.Addr, opt_.Prefer);
  if (!server.ok()) return server.error();
  auto pc = dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc.ok()) return pc.error();
  // The method is given the server's address because the datagrams go to the server, not straight
  // to the destination.
  return NewPacketConn(method_->DialPacketConn(*pc, net::Addr::UDP(*server)), Self());
}

// Ties the type name "ss" to decoding a ShadowSocksOption and passing it to NewShadowSocks.
ProxyKind ShadowSocksKind() { return DecodedKind<ShadowSocksOption, &NewShadowSocks>("ss"); }

}  // namespace torvane::adapter::outbound
