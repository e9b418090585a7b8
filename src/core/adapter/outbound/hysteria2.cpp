/*
 * Builds the Hysteria2 adapter and passes TCP and UDP requests to one hy2 client. NewHysteria2
 * validates the options and gathers what a connection needs in a QuicDial value, which is copied
 * into the client and called to open the QUIC connection. A dial takes one of three ways: through
 * a realm's rendezvous service, over a port-hopping socket, or over a single socket to the server;
 * Salamander can be laid over each. Settings are checked at creation, while name resolution and
 * sockets wait for the dial.
 */
#include "core/adapter/outbound/hysteria2.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/util.h"
#include "core/common/net/packet/packet.h"
#include "core/common/utils/bps.h"
#include "core/common/utils/ranges.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tls/tls_client.h"
#include "core/log/log.h"
#include "core/transport/hysteria2/congestion.h"
#include "core/transport/hysteria2/hop.h"
#include "core/transport/hysteria2/realm.h"
#include "core/transport/hysteria2/salamander.h"
#include "core/transport/quic/dial_through.h"
#include "core/transport/quic/endpoint.h"

namespace torvane::adapter::outbound {

namespace hy2 = transport::hysteria2;
namespace quic = transport::quic;

// RealmOpts is taken as a raw node here and decoded in NewHysteria2, so mistakes inside it surface
// there and not while these fields are read.
const structure::RecordInfo& Hysteria2Option::Fields() {
  using S = Hysteria2Option;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      Field<&S::Ports>("Ports", R"(proxy:"ports,omitempty")"),
      Field<&S::HopInterval>("HopInterval", R"(proxy:"hop-interval,omitempty")"),
      Field<&S::Up>("Up", R"(proxy:"up,omitempty")"),
      Field<&S::Down>("Down", R"(proxy:"down,omitempty")"),
      Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
      Field<&S::Obfs>("Obfs", R"(proxy:"obfs,omitempty")"),
      Field<&S::ObfsPassword>("ObfsPassword", R"(proxy:"obfs-password,omitempty")"),
      Field<&S::ObfsMinPacketSize>("ObfsMinPacketSize",
                                   R"(proxy:"obfs-min-packet-size,omitempty")"),
      Field<&S::ObfsMaxPacketSize>("ObfsMaxPacketSize",
                                   R"(proxy:"obfs-max-packet-size,omitempty")"),
      EmbedBase<S, QUICTLSOption>("QUICTLSOption"),
      Field<&S::CWND>("CWND", R"(proxy:"cwnd,omitempty")"),
      Field<&S::BBRProfile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
      Field<&S::UdpMTU>("UdpMTU", R"(proxy:"udp-mtu,omitempty")"),
      Field<&S::RealmOpts>("RealmOpts", R"(proxy:"realm-opts,omitempty")"),
      Field<&S::InitialStreamReceiveWindow>("InitialStreamReceiveWindow",
                                            R"(proxy:"initial-stream-receive-window,omitempty")"),
      Field<&S::MaxStreamReceiveWindow>("MaxStreamReceiveWindow",
                                        R"(proxy:"max-stream-receive-window,omitempty")"),
      Field<&S::InitialConnectionReceiveWindow>(
          "InitialConnectionReceiveWindow",
          R"(proxy:"initial-connection-receive-window,omitempty")"),
      Field<&S::MaxConnectionReceiveWindow>("MaxConnectionReceiveWindow",
                                            R"(proxy:"max-connection-receive-window,omitempty")"),
  };
  return info;
}

Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option)
    : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Hysteria2::~Hysteria2() {
  // client_ is still null when NewHysteria2 returns an error after creating the adapter, so the
  // check is needed on those paths.
  if (client_) client_->Close("proxy removed");
}

namespace {

// "realm-opts", decoded from its mapping (every key optional).
struct RealmOptions : CertOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  std::vector<std::string> ALPN;
  static const structure::RecordInfo& Fields() {
    using S = RealmOptions;
    // The certificate fields come from the shared CertFields list, so they have the same keys here
    // as elsewhere; the realm's own fields are joined around them.
    static const structure::RecordInfo info = JoinedFields({
        {
            Field<&S::Enable>("Enable", R"(proxy:"enable,omitempty")"),
            Field<&S::ServerURL>("ServerURL", R"(proxy:"server-url,omitempty")"),
            Field<&S::Token>("Token", R"(proxy:"token,omitempty")"),
            Field<&S::RealmID>("RealmID", R"(proxy:"realm-id,omitempty")"),
            Field<&S::STUNServers>("STUNServers", R"(proxy:"stun-servers,omitempty")"),
            Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
        },
        CertFields<S>(),
        {
            Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
        },
    });
    return info;
  }
};

// What one dial of the QUIC connection needs.
struct QuicDial {
  constant::DialerPtr dialer;
  std::string address;  // "server:port" (the first hop port when port is 0)
  tls::TLSClientConfigPtr tls;
  std::string server_name;
  std::string salamander;
  bool gecko = false;
  std::vector<uint16_t> hop_ports;
  Duration hop_min{}, hop_max{};
  // Null unless a realm is enabled. Copies of this struct share the one constant configuration.
  std::shared_ptr<const hy2::RealmConfig> realm;

  // Through the rendezvous service: STUN on the socket we dial from, the connect request, then
  // QUIC to the address the realm's server answered with.
  Result<quic::ConnectionPtr> DialRealm(const ContextPtr& ctx, const quic::Config& qc) const {
    auto stun = hy2::ResolveStunServers(ctx, *realm, false);
    // This check also guards the front() call below, which needs a list that is not empty.
    if (stun.empty()) return Error::New("realm: no STUN server could be resolved");
    auto sock = dialer->ListenPacket(ctx, "udp", "", stun.front());
    if (!sock.ok()) return sock.error();
    net::PacketConnPtr pc = *sock;
    // The exchange runs on the very socket that QUIC uses afterwards. The outside address learned
    // through STUN belongs to that socket's NAT mapping, so another socket could not be reached at
    // it.
    auto server = hy2::RealmConnect(ctx, *realm, *pc);
    if (!server.ok()) {
      // From here until the socket is handed to QUIC, each failure has to close it explicitly.
      pc->Close();
      return server.error();
    }
    log::Debugln("[Hysteria2] realm %s: dialling %s", realm->RealmID, server->String());
    auto engine = tls::QUICClientConfig(ctx, tls, server_name);
    if (!engine.ok()) {
      pc->Close();
      return engine.error();
    }
    // Salamander is added only after the rendezvous, because STUN servers expect plain packets and
    // could not read scrambled ones.
    if (!salamander.empty()) pc = hy2::NewSalamanderConn(pc, salamander);
    return quic::Dial(ctx, pc, net::Addr::UDP(*server), *engine, qc, false);
  }

  Result<quic::ConnectionPtr> operator()(const ContextPtr& ctx, const quic::Config& qc) const {
    // The gecko packet format is not available to this client; say so rather than send
    // something no server reads.
    if (gecko) return Error::New("gecko obfuscation is not supported");
    // A realm takes precedence over the configured address and hop ports, neither of which is used
    // on that path.
    if (realm) return DialRealm(ctx, qc);
    auto resolved = quic::ResolveUDP(ctx, dialer, address);
    if (!resolved.ok()) return resolved.error();
    auto ap = net::AddrPort::Parse(*resolved);
    if (!ap.ok()) return ap.error();
    auto engine = tls::QUICClientConfig(ctx, tls, server_name);
    if (!engine.ok()) return engine.error();
    net::PacketConnPtr pc;
    net::Addr remote = net::Addr::UDP(*ap);
    if (!hop_ports.empty()) {
      hy2::HopConfig h;
      // Hop targets share the resolved IP and differ only in port. QUIC is given the first of them
      // as its peer address, and the hopping socket sits beneath it.
      for (uint16_t p : hop_ports) h.addrs.emplace_back(ap->Addr(), p);
      h.min_interval = hop_min;
      h.max_interval = hop_max;
      constant::DialerPtr d = dialer;
      const net::AddrPort first = *ap;
      // Uses Background() and not ctx, so that opening a socket for a hop does not depend on the
      // context of the original dial.
      h.listen = [d, first]() { return d->ListenPacket(Background(), "udp", "", first); };
      remote = net::Addr::UDP(h.addrs.front());
      auto hop = hy2::NewHopPacketConn(std::move(h));
      if (!hop.ok()) return hop.error();
      pc = *hop;
    } else {
      auto sock = dialer->ListenPacket(ctx, "udp", "", *ap);
      if (!sock.ok()) return sock.error();
      pc = *sock;
    }
    // Applied outside the hopping socket, so packets are scrambled whichever port they go to.
    if (!salamander.empty()) pc = hy2::NewSalamanderConn(pc, salamander);
    return quic::Dial(ctx, pc, remote, *engine, qc, false);
  }
};

}  // namespace

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option) {
  const std::string addr = option.Address();
  BaseOption b =
      NewBaseOption(option.Basic, option.Name, addr, constant::AdapterType::Hysteria2, true);
  b.TFO = false;
  b.MPTCP = false;
  // Created before the checks because the realm setup and the dial both take their dialer from it;
  // an early return simply drops it again.
  auto a = std::make_shared<Hysteria2>(std::move(b), option);

  QuicDial dial;
  if (!option.Obfs.empty()) {
    // The password is checked before the type, so an unknown type without a password reports the
    // missing password.
    if (option.ObfsPassword.empty()) return Error::New("missing obfs password");
    if (option.Obfs == "gecko") {
      // Zero selects the defaults 512 and 1200. Setting only a minimum of 1300 fails, since it
      // then exceeds the default maximum. A valid range still only sets the flag, and QuicDial
      // reports gecko as unsupported when it is called.
      const int64_t lo = option.ObfsMinPacketSize == 0 ? 512 : option.ObfsMinPacketSize;
      const int64_t hi = option.ObfsMaxPacketSize == 0 ? 1200 : option.ObfsMaxPacketSize;
      if (lo < 1 || lo > hi || hi > 2048) return Error::New("gecko: invalid packet size range");
      dial.gecko = true;
    } else if (option.Obfs == "salamander") {
      dial.salamander = option.ObfsPassword;
    } else {
      return Errorf("unknown obfs type: %s", option.Obfs);
    }
  }

  auto tls = option.NewClientConfig(option.Server, {"h3"});
  if (!tls.ok()) return tls.error();

  // The default is written into the adapter's own copy, as option is constant; the client setup
  // below reads it from there.
  if (a->option_.UdpMTU == 0) a->option_.UdpMTU = static_cast<int64_t>(hy2::kDefaultUDPMTU);

  quic::Config qc;
  // Windows left at 0 keep the defaults of quic::Config, so zero cannot be used to ask for an
  // empty window.
  if (option.InitialStreamReceiveWindow)
    qc.InitialStreamReceiveWindow = option.InitialStreamReceiveWindow;
  if (option.MaxStreamReceiveWindow) qc.MaxStreamReceiveWindow = option.MaxStreamReceiveWindow;
  if (option.InitialConnectionReceiveWindow)
    qc.InitialConnectionReceiveWindow = option.InitialConnectionReceiveWindow;
  if (option.MaxConnectionReceiveWindow)
    qc.MaxConnectionReceiveWindow = option.MaxConnectionReceiveWindow;
  qc.KeepAlivePeriod = std::chrono::seconds(10);

  if (!option.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(option.Ports);
    if (!ranges.ok()) return ranges.error();
    dial.hop_ports = hy2::HopPorts(*ranges);
    if (!dial.hop_ports.empty()) {
      // The interval is parsed only when there are ports to hop between, so a bad one goes
      // unnoticed otherwise.
      auto iv = utils::NewUnsignedRange<uint64_t>(option.HopInterval);
      if (!iv.ok()) return iv.error();
      uint64_t start = iv->Start();
      // A start of 0 becomes 30 seconds and any other start below 5 becomes 5. The end is raised
      // to the start where needed: 3 to 4 becomes 5 to 5, and 10 to 20 stays as it is.
      if (start == 0) start = 30;
      if (start < 5) start = 5;
      const uint64_t end = std::max<uint64_t>(iv->End(), start);
      dial.hop_min = std::chrono::seconds(start);
      dial.hop_max = std::chrono::seconds(end);
    }
  }
  // Beyond refusing a node without any port, this keeps hop_ports.front() valid where the address
  // is built.
  if (option.Port == 0 && dial.hop_ports.empty()) return Error::New("invalid port");
  if (option.RealmOpts.IsMapping()) {
    RealmOptions ro;
    // Decoding happens even for a disabled realm, so a malformed mapping is an error either way;
    // the realm's contents are checked only once it is enabled.
    if (Error e = ProxyDecoder().Decode(option.RealmOpts, &ro)) return e;
    if (ro.Enable) {
      hy2::RealmConfig r;
      r.ServerURL = ro.ServerURL;
      r.Token = ro.Token;
      r.RealmID = ro.RealmID;
      r.STUNServers = ro.STUNServers;
      if (Error e = hy2::CheckRealmConfig(r)) return e;
      // The rendezvous service gets a TLS configuration of its own, with its own name, certificate
      // options and ALPN, separate from the one for the QUIC server.
      TLSClientOptions rt;
      rt.ServerName = ro.SNI;
      ro.ApplyTo(rt);
      rt.NextProtos = ro.ALPN;
      auto rtls = NewTLSClientConfig(rt);
      if (!rtls.ok()) return rtls.error();
      r.TLS = *rtls;
      r.TLSServerName = ro.SNI;
      // The service is reached the way the node's own traffic goes: the adapter's dialer.
      constant::DialerPtr d = a->dialer_;
      r.Dial = [d](const ContextPtr& ctx, const std::string& address) {
        return d->DialContext(ctx, "tcp", address);
      };
      r.Resolve = [](const ContextPtr& ctx,
                     const std::string& host) -> Result<std::vector<net::IP>> {
        return resolver::LookupIPWithResolver(ctx, host, resolver::ProxyServerHostResolver());
      };
      dial.realm = std::make_shared<const hy2::RealmConfig>(std::move(r));
    }
  }

  dial.dialer = a->dialer_;
  // With port 0 the option's own address has no usable port, so the first hop port takes its
  // place; the name is then resolved from this text on each dial.
  dial.address = option.Port == 0
                     ? net::JoinHostPort(option.Server, std::to_string(dial.hop_ports.front()))
                     : addr;
  dial.tls = *tls;
  dial.server_name = option.ServerName(option.Server);

  hy2::ClientConfig c;
  // Copies dial, so its fields must be complete by now; later changes to the local value would not
  // reach the client.
  c.DialQuic = dial;
  c.Quic = qc;
  c.Password = option.Password;
  // Unlike HysteriaOption::Speed, a rate of 0 is passed on to the client and not refused.
  c.SendBPS = utils::StringToBps(option.Up);
  c.ReceiveBPS = utils::StringToBps(option.Down);
  const int64_t cwnd = option.CWND;
  const std::string profile = option.BBRProfile;
  // cwnd and profile are copied because option belongs to the caller and may be gone when a
  // connection is made.
  c.InstallBBR = [cwnd, profile](quic::Connection& conn) { hy2::UseBBR(conn, cwnd, profile); };
  c.UDPMTU = static_cast<size_t>(a->option_.UdpMTU);
  a->client_ = std::make_unique<hy2::Client>(std::move(c));
  return a;
}

// Needs the client that NewHysteria2 sets as its last step, so it is meant for adapters that the
// factory returned.
Error Hysteria2::Close() { return client_->Close("proxy removed"); }

Result<constant::ConnPtr> Hysteria2::DialContext(const ContextPtr& ctx,
                                                 const constant::MetadataPtr& metadata) {
  std::string host = metadata->Host;
  if (host.empty()) host = metadata->DstIP.IsValid() ? metadata->DstIP.String() : "<nil>";
  // JoinHostPort puts brackets around an IPv6 address, so 2001:db8::1 with port 443 becomes
  // "[2001:db8::1]:443".
  return Tracked(client_->DialTCP(ctx, net::JoinHostPort(host, std::to_string(metadata->DstPort))));
}

Result<constant::PacketConnPtr> Hysteria2::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto pc = client_->ListenUDP(ctx);
  if (!pc.ok()) return pc.error();
  // A successful result can still hold a null pointer, which must not reach the wrapper below.
  if (!*pc) return Error::New("packetConn is nil");
  return NewPacketConn(net::packet::NewThreadSafePacketConn(*pc), Self());
}

// Joins the option type and the factory under the name "hysteria2", so a configuration entry of
// that kind is decoded and then given to NewHysteria2.
ProxyKind Hysteria2Kind() { return DecodedKind<Hysteria2Option, &NewHysteria2>("hysteria2"); }

}  // namespace torvane::adapter::outbound
