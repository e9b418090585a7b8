/*
 * Turns a Hysteria2 server configuration into running QUIC services and passes what clients open
 * to the listener bridge. New checks the settings first and opens sockets last, so a refused
 * setting leaves no socket of its own behind. It fills one ServerConfig whose callbacks look up a
 * password and wrap a stream or UDP session with its user, additions and addresses; each listen
 * address then gets a socket and a service built from a copy of that config. New and the Listener
 * share one State: New fills it, CloseKind tears it down. Init has to succeed before the handler
 * and additions are read from the listener.
 */
#include "core/listener/hysteria2/hysteria2.h"

#include "core/common/sockopt/reuse.h"
#include "core/common/utils/bps.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tls/tls_client.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/hysteria2/masquerade.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inner/inner.h"
#include "core/listener/local/local.h"
#include "core/listener/local/tls.h"
#include "core/listener/protocol/server.h"
#include "core/log/log.h"
#include "core/transport/hysteria2/congestion.h"
#include "core/transport/hysteria2/realm.h"
#include "core/transport/hysteria2/server.h"

namespace torvane::listener::hysteria2 {

namespace inbound = adapter::inbound;
namespace hy2 = transport::hysteria2;

namespace {

using protocol::FromNetAddr;

// A literal IP with a port becomes an address, while "example.com:443" keeps the name and port 443
// so that the lookup happens later. Text that does not split into host and port is kept whole as
// the name, with port 0.
bridge::Socksaddr FromText(const std::string& address) {
  if (auto ap = net::AddrPort::Parse(address); ap.ok()) return {ap->Addr(), "", ap->Port()};
  auto split = net::SplitHostPort(address);
  if (!split.ok()) return {{}, address, 0};
  return {{}, split->first, static_cast<uint16_t>(std::atoi(split->second.c_str()))};
}

using protocol::SplitList;

// The registration's settings: TLS toward the service, its connections through the tunnel (with
// the special proxy when one is named), STUN names by the proxy servers' resolver.
Result<hy2::RealmConfig> RealmSettings(const config::Hysteria2RealmOption& o,
                                       constant::TunnelPtr tunnel) {
  hy2::RealmConfig r;
  r.ServerURL = o.ServerURL;
  r.Token = o.Token;
  r.RealmID = o.RealmID;
  r.STUNServers = o.STUNServers;
  if (Error e = hy2::CheckRealmConfig(r)) return e;
  tls::TLSClientOptions t;
  t.ServerName = o.SNI;
  t.InsecureSkipVerify = o.SkipCertVerify;
  t.NextProtos = o.ALPN;
  t.Fingerprint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  auto cfg = tls::NewTLSClientConfig(t);
  if (!cfg.ok()) return cfg.error();
  r.TLS = *cfg;
  r.TLSServerName = o.SNI;
  // The closure below outlives the option reference, so it carries its own copy of the name. The
  // fallback tunnel is looked up at each dial, not when the settings are built.
  const std::string proxy = o.Proxy;
  r.Dial = [tunnel, proxy](const ContextPtr&, const std::string& address) {
    return inner::HandleTcp(tunnel ? tunnel : inner::Tunnel(), address, proxy);
  };
  r.Resolve = [](const ContextPtr& ctx, const std::string& host) -> Result<std::vector<net::IP>> {
    return resolver::LookupIPWithResolver(ctx, host, resolver::ProxyServerHostResolver());
  };
  return r;
}

}  // namespace

// Members are destroyed in reverse order, so the registration goes first, then the services, then
// the sockets they read from, the same order CloseKind follows.
struct Listener::State {
  std::vector<net::PacketConnPtr> sockets;
  std::vector<std::unique_ptr<hy2::Service>> services;
  std::unique_ptr<hy2::RealmRegistration> realm;
  bool closed = false;
};

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
// Closing here rather than in the base destructor matters: by then virtual calls would no longer
// reach CloseKind and KindAddrs of this class.
Listener::~Listener() { Close(); }

// The sockets go last because the registration and the services still use them. A failure does not
// stop the sequence, and a later error replaces an earlier one, so a socket's error hides a
// service's.
Error Listener::CloseKind() {
  s_->closed = true;
  if (s_->realm) s_->realm->Close();
  Error last;
  for (auto& svc : s_->services)
    if (Error e = svc->Close()) last = e;
  for (auto& pc : s_->sockets)
    if (Error e = pc->Close()) last = e;
  return last;
}

// These are the bound addresses in listen order, so a configured port 0 shows up as the port the
// system chose.
std::vector<net::Addr> Listener::KindAddrs() const {
  std::vector<net::Addr> out;
  for (const auto& pc : s_->sockets) out.push_back(pc->LocalAddr());
  return out;
}

Result<ListenerPtr> New(const config::Hysteria2Server& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  auto s = std::make_shared<Listener::State>();
  auto l = std::make_shared<Listener>(s);
  // The additions are moved away here, which is why they are read back from the listener before
  // the callbacks copy them.
  if (Error e = l->Init(settings.String(), {tunnel, constant::Type::HYSTERIA2, std::move(additions),
                                            "DEFAULT-HYSTERIA2", settings.MuxOption}))
    return e;
  additions = l->additions_;  // the defaults when none were given

  config::AuthServer a = config::TLSSettings(settings, settings.Listen);
  a.NextProtos = settings.ALPN.empty() ? std::vector<std::string>{"h3"} : settings.ALPN;
  auto tls = local::BuildQuicServerConfig(a);
  if (!tls.ok()) return tls.error();

  hy2::ServerConfig c;
  c.TLS = *tls;
  // The password is checked before the type, so an unknown type without a password reports the
  // missing password.
  if (!settings.Obfs.empty()) {
    if (settings.ObfsPassword.empty()) return Error::New("missing obfs password");
    if (settings.Obfs == "gecko") {
      // Zero stands for the default bound. A maximum of 300 given alone leaves the minimum at 512
      // and is refused as an inverted range.
      const int64_t lo = settings.ObfsMinPacketSize == 0 ? 512 : settings.ObfsMinPacketSize;
      const int64_t hi = settings.ObfsMaxPacketSize == 0 ? 1200 : settings.ObfsMaxPacketSize;
      if (lo < 1 || lo > hi || hi > 2048) return Error::New("gecko: invalid packet size range");
      // Its packet format is not available here: refuse rather than serve what no client reads.
      return Error::New("gecko obfuscation is not supported");
    }
    if (settings.Obfs != "salamander") return Errorf("unknown obfs type: %s", settings.Obfs);
    c.SalamanderPassword = settings.ObfsPassword;
  }
  if (!settings.Masquerade.empty()) {
    auto m = NewMasquerade(settings.Masquerade, tunnel);
    if (!m.ok()) return m.error();
    c.Masquerade = *m;
  }
  std::optional<hy2::RealmConfig> realm;
  if (settings.RealmOpts.Enable) {
    auto r = RealmSettings(settings.RealmOpts, tunnel);
    if (!r.ok()) return Errorf("create realm server: %w", r.error());
    realm = *r;
  }

  c.SendBPS = utils::StringToBps(settings.Up);
  c.ReceiveBPS = utils::StringToBps(settings.Down);
  c.IgnoreClientBandwidth = settings.IgnoreClientBandwidth;
  c.UDPMTU = settings.UdpMTU == 0 ? hy2::kDefaultUDPMTU : static_cast<size_t>(settings.UdpMTU);
  // Copied out of the settings because the callback runs for connections made long after New has
  // returned.
  const int64_t cwnd = settings.CWND;
  const std::string profile = settings.BBRProfile;
  c.InstallBBR = [cwnd, profile](transport::quic::Connection& conn) {
    hy2::UseBBR(conn, cwnd, profile);
  };
  // Zero in the settings picks the default: 8 MiB for a stream, 20 MiB for a whole connection.
  c.Quic.InitialStreamReceiveWindow =
      settings.InitialStreamReceiveWindow ? settings.InitialStreamReceiveWindow : 8 << 20;
  c.Quic.MaxStreamReceiveWindow =
      settings.MaxStreamReceiveWindow ? settings.MaxStreamReceiveWindow : 8 << 20;
  c.Quic.InitialConnectionReceiveWindow =
      settings.InitialConnectionReceiveWindow ? settings.InitialConnectionReceiveWindow : 20 << 20;
  c.Quic.MaxConnectionReceiveWindow =
      settings.MaxConnectionReceiveWindow ? settings.MaxConnectionReceiveWindow : 20 << 20;
  c.Quic.MaxIdleTimeout = std::chrono::seconds(30);
  // Kept well below the 30 second idle timeout, so a quiet connection with a live peer stays open.
  c.Quic.KeepAlivePeriod = std::chrono::seconds(10);
  c.Quic.MaxIncomingStreams = int64_t{1} << 60;
  c.Quic.DisablePathMigration = true;

  // The inverse table: a client names its user by the password alone.
  auto users = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  // When two users have the same password, the one visited later owns it. The transparent
  // comparator lets the lookup take a string_view without building a string.
  for (const auto& [name, password] : settings.Users) (*users)[password] = name;
  c.Authenticate = [users](std::string_view password) -> std::optional<std::string> {
    auto it = users->find(password);
    if (it == users->end()) return std::nullopt;
    return it->second;
  };
  bridge::ListenerHandlerPtr h = l->handler_;
  // The callbacks hold the handler and not the listener. The listener owns the State, which owns
  // the services, which own these callbacks, so capturing the listener would form a cycle that is
  // never freed.
  c.HandleTCP = [h, additions](const std::string& user, net::ConnPtr stream,
                               const std::string& address, const net::Addr& source) {
    ContextPtr ctx = bridge::WithUser(bridge::WithAdditions(Background(), additions), user);
    bridge::InboundContext m{"", FromNetAddr(source), FromText(address)};
    (void)h->NewConnection(ctx, stream, m);
  };
  c.HandleUDP = [h, additions](const std::string& user, net::PacketConnPtr session,
                               const net::Addr& source) {
    ContextPtr ctx = bridge::WithUser(bridge::WithAdditions(Background(), additions), user);
    // The destination stays empty because one UDP session may send to many addresses.
    bridge::InboundContext m{"", FromNetAddr(source), {}};
    (void)h->NewPacketConnection(ctx, session, m);
  };

  for (const std::string& addr : SplitList(settings.Listen)) {
    auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
    if (!pc.ok()) return pc.error();
    if (Error e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e);
    auto svc = std::make_unique<hy2::Service>(c);
    // Stored before Start, so that when Start fails and New returns, the socket is already in the
    // State the destructor closes.
    s->sockets.push_back(*pc);
    net::PacketConnPtr served = *pc;
    // A realm name is registered once: the first socket carries the registration, and its STUN
    // answers are taken out before QUIC reads the socket.
    std::shared_ptr<hy2::StunDemuxConn> demux;
    if (realm && !s->realm) served = demux = std::make_shared<hy2::StunDemuxConn>(*pc);
    if (Error e = svc->Start(served)) return e;
    s->services.push_back(std::move(svc));
    if (demux) {
      s->realm = std::make_unique<hy2::RealmRegistration>(*realm, demux);
      s->realm->Start();
    }
  }
  return l;
}

}  // namespace torvane::listener::hysteria2
