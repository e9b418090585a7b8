/*
 * Runs a WireGuard tunnel inside the process: connections are opened on a userspace network stack,
 * and the WireGuard device carries that stack's packets over UDP through a bind. NewWireGuard
 * checks the options and builds bind, stack and device, but resolves no endpoint. The first dial
 * does the rest through Init, which resolves the peers, configures the device and starts it; later
 * dials at most refresh endpoints that moved. serverAddrMap_ ties the two together, as the full
 * configuration fills it and each refresh compares against it.
 */
#include "core/adapter/outbound/wireguard.h"

#include "core/adapter/convert/base64.h"
#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/adapter/outbound/wg_stack.h"
#include "core/common/encoding/format.h"
#include "core/component/dialer/dialer.h"
#include "core/component/slowdown/slowdown.h"
#include "core/component/tunstack/device.h"
#include "core/dns/nameserver.h"
#include "core/log/log.h"
#include "core/transport/wireguard/bind.h"
#include "core/transport/wireguard/device.h"

namespace torvane::adapter::outbound {

namespace wg = transport::wireguard;

namespace {

// Used when "mtu" is absent, zero or negative.
constexpr uint32_t kDefaultMTU = 1408;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

std::string JoinHostPort(const std::string& host, int port) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep its port apart: "::1"
  // and 51820 give "[::1]:51820".
  if (host.find(':') != std::string::npos) return Format("[%s]:%d", host, port);
  return Format("%s:%d", host, port);
}

// A standard Base64 key as lower-case hexadecimal.
Result<std::string> KeyToHex(const std::string& b64) {
  // The device's configuration text takes keys in hexadecimal while the options hold Base64. Each
  // byte becomes two digits, high half first: 0xAF gives "af".
  auto raw = convert::DecodeBase64(b64, convert::B64::Std, true);
  if (!raw) return Error::New("illegal base64 data");
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *raw) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace

// The text serves both as the name to resolve and as the peer's key in serverAddrMap_.
std::string WireGuardPeerOption::Addr() const { return JoinHostPort(Server, Port); }

const structure::RecordInfo& WireGuardPeerOption::Fields() {
  using S = WireGuardPeerOption;
  static const structure::RecordInfo info{
      Field<&S::Server>("Server", R"(proxy:"server,omitempty")"),
      Field<&S::Port>("Port", R"(proxy:"port,omitempty")"),
      Field<&S::PublicKey>("PublicKey", R"(proxy:"public-key,omitempty")"),
      Field<&S::PreSharedKey>("PreSharedKey", R"(proxy:"pre-shared-key,omitempty")"),
      Field<&S::Reserved>("Reserved", R"(proxy:"reserved,omitempty")"),
      Field<&S::AllowedIPs>("AllowedIPs", R"(proxy:"allowed-ips,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& AmneziaWGOption::Fields() {
  using S = AmneziaWGOption;
  // All of these keys are optional. GenIpcConf leaves out members that are zero or empty, so an
  // absent key never reaches the device.
  static const structure::RecordInfo info{
      Field<&S::JC>("JC", R"(proxy:"jc,omitempty")"),
      Field<&S::JMin>("JMin", R"(proxy:"jmin,omitempty")"),
      Field<&S::JMax>("JMax", R"(proxy:"jmax,omitempty")"),
      Field<&S::S1>("S1", R"(proxy:"s1,omitempty")"),
      Field<&S::S2>("S2", R"(proxy:"s2,omitempty")"),
      Field<&S::S3>("S3", R"(proxy:"s3,omitempty")"),
      Field<&S::S4>("S4", R"(proxy:"s4,omitempty")"),
      Field<&S::H1>("H1", R"(proxy:"h1,omitempty")"),
      Field<&S::H2>("H2", R"(proxy:"h2,omitempty")"),
      Field<&S::H3>("H3", R"(proxy:"h3,omitempty")"),
      Field<&S::H4>("H4", R"(proxy:"h4,omitempty")"),
      Field<&S::I1>("I1", R"(proxy:"i1,omitempty")"),
      Field<&S::I2>("I2", R"(proxy:"i2,omitempty")"),
      Field<&S::I3>("I3", R"(proxy:"i3,omitempty")"),
      Field<&S::I4>("I4", R"(proxy:"i4,omitempty")"),
      Field<&S::I5>("I5", R"(proxy:"i5,omitempty")"),
      Field<&S::J1>("J1", R"(proxy:"j1,omitempty")"),
      Field<&S::J2>("J2", R"(proxy:"j2,omitempty")"),
      Field<&S::J3>("J3", R"(proxy:"j3,omitempty")"),
      Field<&S::ITime>("ITime", R"(proxy:"itime,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& WireGuardOption::Fields() {
  using S = WireGuardOption;
  // Embedding the peer record puts "server", "public-key" and the rest at the top level too, which
  // is how a single peer is written without a "peers" list.
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, WireGuardPeerOption>("WireGuardPeerOption"),
      Field<&S::IP>("IP", R"(proxy:"ip,omitempty")"),
      Field<&S::IPv6>("IPv6", R"(proxy:"ipv6,omitempty")"),
      Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key")"),
      Field<&S::Workers>("Workers", R"(proxy:"workers,omitempty")"),
      Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      Field<&S::PersistentKeepalive>("PersistentKeepalive",
                                     R"(proxy:"persistent-keepalive,omitempty")"),
      Field<&S::AmneziaWGOption_>("AmneziaWGOption", R"(proxy:"amnezia-wg-option,omitempty")"),
      Field<&S::Peers>("Peers", R"(proxy:"peers,omitempty")"),
      Field<&S::RemoteDNSResolve>("RemoteDNSResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
      Field<&S::Dns>("Dns", R"(proxy:"dns,omitempty")"),
      Field<&S::RefreshServerIPInterval>("RefreshServerIPInterval",
                                         R"(proxy:"refresh-server-ip-interval,omitempty")"),
  };
  return info;
}

Result<std::vector<net::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<net::Prefix> out;
  if (!IP.empty()) {
    std::string text = IP.find('/') == std::string::npos ? IP + "/32" : IP;
    auto p = net::Prefix::Parse(text);
    if (!p.ok()) return Errorf("ip address parse error: %w", p.error());
    out.push_back(*p);
  }
  if (!IPv6.empty()) {
    // The same for IPv6, with the full length of 128: "fd00::2" becomes "fd00::2/128".
    std::string text = IPv6.find('/') == std::string::npos ? IPv6 + "/128" : IPv6;
    auto p = net::Prefix::Parse(text);
    if (!p.ok()) return Errorf("ipv6 address parse error: %w", p.error());
    out.push_back(*p);
  }
  // One family is enough, but with neither the stack would have no address to send from.
  if (out.empty()) return Error::New("missing local address");
  return out;
}

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option) {
  // A copy, because the keys are replaced by their hexadecimal form before the record moves into
  // the adapter.
  WireGuardOption o = option;
  BaseOption b = NewBaseOption(o.Basic, o.Name, JoinHostPort(o.Server, o.Port),
                               constant::AdapterType::WireGuard, o.UDP);
  // The tunnel runs over UDP, so the TCP socket features have no use here, and XUDP isn't offered.
  b.TFO = b.MPTCP = b.XUDP = false;
  // Either absent or exactly three bytes; the copies into the bind's fixed arrays depend on it.
  if (!o.Reserved.empty() && o.Reserved.size() != 3)
    return Errorf("invalid reserved value, required 3 bytes, got %d", o.Reserved.size());
  auto prefixes = o.Prefixes();
  if (!prefixes.ok()) return prefixes.error();
  auto priv = KeyToHex(o.PrivateKey);
  if (!priv.ok()) return Errorf("decode private key: %w", priv.error());
  o.PrivateKey = *priv;
  // A filled "peers" list replaces the single peer of the top-level keys. The top-level public key
  // is then neither decoded nor put into the configuration.
  if (!o.Peers.empty()) {
    for (size_t i = 0; i < o.Peers.size(); ++i) {
      WireGuardPeerOption& p = o.Peers[i];
      auto pub = KeyToHex(p.PublicKey);
      if (!pub.ok()) return Errorf("decode public key for peer %d: %w", i, pub.error());
      p.PublicKey = *pub;
      // The pre-shared key is optional and stays empty when absent, which GenIpcConf takes as the
      // sign to leave it out.
      if (!p.PreSharedKey.empty()) {
        auto psk = KeyToHex(p.PreSharedKey);
        if (!psk.ok()) return Errorf("decode pre shared key for peer %d: %w", i, psk.error());
        p.PreSharedKey = *psk;
      }
      // Required for listed peers only. For a single top-level peer GenIpcConf derives the ranges
      // from the local addresses.
      if (p.AllowedIPs.empty()) return Errorf("missing allowed_ips for peer %d", i);
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Errorf("invalid reserved value for peer %d, required 3 bytes, got %d", i,
                      p.Reserved.size());
    }
  } else {
    auto pub = KeyToHex(o.PublicKey);
    if (!pub.ok()) return Errorf("decode peer public key: %w", pub.error());
    o.PublicKey = *pub;
    if (!o.PreSharedKey.empty()) {
      auto psk = KeyToHex(o.PreSharedKey);
      if (!psk.ok()) return Errorf("decode pre shared key: %w", psk.error());
      o.PreSharedKey = *psk;
    }
  }
  std::vector<dns::NameServer> servers;
  // Parsed before anything is built, so a bad server list fails early. Without remote-dns-resolve
  // the "dns" list is ignored.
  if (o.RemoteDNSResolve && !o.Dns.empty()) {
    auto parsed = dns::ParseNameServer(o.Dns, false, false);
    if (!parsed.ok()) return parsed.error();
    servers = std::move(*parsed);
  }
  o.AllowedIPs.clear();  // read only inside "peers"
  auto w = std::make_shared<WireGuard>(std::move(b), std::move(o));
  w->localPrefixes_ = *prefixes;

  // The bind's dialer: the base dialer behind the slow-down gate.
  auto gate = std::make_shared<slowdown::SlowDown>(
      slowdown::Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)));
  constant::DialerPtr dialer = std::make_shared<slowdown::SlowDownDialer>(w->dialer_, gate);
  // o has been moved into the adapter, so everything below reads the options through this
  // reference.
  const WireGuardOption& wo = w->option_;
  // Set only when there is a single endpoint. With several peers it stays empty, and GenIpcConf
  // takes each address from the list.
  if (wo.Peers.size() <= 1) w->connectAddr_ = wo.Peers.empty() ? wo.Addr() : wo.Peers[0].Addr();
  wg::ClientBindOptions bo;
  // Holds the dialer by value, so the callback doesn't depend on the adapter. The background
  // context lets the socket outlive the dial that happened to open it.
  bo.Listen = [dialer](const net::AddrPort& remote) {
    return dialer->ListenPacket(Background(), "udp", "", remote);
  };
  const std::string name = wo.Name;
  // The name is copied into the callbacks for the same reason: they may be called by parts that
  // don't know the adapter.
  bo.OnError = [name](const Error& e) {
    if (ClosedConnection(e)) {
      log::Debugln("[WG](%s) connection closed: %s", name, e.Text());
    } else {
      log::Errorln("[WG](%s) %s", name, e.Text());
    }
  };
  // With one endpoint the bind can use a connected socket, to the address GenIpcConf sets. Several
  // peers need a socket that isn't tied to one address.
  bo.Connected = wo.Peers.size() <= 1;
  if (wo.Reserved.size() == 3)
    std::copy(wo.Reserved.begin(), wo.Reserved.end(), bo.DefaultReserved.begin());
  // Depends on whether the AmneziaWG block is present and not on the values in it.
  bo.RewriteReserved = !wo.AmneziaWGOption_.has_value();
  w->bind_ = std::make_shared<wg::ClientBind>(std::move(bo));

  tunstack::DeviceOptions td;
  td.Name = "wireguard-" + wo.Name;
  td.Prefixes = w->localPrefixes_;
  // A positive "mtu" is taken as it is, so 1280 stays 1280, while 0 gives 1408.
  td.MTU = wo.MTU > 0 ? static_cast<uint32_t>(wo.MTU) : kDefaultMTU;
  auto stack = tunstack::Device::New(td);
  if (!stack.ok()) return Errorf("create WireGuard device: %w", stack.error());
  w->tunDevice_ = *stack;

  wg::DeviceOptions dopt;
  // The stack and the WireGuard device meet here: packets the stack produces are read by the
  // device, and packets the device receives are written to the stack.
  dopt.Tun = std::make_shared<StackTun>(w->tunDevice_);
  dopt.Bind = w->bind_;
  dopt.Log.Verbose = [name](const std::string& m) { log::Debugln("[WG](%s) %s", name, m); };
  dopt.Log.Error = [name](const std::string& m) { log::Errorln("[WG](%s) %s", name, m); };
  dopt.Workers = wo.Workers;
  dopt.Amnezia = wo.AmneziaWGOption_.has_value();
  dopt.Clock = wo.DeviceClock;
  auto device = wg::Device::New(std::move(dopt));
  // Returning drops w, whose destructor then closes the stack device made above, as device_ is
  // still empty.
  if (!device.ok()) return Errorf("create WireGuard device: %w", device.error());
  w->device_ = *device;

  if (!servers.empty()) {
    bool ipv6 = false;
    for (const net::Prefix& p : w->localPrefixes_)
      if (!p.Addr().Unmap().Is4()) ipv6 = true;
    for (dns::NameServer& ns : servers) {
      // Queries travel through this adapter itself, so names are resolved from the far end of the
      // tunnel.
      ns.ProxyAdapter = w->Self();
      if (!ipv6) ns.Params["disable-ipv6"] = "true";
    }
    dns::Config c;
    c.Main = std::move(servers);
    w->resolver_ = dns::NewResolver(c).Main;
  }
  return w;
}

ProxyKind WireGuardKind() { return DecodedKind<WireGuardOption, &NewWireGuard>("wireguard"); }

WireGuard::WireGuard(BaseOption base, WireGuardOption option)
    : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

// Covers an adapter dropped without an explicit Close, including one that NewWireGuard gives up
// halfway.
WireGuard::~WireGuard() { Close(); }

std::string WireGuard::IpcGet() const { return device_ ? device_->IpcGet() : std::string(); }

Result<net::AddrPort> WireGuard::Resolve(const ContextPtr& ctx, const std::string& address) {
  if (auto ap = net::AddrPort::Parse(address); ap.ok() && ap->Addr().IsValid())
    return net::AddrPort(ap->Addr().Unmap(), ap->Port());
  auto r = ResolveUDPAddr(ctx, "udp", address, opt_.Prefer);
  if (!r.ok()) return r.error();
  return net::AddrPort(r->Addr().Unmap(), r->Port());
}

// Produces the key=value text for IpcSet. The full form holds the private key, the AmneziaWG
// values and every peer; with updateOnly it holds just the peers whose endpoint changed. It does
// more than format: it records endpoints in serverAddrMap_ and sets the connect address and
// reserved bytes on the bind, so the caller must hold the mutex of its path, initMutex_ or
// serverAddrMutex_.
Result<std::string> WireGuard::GenIpcConf(const ContextPtr& ctx, bool updateOnly) {
  std::string s;
  // The interface's own keys have to come before the first public_key line, because the lines
  // after that one belong to a peer.
  if (!updateOnly) {
    s += "private_key=" + option_.PrivateKey + "\n";
    if (const auto& a = option_.AmneziaWGOption_) {
      auto num = [&](const char* k, int64_t v) {
        if (v) s += Format("%s=%d\n", k, v);
      };
      auto text = [&](const char* k, const std::string& v) {
        if (!v.empty()) s += Format("%s=%s\n", k, v);
      };
      num("jc", a->JC);
      num("jmin", a->JMin);
      num("jmax", a->JMax);
      num("s1", a->S1);
      num("s2", a->S2);
      num("s3", a->S3);
      num("s4", a->S4);
      text("h1", a->H1);
      text("h2", a->H2);
      text("h3", a->H3);
      text("h4", a->H4);
      text("i1", a->I1);
      text("i2", a->I2);
      text("i3", a->I3);
      text("i4", a->I4);
      text("i5", a->I5);
      text("j1", a->J1);
      text("j2", a->J2);
      text("j3", a->J3);
      num("itime", a->ITime);
    }
  }
  // An interval of 0 leaves the line out.
  auto keepalive = [&] {
    if (option_.PersistentKeepalive)
      s += Format("persistent_keepalive_interval=%d\n", option_.PersistentKeepalive);
  };
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); ++i) {
      const WireGuardPeerOption& p = option_.Peers[i];
      const std::string addr = p.Addr();
      auto ep = Resolve(ctx, addr);
      // One peer that can't be resolved fails the whole text, and the error gives its index,
      // counted from 0.
      if (!ep.ok()) return Errorf("resolve endpoint domain for peer %d: %w", i, ep.error());
      auto it = serverAddrMap_.find(addr);
      if (it == serverAddrMap_.end() || it->second != *ep) {
        serverAddrMap_[addr] = *ep;
      } else if (updateOnly) {
        continue;
      }
      // A single listed peer uses the connected bind, which has to follow the endpoint.
      if (option_.Peers.size() == 1) bind_->SetConnectAddr(*ep);
      s += "public_key=" + p.PublicKey + "\n";
      // Tells the device to change the peer only if it already exists, and never to add it.
      if (updateOnly) s += "update_only=true\n";
      s += "endpoint=" + ep->String() + "\n";
      // The bind looks these bytes up by endpoint, so they're registered again under the new
      // address when a peer moves.
      if (p.Reserved.size() == 3) {
        wg::Reserved r;
        std::copy(p.Reserved.begin(), p.Reserved.end(), r.begin());
        bind_->SetReserved(*ep, r);
      }
      // The device keeps the peer's other settings during a refresh, so the endpoint is all that
      // has to be sent.
      if (updateOnly) continue;
      if (!p.PreSharedKey.empty()) s += "preshared_key=" + p.PreSharedKey + "\n";
      for (const std::string& ip : p.AllowedIPs) s += "allowed_ip=" + ip + "\n";
      keepalive();
    }
    return s;
  }
  // The single peer of the top-level keys; connectAddr_ was set from its server and port.
  auto ep = Resolve(ctx, connectAddr_);
  if (!ep.ok()) return Errorf("resolve endpoint domain: %w", ep.error());
  auto it = serverAddrMap_.find(connectAddr_);
  if (it == serverAddrMap_.end() || it->second != *ep) {
    serverAddrMap_[connectAddr_] = *ep;
  } else if (updateOnly) {
    // Nothing moved. UpdateServerAddr still passes the empty text on and then restarts its
    // interval.
    return std::string();
  }
  bind_->SetConnectAddr(*ep);
  s += "public_key=" + option_.PublicKey + "\n";
  if (updateOnly) s += "update_only=true\n";
  s += "endpoint=" + ep->String() + "\n";
  if (!updateOnly) {
    if (!option_.PreSharedKey.empty()) s += "preshared_key=" + option_.PreSharedKey + "\n";
    bool v4 = false, v6 = false;
    for (const net::Prefix& p : localPrefixes_) (p.Addr().Unmap().Is4() ? v4 : v6) = true;
    if (v4) s += "allowed_ip=0.0.0.0/0\n";
    if (v6) s += "allowed_ip=::/0\n";
    keepalive();
  }
  return s;
}

Error WireGuard::Init0(const ContextPtr& ctx) {
  // The check without the lock keeps later dials cheap. It's repeated under the lock because
  // another dial may have finished the setup while this one waited.
  if (initOk_.load()) return {};
  std::lock_guard lk(initMutex_);
  if (initOk_.load()) return {};
  // Errors from the device or the stack are final: each later dial gets the same one back without
  // a new attempt.
  if (initErr_) return initErr_;
  // An earlier attempt may have stopped partway through the peers, so its reserved bytes and
  // endpoints are dropped before the full run fills them again.
  bind_->ClearReserved();
  serverAddrMap_.clear();
  auto conf = GenIpcConf(ctx, false);
  if (!conf.ok()) return conf.error();  // not remembered: the next dial tries again
  if (Error e = device_->IpcSet(*conf)) {
    initErr_ = Errorf("setup wireguard: %w", e);
    return initErr_;
  }
  // The endpoints were resolved just now, so the refresh interval starts here.
  serverAddrTime_.store(NowNanos());
  if (Error e = tunDevice_->Start()) {
    initErr_ = e;
    return e;
  }
  // Last of the three steps: keys, peers and the running stack are in place before the device
  // starts to carry traffic.
  if (Error e = device_->Up()) {
    initErr_ = e;
    return e;
  }
  // Stored only after every step succeeded, since a dial that reads true skips the lock and uses
  // the device at once.
  initOk_.store(true);
  return {};
}

Error WireGuard::Init(const ContextPtr& ctx) {
  if (Error e = Init0(ctx)) return e;
  // A failed refresh is logged but doesn't fail the dial, which goes on with the endpoints the
  // device already has.
  UpdateServerAddr(ctx);
  return {};
}

void WireGuard::UpdateServerAddr(const ContextPtr& ctx) {
  const int interval = option_.RefreshServerIPInterval;
  // An interval of 0 turns refreshing off, and the endpoints of the first setup stay.
  if (interval == 0) return;
  // The option is in seconds and the clock in nanoseconds. It's widened before the product,
  // because 60 seconds are already 60000000000, far beyond 32 bits.
  if (NowNanos() - serverAddrTime_.load() <= int64_t(interval) * 1000000000) return;
  // One dial does the refresh; others that come meanwhile go on at once instead of waiting for its
  // lookup.
  if (!serverAddrMutex_.try_lock()) return;
  std::lock_guard lk(serverAddrMutex_, std::adopt_lock);
  auto conf = GenIpcConf(ctx, true);
  if (!conf.ok()) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", Name(),
                conf.error().Text());
    return;
  }
  if (Error e = device_->IpcSet(*conf)) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", Name(),
                e.Text());
    return;
  }
  // Reached only on success, so after a failure the interval still counts as expired and the next
  // dial tries again.
  serverAddrTime_.store(NowNanos());
}

Result<constant::ConnPtr> WireGuard::DialContext(const ContextPtr& ctx,
                                                 const constant::MetadataPtr& metadata) {
  if (Error e = Init(ctx)) return e;
  // Only a placeholder until one of the branches assigns the real result.
  Result<net::ConnPtr> conn = Error();
  // With a tunnel resolver this branch is taken even when an IP is known, so that the tunnel's own
  // DNS decides. A plain IP without a resolver goes straight to the stack.
  if (!metadata->DstIP.IsValid() || resolver_) {
    std::vector<dialer::Option> opts = DialOptions();
    opts.push_back(dialer::WithResolver(resolver_ ? resolver_ : resolver::DefaultResolver()));
    // The callback keeps the stack device itself instead of reaching it through the adapter.
    tunstack::DevicePtr device = tunDevice_;
    // The core's dialer over the stack device (wgNetDialer).
    opts.push_back(dialer::WithNetDialer(dialer::NetDialerFunc(
        [device](const ContextPtr& c, std::string_view network, std::string_view address) {
          return device->DialContext(c, network, address);
        })));
    conn = dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), opts);
  } else {
    conn = tunDevice_->DialTCP(ctx, {metadata->DstIP.Unmap(), metadata->DstPort});
  }
  if (!conn.ok()) return conn.error();
  // A result can be successful and still hold a null connection, which must not reach the wrapper.
  if (!*conn) return Error::New("conn is nil");
  return NewConn(*conn, *this);
}

Result<constant::PacketConnPtr> WireGuard::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  if (Error e = Init(ctx)) return e;
  // Must come before ListenUDP, which needs DstIP filled in.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto pc = tunDevice_->ListenUDP({metadata->DstIP.Unmap(), metadata->DstPort});
  if (!pc.ok()) return pc.error();
  if (!*pc) return Error::New("packetConn is nil");
  return NewPacketConn(*pc, Self());
}

Error WireGuard::ResolveUDP(const ContextPtr& ctx, constant::Metadata& m) {
  // With a tunnel resolver a host name is looked up again and replaces an IP that was already
  // there; without one, only a missing IP is filled in. Metadata that has no host is left as it
  // is. The result is written into the caller's metadata, unmapped.
  if ((!m.DstIP.IsValid() || resolver_) && !m.Host.empty()) {
    auto ip = ResolveIPWithResolver(ctx, m.Host, opt_.Prefer,
                                    resolver_ ? resolver_ : resolver::DefaultResolver());
    if (!ip.ok()) return Errorf("can't resolve ip: %w", ip.error());
    m.DstIP = ip->Unmap();
  }
  return {};
}

Error WireGuard::Close() {
  // The device holds the stack through its StackTun, so the stack is closed directly only when
  // construction ended before device_ was made.
  if (device_)
    device_->Close();
  else if (tunDevice_)
    tunDevice_->Close();
  // The resolver's servers dial through this adapter: letting it go ends that cycle.
  resolver_.reset();
  return {};
}

}  // namespace torvane::adapter::outbound
