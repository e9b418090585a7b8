/*
 * Carries TCP and UDP dials through a CONNECT-IP tunnel by running a user-space IP stack over it.
 * NewMasque checks the options and builds keys, device and optional resolver; the server is first
 * contacted by a dial. DialContext and ListenPacketContext pass through Run, which lets one caller
 * at a time connect, and then open sockets on the device. ConnectLocked publishes the tunnel in
 * current_ and starts two pumps that copy packets between device and tunnel. Cancelling the
 * tunnel's context takes it down: a callback clears current_ and closes the connection, so a later
 * Run connects again. Close cancels run_ctx_, the parent of each tunnel's context, and is final.
 */
#include "core/adapter/outbound/masque.h"

#include "core/adapter/convert/base64.h"
#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/runtime/task.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tls/conn.h"
#include "core/component/tunstack/device.h"
#include "core/dns/nameserver.h"
#include "core/log/log.h"
#include "core/transport/masque/cert.h"
#include "core/transport/masque/tunnel.h"
#include "core/transport/quic/controller.h"
#include "core/transport/quic/dial_through.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/errors.h"

namespace torvane::adapter::outbound {

namespace quic = transport::quic;
namespace msq = transport::masque;

namespace {

constexpr size_t kPumpBuffer = 16384;

// Tells a closed end from other failures: a pump that fails to write to the tunnel stops on these
// two errors, but logs others and goes on.
bool ClosedError(const Error& e) { return Is(e, errors::NetClosing) || Is(e, errors::ClosedPipe); }

// What the controller selection needs of a connection.

// A context that ends with ctx and also when other ends.
std::pair<ContextPtr, CancelFunc> EndingWith(const ContextPtr& ctx, const ContextPtr& other) {
  // The child of ctx is also cancelled by a callback on other. The returned function removes that
  // callback first, so a long-lived other such as run_ctx_ does not gather one for every dial.
  std::pair<ContextPtr, CancelFunc> c = WithCancel(ctx);
  auto stop = AfterFunc(other, c.second);
  return {c.first, [cancel = c.second, stop] {
            stop();
            cancel();
          }};
}

}  // namespace

// One connected tunnel and the context its pumps live by.
struct Masque::Tunnel {
  msq::IpConnPtr conn;
  std::function<void()> closer;  // the HTTP/3 or HTTP/2 client connection
  // Derived from run_ctx_ and not from the dial that connected the tunnel, so the tunnel outlives
  // that dial.
  ContextPtr ctx;
  // Called by whichever pump ends first; it sets off the clean-up registered in ConnectLocked.
  CancelFunc cancel;
};

const structure::RecordInfo& MasqueOption::Fields() {
  using S = MasqueOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key")"),
      Field<&S::PublicKey>("PublicKey", R"(proxy:"public-key")"),
      Field<&S::Ip>("Ip", R"(proxy:"ip,omitempty")"),
      Field<&S::Ipv6>("Ipv6", R"(proxy:"ipv6,omitempty")"),
      Field<&S::URI>("URI", R"(proxy:"uri,omitempty")"),
      Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
      Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
      Field<&S::Network>("Network", R"(proxy:"network,omitempty")"),
      Field<&S::CongestionController>("CongestionController",
                                      R"(proxy:"congestion-controller,omitempty")"),
      Field<&S::CWND>("CWND", R"(proxy:"cwnd,omitempty")"),
      Field<&S::BBRProfile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
      Field<&S::RemoteDNSResolve>("RemoteDNSResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
      Field<&S::DNS>("DNS", R"(proxy:"dns,omitempty")"),
  };
  return info;
}

// A bare address becomes a prefix of one host: text without a slash gets /32 for IPv4 or /128 for
// IPv6, while a given length is kept. Either family may be left out, but not both.
Result<std::vector<net::Prefix>> MasqueOption::Prefixes() const {
  std::vector<net::Prefix> out;
  if (!Ip.empty()) {
    std::string text = Ip;
    if (text.find('/') == std::string::npos) text += "/32";
    auto p = net::Prefix::Parse(text);
    if (!p.ok()) return Errorf("ip address parse error: %w", p.error());
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    std::string text = Ipv6;
    if (text.find('/') == std::string::npos) text += "/128";
    auto p = net::Prefix::Parse(text);
    if (!p.ok()) return Errorf("ipv6 address parse error: %w", p.error());
    out.push_back(*p);
  }
  if (out.empty()) return Error::New("missing local address");
  return out;
}

Masque::Masque(BaseOption base, MasqueOption option)
    : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
  // The parent is Background, so only Close ends this context, not the end of some dial.
  std::tie(run_ctx_, run_cancel_) = WithCancel(Background());
}

// By now the weak pointer in a tunnel's clean-up no longer locks, so the clean-up skips current_
// but still closes the connection.
Masque::~Masque() { Close(); }

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option) {
  BaseOption b = NewBaseOption(option.Basic, option.Name, option.Address(),
                               constant::AdapterType::Masque, option.UDP);
  b.TFO = false;
  b.MPTCP = false;
  // Made before the checks below, so an early error return destroys a half-built adapter. Its
  // destructor runs Close, which therefore has to cope with a null device_.
  auto a = std::make_shared<Masque>(std::move(b), option);

  auto key_der = convert::DecodeBase64(option.PrivateKey, convert::B64::Std, true);
  if (!key_der) return Errorf("failed to decode private key: %v", "illegal base64 data");
  auto key = msq::ParseECPrivateKey(
      quic::ByteView(reinterpret_cast<const uint8_t*>(key_der->data()), key_der->size()));
  if (!key.ok()) return Errorf("failed to parse private key: %v", key.error());
  auto pub_der = convert::DecodeBase64(option.PublicKey, convert::B64::Std, true);
  if (!pub_der) return Errorf("failed to decode public key: %v", "illegal base64 data");
  auto pub = msq::ParsePKIXPublicKey(
      quic::ByteView(reinterpret_cast<const uint8_t*>(pub_der->data()), pub_der->size()));
  if (!pub.ok()) return Errorf("failed to parse public key: %v", pub.error());
  // A PKIX structure can hold other key types, such as RSA, so the type is checked separately from
  // the parse.
  if (!msq::IsECDSA(pub->get())) return Error::New("failed to assert public key as ECDSA");
  a->private_key_ = *key;
  a->public_key_ = *pub;

  // No public service is built in: a node names its own.
  if (option.URI.empty()) return Error::New("missing uri");
  if (option.SNI.empty()) return Error::New("missing sni");
  a->uri_ = option.URI;
  a->sni_ = option.SNI;
  // The parsed value is dropped. The call is here to reject a malformed URI at construction and
  // not at the first dial.
  if (auto t = msq::ParseConnectIpURI(a->uri_); !t.ok()) return t.error();

  // A trial run whose config is thrown away: bad keys show up now, while DialTLS and ConnectLocked
  // each prepare their own for the real connection.
  if (auto tls =
          msq::PrepareTlsConfig(a->private_key_, a->public_key_, a->sni_, option.SkipCertVerify);
      !tls.ok())
    return Errorf("failed to prepare TLS config: %v\n", tls.error());

  // Only the exact text "h2" selects HTTP/2. An empty or different value leaves h2_ null, which
  // ConnectLocked takes as the QUIC path.
  if (option.Network == "h2") {
    auto h2 = std::make_shared<msq::H2Transport>();
    // The adapter owns h2_, so a strong pointer in its callback would form a cycle and keep both
    // alive. A call after the adapter is gone gets NetClosing.
    std::weak_ptr<Masque> weak = a;
    h2->dial_tls = [weak](const ContextPtr& ctx) -> Result<net::ConnPtr> {
      auto self = weak.lock();
      if (!self) return errors::NetClosing;
      return self->DialTLS(ctx);
    };
    h2->options.idle_ping = seconds(30);
    a->h2_ = std::move(h2);
  }

  // The HTTP/3 tunnel carries IP packets in QUIC datagrams, so they must be enabled. This config
  // is used only when h2_ is null.
  a->quic_.EnableDatagrams = true;
  a->quic_.InitialPacketSize = 1242;
  a->quic_.KeepAlivePeriod = seconds(30);

  auto prefixes = option.Prefixes();
  if (!prefixes.ok()) return prefixes.error();
  if (option.MTU < 0 || option.MTU > 65535) return Errorf("invalid masque mtu %d", option.MTU);

  tunstack::DeviceOptions d;
  d.Name = "masque-" + option.Name;
  d.Prefixes = *prefixes;
  // Zero passes the range check above and means the default: MTU 0 gives 1280, the smallest link
  // MTU IPv6 allows, and 1400 stays 1400.
  d.MTU = option.MTU > 0 ? static_cast<uint32_t>(option.MTU) : 1280;
  auto device = tunstack::Device::New(d);
  if (!device.ok()) return Errorf("create device: %w", device.error());
  a->device_ = *device;

  // Both options are needed. With the flag off or the list empty, resolver_ stays null and names
  // go to the default resolver.
  if (option.RemoteDNSResolve && !option.DNS.empty()) {
    auto servers = dns::ParseNameServer(option.DNS, false, false);
    if (!servers.ok()) return servers.error();
    // Unmap makes an IPv4-mapped IPv6 prefix count as IPv4, so ipv6 turns true only for a real
    // IPv6 address on the stack.
    bool ipv6 = false;
    for (const net::Prefix& p : *prefixes)
      if (!p.Addr().Unmap().Is4()) ipv6 = true;
    for (dns::NameServer& ns : *servers) {
      // Sends the servers' queries through this adapter, and so through the tunnel.
      ns.ProxyAdapter = a->Self();
      if (!ipv6) ns.Params["disable-ipv6"] = "true";
    }
    dns::Config c;
    c.Main = std::move(*servers);
    a->resolver_ = dns::NewResolver(c).Main;
  }
  return a;
}

ProxyKind MasqueKind() { return DecodedKind<MasqueOption, &NewMasque>("masque"); }

// Opens the connection below the HTTP/2 transport: TCP through the adapter's dialer, then TLS
// offering only h2. When the handshake fails, the raw connection is closed here before the error
// is returned.
Result<net::ConnPtr> Masque::DialTLS(const ContextPtr& ctx) {
  auto tls = msq::PrepareTlsConfig(private_key_, public_key_, sni_, option_.SkipCertVerify);
  if (!tls.ok()) return tls.error();
  (*tls)->next_protos = {"h2"};
  auto raw = dialer_->DialContext(ctx, "tcp", opt_.Addr);
  if (!raw.ok()) return raw.error();
  auto conn = tls::Client(ctx, *raw, *tls);
  if (!conn.ok()) {
    (*raw)->Close();
    return conn.error();
  }
  return net::ConnPtr(*conn);
}

bool Masque::Running() {
  std::lock_guard lk(mu_);
  // Both tests are needed: between the cancel and the clean-up that clears current_, a dead tunnel
  // is still stored there.
  return current_ && !current_->ctx->Err();
}

resolver::ResolverPtr Masque::Resolver() {
  // Taken under mu_ because Close may reset the pointer at the same time. Null means that no own
  // resolver was set up or that Close has dropped it.
  std::lock_guard lk(mu_);
  return resolver_;
}

Error Masque::Run(const ContextPtr& ctx) {
  // The usual case, a tunnel that is up, returns without touching run_lock_.
  if (Running()) return {};
  // Waiting for the lock ends with the dial's context or the adapter's.
  auto [lock_ctx, release] = EndingWith(ctx, run_ctx_);
  Error acquired = run_lock_.Acquire(lock_ctx);
  release();
  if (acquired) {
    // The merged context does not say which side ended it, so both are asked, the caller's first.
    if (Error e = ctx->Err()) return e;
    if (Error e = run_ctx_->Err()) return e;
    return acquired;
  }
  // Checked again because another dial may have connected during the wait. Of two simultaneous
  // first dials, one connects and the other wakes here, finds the tunnel up and shares it.
  Error e = Running() ? Error() : ConnectLocked(ctx);
  run_lock_.Release();
  return e;
}

// Needs run_lock_ held, which guards run_device_ and keeps two tunnels from being connected at
// once. After Close it fails at the first line.
Error Masque::ConnectLocked(const ContextPtr& ctx) {
  if (Error e = run_ctx_->Err()) return e;
  // The device is started once and kept across tunnels. If Start fails, the flag stays false and
  // the next dial tries again.
  if (!run_device_) {
    if (Error e = device_->Start()) return e;
    run_device_ = true;
  }
  auto [dial_ctx, release] = EndingWith(ctx, run_ctx_);
  // Undoes the context link on each of the early returns below as well as on success.
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } releasing{release};

  auto t = std::make_shared<Tunnel>();
  if (h2_) {
    auto tunnel = msq::ConnectTunnelH2(dial_ctx, *h2_, uri_);
    if (!tunnel.ok()) return tunnel.error();
    t->conn = tunnel->conn;
    t->closer = [c = tunnel->client] { c->Close(); };
  } else {
    // A fresh certificate for every connection: it is valid for a day only.
    auto tls = msq::PrepareTlsConfig(private_key_, public_key_, sni_, option_.SkipCertVerify);
    if (!tls.ok()) return tls.error();
    auto resolved = quic::ResolveUDP(dial_ctx, dialer_, opt_.Addr);
    if (!resolved.ok()) return resolved.error();
    auto ap = net::AddrPort::Parse(*resolved);
    if (!ap.ok()) return ap.error();
    auto pc = dialer_->ListenPacket(dial_ctx, "udp", "", *ap);
    if (!pc.ok()) return pc.error();
    auto qc = quic::Dial(dial_ctx, *pc, net::Addr::UDP(*ap), *tls, quic_, false);
    // QUIC reports a TLS alert as the crypto error base plus the alert's number, so the test below
    // picks alert 49, and only when the remote side sent it. Other failures are passed on
    // unchanged.
    if (!qc.ok()) {
      // The service refuses an unenrolled certificate as soon as the handshake shows it.
      if (const auto* d = DetailOf<quic::TransportErrorDetail>(qc.error());
          d && d->remote && d->code == quic::kCryptoError + 49)
        return Error::New(msq::kLoginFailed);
      return qc.error();
    }
    quic::SetCongestionController(**qc, option_.CongestionController, option_.CWND,
                                  option_.BBRProfile);
    auto tunnel = msq::ConnectTunnel(dial_ctx, *qc, uri_);
    if (!tunnel.ok()) return tunnel.error();
    t->conn = tunnel->conn;
    t->closer = [c = tunnel->client] { c->Close(); };
  }
  // This must not derive from dial_ctx, which is cancelled as soon as this method returns and
  // would take the new tunnel with it.
  std::tie(t->ctx, t->cancel) = WithCancel(run_ctx_);
  {
    std::lock_guard lk(mu_);
    current_ = t;
  }
  std::weak_ptr<Masque> weak = std::static_pointer_cast<Masque>(shared_from_this());
  // The callback holds the tunnel strongly, so it lives until its context ends, but the adapter
  // only weakly, so an open tunnel does not keep the adapter alive.
  AfterFunc(t->ctx, [weak, t] {
    if (auto a = weak.lock()) {
      // The guard is released before a goes out of scope. If a is the last reference, the
      // destructor's Close can then lock mu_ again without deadlock.
      std::lock_guard lk(a->mu_);
      // Running turns false at the cancel, so a newer tunnel may already be stored by now; the
      // comparison keeps it from being cleared.
      if (a->current_ == t) a->current_.reset();
    }
    t->conn->Close();
    t->closer();
  });
  StartPumps(t);
  return {};
}

// The pumps capture the tunnel, the device and the name but not the adapter, so a running pump
// does not keep the adapter alive.
void Masque::StartPumps(const std::shared_ptr<Tunnel>& t) {
  const std::string name = Name();
  tunstack::DevicePtr device = device_;
  // A pump that ends tears the tunnel down first, so that a dial that sees the line it logs
  // already connects a new one.
  auto start = [&](const char* task, std::function<void()> pump) {
    if (Error e = TryStartTask(task, [t, pump = std::move(pump)] {
          pump();
          t->cancel();
        })) {
      log::Warnln("[Masque](%s) %v", name, e);
      // One pump alone is no use. If the first fails to start, the second is still launched but
      // finds the context ended at its first check.
      t->cancel();
    }
  };
  start("masque stack to tunnel", [t, device, name] {
    std::vector<uint8_t> buf(kPumpBuffer);
    std::vector<uint8_t> icmp;
    while (!t->ctx->Err()) {
      net::IoResult r = device->ReadPacket(buf);
      if (r.err) {
        t->cancel();
        // A closed device is the normal end after Close, so it is not logged.
        if (!ClosedError(r.err))
          log::Errorln("[Masque](%s) error reading from TUN device: %v", name, r.err);
        return;
      }
      if (Error e = t->conn->WritePacket(std::span(buf).first(r.n), icmp)) {
        if (t->ctx->Err()) return;  // torn down while this read waited
        if (ClosedError(e)) {
          t->cancel();
          log::Errorln("[Masque](%s) connection closed while writing to IP connection: %v", name,
                       e);
          return;
        }
        // Any other write error costs only this packet; the tunnel stays up.
        log::Warnln("[Masque](%s) error writing to IP connection: %v, continuing...", name, e);
        continue;
      }
      // A packet that the tunnel's write left in icmp goes back into the stack, so the local
      // sender sees it. Failing to deliver it is only logged.
      if (!icmp.empty()) {
        if (Error e = device->WritePacket(icmp))
          log::Warnln("[Masque](%s) error writing ICMP to TUN device: %v, continuing...", name, e);
      }
    }
  });
  start("masque tunnel to stack", [t, device, name] {
    std::vector<uint8_t> buf(kPumpBuffer + 2048);
    while (!t->ctx->Err()) {
      net::IoResult r = t->conn->ReadPacket(buf);
      if (r.err) {
        // A read fails only once the tunnel is gone (its stream or connection ended): the pump
        // ends with it.
        const bool torn = static_cast<bool>(t->ctx->Err());
        // torn is read before this call because the cancel itself sets the context's error. If it
        // was already set, the other pump or Close ended the tunnel and there is nothing to log.
        t->cancel();
        if (torn) return;
        if (ClosedError(r.err))
          log::Errorln("[Masque](%s) connection closed while reading from IP connection: %v", name,
                       r.err);
        else
          log::Warnln("[Masque](%s) error reading from IP connection: %v", name, r.err);
        return;
      }
      // A failed write to the device ends the tunnel here, unlike the ICMP write in the other
      // pump.
      if (Error e = device->WritePacket(std::span(buf).first(r.n))) {
        t->cancel();
        log::Errorln("[Masque](%s) error writing to TUN device: %v", name, e);
        return;
      }
    }
  });
}

Result<constant::ConnPtr> Masque::DialContext(const ContextPtr& ctx,
                                              const constant::MetadataPtr& metadata) {
  if (Error e = Run(ctx)) return e;
  // Only a placeholder; both branches below assign it.
  Result<net::ConnPtr> conn = Error();
  const resolver::ResolverPtr own = Resolver();
  if (!metadata->DstIP.IsValid() || own) {
    // Names (and, with the adapter's own resolver, every destination) by the core's dialer
    // over the stack device.
    std::vector<dialer::Option> opts = DialOptions();
    opts.push_back(dialer::WithResolver(own ? own : resolver::DefaultResolver()));
    tunstack::DevicePtr device = device_;
    // Replaces the system's network with the stack device, so the core's dialer resolves the name
    // and the chosen address is reached through the tunnel.
    opts.push_back(dialer::WithNetDialer(dialer::NetDialerFunc(
        [device](const ContextPtr& c, std::string_view network, std::string_view address) {
          return device->DialContext(c, network, address);
        })));
    conn = dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), opts);
  } else {
    conn = device_->DialTCP(ctx, {metadata->DstIP.Unmap(), metadata->DstPort});
  }
  if (!conn.ok()) return conn.error();
  // A result without an error may still hold a null pointer, so this is checked before NewConn
  // dereferences it.
  if (!*conn) return Error::New("conn is nil");
  return NewConn(*conn, *this);
}

Error Masque::ResolveUDP(const ContextPtr& ctx, constant::Metadata& m) {
  const resolver::ResolverPtr own = Resolver();
  // With an own resolver, a host name is resolved again even when DstIP is set, and the answer
  // replaces it. With an empty host, DstIP stays as it is.
  if ((!m.DstIP.IsValid() || own) && !m.Host.empty()) {
    auto ip =
        ResolveIPWithResolver(ctx, m.Host, opt_.Prefer, own ? own : resolver::DefaultResolver());
    if (!ip.ok()) return Errorf("can't resolve ip: %w", ip.error());
    m.DstIP = ip->Unmap();
  }
  return {};
}

Result<constant::PacketConnPtr> Masque::ListenPacketContext(const ContextPtr& ctx,
                                                            const constant::MetadataPtr& metadata) {
  // The tunnel comes up first because an own resolver sends its queries through it.
  if (Error e = Run(ctx)) return e;
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto pc = device_->ListenUDP({metadata->DstIP.Unmap(), metadata->DstPort});
  if (!pc.ok()) return pc.error();
  if (!*pc) return Error::New("packetConn is nil");
  return NewPacketConn(*pc, Self());
}

Error Masque::Close() {
  // Cancelled without holding mu_, which the tunnel's clean-up takes. This ends the current
  // tunnel, wakes dials waiting in Run and makes later ones fail. The destructor calls Close again
  // after an explicit one, so each step has to bear repeating.
  run_cancel_();
  {
    // The resolver's servers dial through this adapter: letting it go ends that cycle.
    std::lock_guard lk(mu_);
    resolver_.reset();
  }
  if (device_) device_->Close();
  return {};
}

}  // namespace torvane::adapter::outbound
