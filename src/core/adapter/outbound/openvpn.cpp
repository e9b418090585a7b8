/*
 * Runs an OpenVPN client in-process and opens TCP and UDP connections over a userspace stack
 * device fed by it. No session exists until the first dial, listen or UDP lookup: each goes
 * through Run, which returns the live session or connects, shakes hands and starts the packet
 * loops. The loops move packets between device and client, and when one ends, Stop tears the
 * session down so that a later request starts a new one. run_lock_ guards session_ and resolver_,
 * while run_ctx_ spans the adapter's whole life and ends in Close, after which Run only fails.
 */
#include "core/adapter/outbound/openvpn.h"

#include <atomic>
#include <span>
#include <vector>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tunstack/device.h"
#include "core/dns/nameserver.h"
#include "core/log/log.h"
#include "core/transport/openvpn/client.h"

namespace torvane::adapter::outbound {

namespace ovpn = transport::openvpn;

namespace {

// Bounds connecting and handshake together, not each of them.
constexpr Duration kHandshakeTimeout = seconds(30);

// A context that ends with ctx and also when other ends.
std::pair<ContextPtr, CancelFunc> EndingWith(const ContextPtr& ctx, const ContextPtr& other) {
  // The caller must call the returned function: it unhooks the callback from other, which may live
  // far longer than ctx, and then frees the derived context.
  std::pair<ContextPtr, CancelFunc> c = WithCancel(ctx);
  auto stop = AfterFunc(other, c.second);
  return {c.first, [cancel = c.second, stop] {
            stop();
            cancel();
          }};
}

// The loops use this to tell an ordinary shutdown from a failure worth logging. One kind of closed
// error is recognised only by the end of its text, so a change of that wording would make
// shutdowns noisy.
bool ClosedError(const Error& e) {
  return Is(e, errors::NetClosing) || Is(e, errors::ClosedPipe) ||
         e.Text().ends_with("file already closed");
}
bool Canceled(const Error& e) { return Is(e, errors::Canceled); }

// For log output only: 10.4 s becomes 10 s.
Duration WholeSeconds(Duration d) { return std::chrono::round<seconds>(d); }

}  // namespace

// One running session: the OpenVPN client, its stack device and the context of its loops.
struct OpenVPN::Session {
  ovpn::ClientPtr client;
  tunstack::DevicePtr device;
  // Derived from the adapter's run context, not from the dial that started the session, so the
  // session outlives that dial.
  ContextPtr ctx;
  CancelFunc cancel;
  // Set by whichever of Stop and Close comes first, so that a later Stop returns at once.
  std::atomic<bool> stopped{false};
};

// The table is built once, on the first call, and ties each option to its key in the proxy entry;
// Basic and the two base structs are embedded rather than given a key of their own.
const structure::RecordInfo& OpenVPNOption::Fields() {
  using S = OpenVPNOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      EmbedBase<S, AuthOption>("AuthOption"),
      Field<&S::Proto>("Proto", R"(proxy:"proto,omitempty")"),
      Field<&S::Dev>("Dev", R"(proxy:"dev,omitempty")"),
      Field<&S::Cipher>("Cipher", R"(proxy:"cipher,omitempty")"),
      Field<&S::Auth>("Auth", R"(proxy:"auth,omitempty")"),
      Field<&S::CompLZO>("CompLZO", R"(proxy:"comp-lzo,omitempty")"),
      Field<&S::CA>("CA", R"(proxy:"ca")"),
      Field<&S::Cert>("Cert", R"(proxy:"cert,omitempty")"),
      Field<&S::Key>("Key", R"(proxy:"key,omitempty")"),
      Field<&S::TLSCrypt>("TLSCrypt", R"(proxy:"tls-crypt,omitempty")"),
      Field<&S::Ping>("Ping", R"(proxy:"ping,omitempty")"),
      Field<&S::PingRestart>("PingRestart", R"(proxy:"ping-restart,omitempty")"),
      Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      Field<&S::RemoteDNSResolve>("RemoteDNSResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
      Field<&S::DNS>("DNS", R"(proxy:"dns,omitempty")"),
  };
  return info;
}

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& o) {
  ovpn::ClientConfig c;
  c.RemoteHost = o.Server;
  // A port outside 16 bits would be cut to another port: it counts as none.
  c.RemotePort = o.Port > 0 && o.Port <= 65535 ? static_cast<uint16_t>(o.Port) : 0;
  c.Proto = o.Proto;
  c.Dev = o.Dev;
  c.Cipher = o.Cipher;
  c.Auth = o.Auth;
  c.CompLZO = o.CompLZO;
  c.CA = o.CA;
  c.Cert = o.Cert;
  c.Key = o.Key;
  c.TLSCrypt = o.TLSCrypt;
  c.Username = o.UserName;
  c.Password = o.Password;
  c.PingInterval = seconds(o.Ping);
  c.PingRestart = seconds(o.PingRestart);
  // Must come before RemoteAddress below, which reads the prepared config, and it rejects a bad
  // config before any adapter exists.
  if (Error e = c.Prepare()) return e;
  // Zero passes and means the default that StartLocked picks. The upper bound also keeps the
  // packet slots, sized by the MTU, within reason.
  if (o.MTU < 0 || o.MTU > 65535) return Errorf("invalid openvpn mtu %d", o.MTU);
  std::vector<dns::NameServer> servers;
  // Configured servers are parsed only when remote resolving is on, so a bad entry goes unnoticed
  // otherwise. An empty list is allowed: BuildResolver then turns to the pushed servers.
  if (o.RemoteDNSResolve && !o.DNS.empty()) {
    auto parsed = dns::ParseNameServer(o.DNS, false, false);
    if (!parsed.ok()) return parsed.error();
    servers = std::move(*parsed);
  }
  BaseOption b =
      NewBaseOption(o.Basic, o.Name, c.RemoteAddress(), constant::AdapterType::OpenVPN, true);
  return std::make_shared<OpenVPN>(std::move(b), o, std::move(c), std::move(servers));
}

ProxyKind OpenVPNKind() { return DecodedKind<OpenVPNOption, &NewOpenVPN>("openvpn"); }

// Connects to nothing. The config is shared and const because each new session's client is given
// the same one.
OpenVPN::OpenVPN(BaseOption base, OpenVPNOption option, ovpn::ClientConfig config,
                 std::vector<dns::NameServer> dns)
    : Base(std::move(base)),
      option_(std::move(option)),
      config_(std::make_shared<const ovpn::ClientConfig>(std::move(config))),
      dns_(std::move(dns)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
  auto [ctx, cancel] = WithCancel(Background());
  run_ctx_ = std::move(ctx);
  run_cancel_ = std::move(cancel);
}

// The running loops hold a shared pointer to the adapter, so this destructor cannot run while they
// do; a live session has to be ended by an explicit Close.
OpenVPN::~OpenVPN() { Close(); }

// The caller's context is asked first, so its own cancellation or timeout is reported ahead of the
// adapter's closing.
Error OpenVPN::ContextErr(const ContextPtr& ctx) const {
  if (Error e = ctx->Err()) return e;
  return run_ctx_->Err();
}

// Returns the live session's device and resolver, or starts a session while holding the lock.
// Dials that arrive during a handshake wait here and then share its result instead of opening a
// second link.
Result<OpenVPN::Running> OpenVPN::Run(const ContextPtr& ctx) {
  // Waiting for the lock ends with the dial's context or the adapter's.
  auto [lock_ctx, release] = EndingWith(ctx, run_ctx_);
  Error acquired = run_lock_.Acquire(lock_ctx);
  // Only the wait is bound to the merged context; StartLocked builds its own for the handshake.
  release();
  if (acquired) {
    if (Error e = ContextErr(ctx)) return e;
    return acquired;
  }
  struct Unlock {
    Semaphore& s;
    ~Unlock() { s.Release(); }
  } unlock{run_lock_};
  if (session_) return Running{session_->device, resolver_};
  // Checked under the lock because Close cancels run_ctx_ before it takes the lock: a dial that
  // gets in after Close therefore cannot start a session that nobody would end.
  if (Error e = run_ctx_->Err()) return e;
  return StartLocked(ctx);
}

Result<std::shared_ptr<ovpn::PacketIO>> OpenVPN::OpenPacketIO(const ContextPtr& ctx) {
  const std::string& addr = opt_.Addr;
  if (config_->Proto == "tcp") {
    auto conn = dialer_->DialContext(ctx, "tcp", addr);
    if (!conn.ok()) return conn.error();
    return ovpn::NewTCPPacketIO(*conn);
  }
  if (config_->Proto == "udp") {
    // The datagram socket is not tied to a peer by the dialer, so the server's address must be
    // known here, both to open the socket and to address the packets.
    auto server = ResolveUDPAddr(ctx, "udp", addr, opt_.Prefer);
    if (!server.ok()) return server.error();
    auto pc = dialer_->ListenPacket(ctx, "udp", "", *server);
    if (!pc.ok()) return pc.error();
    return ovpn::NewDatagramPacketIO(*pc, *server);
  }
  // StartLocked recognises this error by its opening words; keep the two texts in step.
  return Errorf("unsupported openvpn proto %q", config_->Proto);
}

// Needs run_lock_ held and session_ empty. Each failure closes what was opened so far and leaves
// session_ unset, so the next call to Run tries again from the start.
Result<OpenVPN::Running> OpenVPN::StartLocked(const ContextPtr& ctx) {
  auto [merged, release] = EndingWith(ctx, run_ctx_);
  auto [hctx, cancel] = WithTimeout(merged, kHandshakeTimeout);
  struct Release {
    CancelFunc a, b;
    // The timeout context is a child of the merged one, so it is released first.
    ~Release() {
      b();
      a();
    }
  } releasing{release, cancel};

  auto io = OpenPacketIO(hctx);
  if (!io.ok()) {
    // If a context ended, its plain error is returned instead of one that blames the server.
    if (Error e = ContextErr(ctx)) return e;
    if (io.error().Text().starts_with("unsupported openvpn proto")) return io.error();
    return Errorf("connect OpenVPN server: %w", io.error());
  }
  auto client = ovpn::Client::New(config_, *io);
  if (!client.ok()) {
    (*io)->Close();
    return client.error();
  }
  auto push = (*client)->Handshake(hctx);
  if (!push.ok()) {
    (*client)->Close();
    // Closing the client comes before the choice of error, so the link is closed on either return.
    if (Error e = ContextErr(ctx)) return e;
    return Errorf("OpenVPN handshake: %w", push.error());
  }
  log::Debugln(
      "[OpenVPN](%s) handshake complete: prefixes=%v routes=%v peer-id=%d dns=%v redirect=%t "
      "block-ipv6=%t",
      Name(), push->Prefixes, push->Routes, push->PeerID, push->DNS, push->Redirect,
      push->BlockIPv6);
  tunstack::DeviceOptions d;
  d.Name = "openvpn-" + Name();
  d.Prefixes = push->Prefixes;
  // A configured 1400 is used as it is; 0 gives 1500. This value also sets the size of each packet
  // slot in the loops.
  d.MTU = option_.MTU > 0 ? static_cast<uint32_t>(option_.MTU) : 1500;
  auto device = tunstack::Device::New(d);
  // Joins two failures, creating the device and starting it; only in the second is there a device
  // to close.
  Error started = device.ok() ? (*device)->Start() : device.error();
  if (started) {
    if (device.ok()) (*device)->Close();
    (*client)->Close();
    return Errorf("create OpenVPN stack device: %w", started);
  }
  auto s = std::make_shared<Session>();
  s->client = *client;
  s->device = *device;
  std::tie(s->ctx, s->cancel) = WithCancel(run_ctx_);
  // Set before the loops start. A loop that fails at once waits in Stop for the lock Run still
  // holds, and then finds this session to clear.
  session_ = s;
  BuildResolver(*push);
  StartLoops(s);
  return Running{s->device, resolver_};
}

void OpenVPN::BuildResolver(const ovpn::PushReply& push) {
  // A resolver, once built, is kept across sessions: Stop leaves it in place and only Close drops
  // it. If none can be built, dials fall back to the default resolver.
  if (!option_.RemoteDNSResolve || resolver_) return;
  std::vector<dns::NameServer> servers = dns_;
  if (servers.empty()) {
    // Without servers of its own the adapter asks the ones the server pushed.
    std::vector<std::string> pushed;
    for (const net::IP& ip : push.DNS) pushed.push_back(ip.String());
    if (pushed.empty()) return;
    auto parsed = dns::ParseNameServer(pushed, false, false);
    if (!parsed.ok()) return;
    servers = std::move(*parsed);
  }
  // Without an IPv6 prefix on the tunnel, IPv6 answers would be of no use, so each server is told
  // to leave them out. A push with only IPv4 prefixes sets the parameter; one IPv6 prefix among
  // them is enough to omit it.
  bool ipv6 = false;
  for (const net::Prefix& p : push.Prefixes)
    if (!p.Addr().Unmap().Is4()) ipv6 = true;
  for (dns::NameServer& ns : servers) {
    // Sends the queries through the tunnel itself.
    ns.ProxyAdapter = Self();
    if (!ipv6) ns.Params["disable-ipv6"] = "true";
  }
  dns::Config c;
  c.Main = std::move(servers);
  resolver_ = dns::NewResolver(c).Main;
}

// Each loop calls this as it ends, and the first call does the work. Cancelling and closing come
// before the lock, so the other loops are released from their blocking calls without waiting for a
// dial that holds it.
void OpenVPN::Stop(const std::shared_ptr<Session>& s) {
  if (s->stopped.exchange(true)) return;
  s->cancel();
  s->client->Close();
  s->device->Close();
  if (run_lock_.Acquire(Background())) return;
  // Close may have taken the session already.
  if (session_ == s) session_.reset();
  run_lock_.Release();
}

namespace {

// Packets the stack sent, read at once by the outbound task.
constexpr size_t kOutboundBatch = 32;
// What the inbound task sends itself after a batch, at most.
constexpr size_t kAnswerBatch = 16;
// For full-size packets this is the tighter limit: sixteen of 1500 bytes would make 24000, above
// 16384.
constexpr size_t kAnswerBytes = 16 * 1024;

// Slots for packets the stack sent, each as large as the device's MTU.
class PacketSlots {
 public:
  // One block is cut into equal slots: 32 slots at an MTU of 1500 take 48000 bytes, and slot 2
  // starts at byte 3000. The spans point into space_, so it must never be resized.
  PacketSlots(size_t count, size_t mtu) : space_(count * mtu), lens_(count) {
    for (size_t i = 0; i < count; ++i) slots_.push_back(std::span(space_).subspan(i * mtu, mtu));
    views_.resize(count);
  }
  std::span<const std::span<uint8_t>> Slots() const { return slots_; }
  std::span<size_t> Lens() { return lens_; }
  // The first n packets read.
  std::span<const ovpn::ByteView> Views(size_t n) {
    // Trims each slot to the length the read stored for it. n must not exceed the slot count, and
    // the views hold only until the next read overwrites the slots.
    for (size_t i = 0; i < n; ++i) views_[i] = ovpn::ByteView(slots_[i].data(), lens_[i]);
    return std::span(views_).first(n);
  }

 private:
  std::vector<uint8_t> space_;
  std::vector<std::span<uint8_t>> slots_;
  std::vector<size_t> lens_;
  std::vector<ovpn::ByteView> views_;
};

}  // namespace

// Each task owns both the adapter and the session, and runs Stop after its loop, so the end of any
// one loop ends the session. The ping tasks exist only when their interval is above zero.
void OpenVPN::StartLoops(const std::shared_ptr<Session>& s) {
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  const std::string name = Name();
  auto start = [&](const char* task, std::function<void()> loop) {
    if (Error e = TryStartTask(task, [self, s, loop = std::move(loop)] {
          loop();
          self->Stop(s);
        })) {
      log::Warnln("[OpenVPN](%s) %v", name, e);
      // Stop must not be called directly here: it takes run_lock_, which Run holds during this
      // call, and would wait for itself.
      StartTask("openvpn stop", [self, s] { self->Stop(s); });
    }
  };
  start("openvpn outbound", [s, name] {
    // What the stack sent since the last read leaves together (over TCP in one write).
    PacketSlots slots(kOutboundBatch, s->device->Options().MTU);
    for (;;) {
      auto n = s->device->ReadPackets(slots.Slots(), slots.Lens());
      if (!n.ok()) {
        // Errors that follow from the session's own end stay out of the log.
        if (!s->ctx->Err() && !ClosedError(n.error()))
          log::Errorln("[OpenVPN](%s) error reading from stack device: %v", name, n.error());
        return;
      }
      if (Error e = s->client->WriteIPPackets(s->ctx, slots.Views(*n))) {
        if (!Canceled(e) && !ClosedError(e))
          log::Warnln("[OpenVPN](%s) error writing packet to OpenVPN link: %v", name, e);
        return;
      }
    }
  });
  start("openvpn inbound", [s, name] {
    // The packets go into the stack on the task that reads them from the server, and what the
    // stack answers a batch with (acknowledgements, mostly) leaves from here too when it is
    // little and the outbound task waits: no other task wakes for it.
    bool device_failed = false;
    const tunstack::DevicePtr& device = s->device;
    const transport::openvpn::ClientPtr& client = s->client;
    PacketSlots answers(kAnswerBatch, device->Options().MTU);
    Error e = client->ServeIPPackets(
        s->ctx,
        [&](std::span<uint8_t> p, bool more) -> Error {
          // Packets with more behind them are only queued into the stack; the last of a batch also
          // collects the stack's answers.
          if (more) return device->WritePacket(p, true);
          auto n = device->WriteLastPacket(p, answers.Slots(), answers.Lens(), kAnswerBytes);
          if (!n.ok()) return n.error();
          // Nothing to send from here; the outbound task handles whatever the stack has.
          if (*n == 0) return {};
          // A failed write loses these as a dropped datagram would; a broken transport ends
          // the reading as well.
          (void)client->WriteIPPackets(s->ctx, answers.Views(*n));
          return {};
        },
        &device_failed);
    // The flag tells a failure of the callback's device writes from a failure of the link, since
    // both come back as the same kind of error.
    if (device_failed) {
      if (!ClosedError(e)) log::Errorln("[OpenVPN](%s) error writing to stack device: %v", name, e);
    } else if (!s->ctx->Err() && ClosedError(e)) {
      log::Warnln("[OpenVPN](%s) OpenVPN link closed while reading packet: %v", name, e);
    } else if (!Canceled(e) && !ClosedError(e)) {
      log::Warnln("[OpenVPN](%s) error reading packet from OpenVPN link: %v", name, e);
    }
  });
  if (const Duration interval = config_->PingInterval; interval > Duration::zero()) {
    start("openvpn ping", [s, name, interval] {
      while (!s->ctx->Done()->WaitUntil(After(interval))) {
        const Duration idle = s->client->SinceSend();
        // Any recent send makes a ping needless. With an interval of 10 s and a last send at 3 s,
        // the check at 10 s sees 7 s idle and skips; the one at 20 s sees 17 s and pings.
        if (idle < interval) continue;
        if (Error e = s->client->WritePing(s->ctx)) {
          if (!Canceled(e) && !ClosedError(e))
            log::Warnln("[OpenVPN](%s) error writing ping packet: %v", name, e);
          return;
        }
        log::Debugln("[OpenVPN](%s) sent ping packet after %v idle", name, WholeSeconds(idle));
      }
    });
  }
  if (const Duration limit = config_->PingRestart; limit > Duration::zero()) {
    start("openvpn ping-restart", [s, name, limit] {
      while (!s->ctx->Done()->WaitUntil(After(limit))) {
        const Duration silent = s->client->SinceReceive();
        if (silent < limit) continue;
        log::Warnln("[OpenVPN](%s) ping-restart timeout: no packet received for %v", name,
                    WholeSeconds(silent));
        // Returning is what triggers the restart: Stop clears the session, and the next request
        // connects anew.
        return;
      }
    });
  }
}

Error OpenVPN::ResolveUDPWith(const ContextPtr& ctx, constant::Metadata& m,
                              const resolver::ResolverPtr& r) {
  // With the adapter's own resolver a named host is looked up again even if an IP is already
  // present, and the result replaces it. Without one, only a missing IP is filled in. Metadata
  // with no host is left as it is.
  if ((!m.DstIP.IsValid() || r) && !m.Host.empty()) {
    auto ip = ResolveIPWithResolver(ctx, m.Host, opt_.Prefer, r ? r : resolver::DefaultResolver());
    if (!ip.ok()) return Errorf("can't resolve ip: %w", ip.error());
    m.DstIP = ip->Unmap();
  }
  return {};
}

Result<constant::ConnPtr> OpenVPN::DialContext(const ContextPtr& ctx,
                                               const constant::MetadataPtr& metadata) {
  auto running = Run(ctx);
  if (!running.ok()) return running.error();
  // A placeholder that one of the two branches overwrites.
  Result<net::ConnPtr> conn = Error();
  if (!metadata->DstIP.IsValid() || running->resolver) {
    // Names (and, with the adapter's own resolver, every destination) by the core's dialer
    // over the stack device.
    std::vector<dialer::Option> opts = DialOptions();
    opts.push_back(
        dialer::WithResolver(running->resolver ? running->resolver : resolver::DefaultResolver()));
    // Held by value so the dial function keeps the device alive without the session.
    tunstack::DevicePtr device = running->device;
    opts.push_back(dialer::WithNetDialer(dialer::NetDialerFunc(
        [device](const ContextPtr& c, std::string_view network, std::string_view address) {
          return device->DialContext(c, network, address);
        })));
    conn = dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), opts);
  } else {
    // The IP is known and no resolver of the adapter's own applies, so the stack dials it
    // directly.
    conn = running->device->DialTCP(ctx, {metadata->DstIP.Unmap(), metadata->DstPort});
  }
  if (!conn.ok()) return conn.error();
  if (!*conn) return Error::New("conn is nil");
  return NewConn(*conn, *this);
}

Result<constant::PacketConnPtr> OpenVPN::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  auto running = Run(ctx);
  if (!running.ok()) return running.error();
  // The stack needs an IP to address datagrams, so a name is resolved first and written into the
  // caller's metadata.
  if (Error e = ResolveUDPWith(ctx, *metadata, running->resolver)) return e;
  auto pc = running->device->ListenUDP({metadata->DstIP.Unmap(), metadata->DstPort});
  if (!pc.ok()) return pc.error();
  if (!*pc) return Error::New("packetConn is nil");
  return NewPacketConn(*pc, Self());
}

Error OpenVPN::ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) {
  // Even a lookup needs a session, since the resolver may come from the servers pushed in its
  // handshake.
  auto running = Run(ctx);
  if (!running.ok()) return running.error();
  return ResolveUDPWith(ctx, metadata, running->resolver);
}

Error OpenVPN::Close() {
  // Must come before the lock: it ends a handshake in progress, which would otherwise hold the
  // lock for up to 30 s, and wakes the dials waiting for it.
  run_cancel_();
  if (Error e = run_lock_.Acquire(Background())) return e;
  // Leaves session_ empty, so a second Close finds nothing to do and returns no error.
  std::shared_ptr<Session> s = std::move(session_);
  // The resolver's servers dial through this adapter: letting it go ends that cycle.
  resolver_.reset();
  run_lock_.Release();
  if (!s) return {};
  // Set before the closing below, so that loops ending because of it skip the work in Stop.
  s->stopped.store(true);
  s->cancel();
  s->client->Close();
  return s->device->Close();
}

}  // namespace torvane::adapter::outbound
