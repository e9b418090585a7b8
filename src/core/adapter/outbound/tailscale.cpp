/*
 * Turns a tailnet node into an outbound for TCP, UDP and DNS. NewTailscale wires the node's hooks
 * (dialing, packet sockets, lookups, logs, tunnel) to the core but starts nothing. The dial,
 * packet and DNS paths go through EnsureStarted, which runs Start under a Once and then waits on a
 * signal fired by the watch task or by a failed start. Traffic then uses the node's own stack and
 * addresses, with names resolved by the node's DNS. Close cancels the shared context, which ends
 * waits and the watch, and uses up the start Once, so a closed adapter cannot start later.
 */
#include "core/adapter/outbound/tailscale.h"

#include <cstdlib>
#include <mutex>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/adapter/outbound/wg_stack.h"
#include "core/common/encoding/format.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/component/dialer/dialer.h"
#include "core/component/dialer/system.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tailnet/node.h"
#include "core/constant/path.h"
#include "core/dns/tailscale_client.h"
#include "core/log/log.h"

namespace torvane::adapter::outbound {

namespace wg = transport::wireguard;

namespace {

// Needs text after it to count as automatic: "auto:any" asks for "any", while a bare "auto:" is
// handled like a node name.
constexpr std::string_view kAutoPrefix = "auto:";

// What the adapter layer sets in the tailnet library once per process, before any node.
void InitTailnetLibrary() {
  // Runs on every NewTailscale call but acts on the first alone; the last setenv argument, 1,
  // replaces a value already in the environment.
  static std::once_flag once;
  std::call_once(once, [] {
    tailnet::SetHostInfoHook([](tailnet::HostInfo& h) { h.App = "vostrel 1.10.0"; });
    ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1);
  });
}

// The node's WireGuard device: ours, over its stack device, its datagrams through a bind in
// unconnected mode whose socket comes from the packet-listen hook.
class NodeTunnel final : public tailnet::Tunnel {
 public:
  explicit NodeTunnel(wg::DevicePtr d) : d_(std::move(d)) {}
  Error IpcSet(std::string_view text) override { return d_->IpcSet(text); }
  Error Up() override { return d_->Up(); }
  void Close() override { d_->Close(); }

 private:
  wg::DevicePtr d_;
};

Result<tailnet::TunnelPtr> MakeNodeTunnel(const std::string& name, tunstack::DevicePtr stack,
                                          tailnet::ListenPacketHook listen) {
  // The socket is opened with Background(), not with the context of the dial that happened to
  // start the node, so it does not end with that dial. The address the bind passes in is ignored.
  wg::ClientBindOptions bo;
  bo.Connected = false;
  bo.RewriteReserved = false;
  bo.Listen = [listen](const net::AddrPort&) -> Result<net::PacketConnPtr> {
    return listen(Background(), "udp", "");
  };
  // Closed sockets are expected at shutdown and go to the debug log; other errors are logged as
  // errors.
  bo.OnError = [name](const Error& e) {
    if (ClosedConnection(e)) {
      log::Debugln("[Tailscale](%s) connection closed: %s", name, e.Text());
    } else {
      log::Errorln("[Tailscale](%s) %s", name, e.Text());
    }
  };
  wg::DeviceOptions dopt;
  dopt.Tun = std::make_shared<StackTun>(std::move(stack));
  dopt.Bind = std::make_shared<wg::ClientBind>(std::move(bo));
  dopt.Log.Verbose = [name](const std::string& m) { log::Debugln("[Tailscale](%s) %s", name, m); };
  dopt.Log.Error = [name](const std::string& m) { log::Errorln("[Tailscale](%s) %s", name, m); };
  auto d = wg::Device::New(std::move(dopt));
  if (!d.ok()) return d.error();
  return tailnet::TunnelPtr(std::make_shared<NodeTunnel>(*d));
}

// The node's DNS as an upstream of the core's resolver ("tailscale://NAME").
class TailscaleDNSTransport final : public dns::Client {
 public:
  // Holds the adapter weakly because the adapter's own dnsResolver_ is built on this transport; an
  // owning pointer could close a cycle and keep the adapter from being destroyed.
  TailscaleDNSTransport(std::weak_ptr<Tailscale> a, std::string name)
      : adapter_(std::move(a)), name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  Result<dns::Message> Exchange(const ContextPtr& ctx, const dns::Message& query) override {
    // The locked pointer keeps the adapter alive until the exchange returns. Once the adapter is
    // gone, the query gets an error.
    auto a = adapter_.lock();
    if (!a) return Error::New("tailscale outbound closed");
    return a->ExchangeDNS(ctx, query);
  }

 private:
  std::weak_ptr<Tailscale> adapter_;
  std::string name_;
};

}  // namespace

const structure::RecordInfo& TailscaleOption::Fields() {
  using S = TailscaleOption;
  // Built at the first call and shared afterwards. The optional fields stay unset when their key
  // is absent, which the preference code treats differently from false.
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      Field<&S::Hostname>("Hostname", R"(proxy:"hostname,omitempty")"),
      Field<&S::AuthKey>("AuthKey", R"(proxy:"auth-key,omitempty")"),
      Field<&S::ControlURL>("ControlURL", R"(proxy:"control-url,omitempty")"),
      Field<&S::StateDir>("StateDir", R"(proxy:"state-dir,omitempty")"),
      Field<&S::Ephemeral>("Ephemeral", R"(proxy:"ephemeral,omitempty")"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      Field<&S::AcceptRoutes>("AcceptRoutes", R"(proxy:"accept-routes,omitempty")"),
      Field<&S::ExitNode>("ExitNode", R"(proxy:"exit-node,omitempty")"),
      Field<&S::ExitNodeAllowLanAccess>("ExitNodeAllowLanAccess",
                                        R"(proxy:"exit-node-allow-lan-access,omitempty")"),
  };
  return info;
}

bool TailscaleExitNodeNeedsStatus(const TailscaleOption& o) {
  if (o.ExitNode.empty()) return false;
  return !(o.ExitNode.starts_with(kAutoPrefix) && o.ExitNode.size() > kAutoPrefix.size());
}

// An unset option leaves its preference out of the edit, so the node keeps its present value; an
// explicit false is sent as false.
std::optional<tailnet::MaskedPrefs> BuildTailscaleMaskedPrefs(const TailscaleOption& o) {
  tailnet::MaskedPrefs p;
  if (o.AcceptRoutes) p.RouteAll = *o.AcceptRoutes;
  if (o.ExitNode.size() > kAutoPrefix.size() && o.ExitNode.starts_with(kAutoPrefix))
    p.AutoExitNode = o.ExitNode.substr(kAutoPrefix.size());
  // With a node named by name or address, LAN access is held back here and sent by
  // ApplyExitNodePrefs in the same edit as the exit node. With no exit node or an automatic one it
  // goes out at start.
  if (o.ExitNodeAllowLanAccess && !TailscaleExitNodeNeedsStatus(o))
    p.ExitNodeAllowLANAccess = *o.ExitNodeAllowLanAccess;
  // Lets ApplyPrefs skip the call to the node when there is nothing to change.
  if (p.Empty()) return std::nullopt;
  return p;
}

Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option) {
  InitTailnetLibrary();
  TailscaleOption o = option;
  const auto& paths = constant::Path();
  // An empty state-dir becomes "tailscale". The resolved path must pass the safe-path check before
  // the adapter or node is built, and it replaces the configured value so the node gets the path
  // that was checked.
  const std::string dir = paths.Resolve(o.StateDir.empty() ? "tailscale" : o.StateDir);
  if (!paths.IsSafePath(dir)) return paths.ErrNotSafePath(dir);
  o.StateDir = dir;

  BaseOption b = NewBaseOption(o.Basic, o.Name, o.ControlURL.empty() ? "tailscale" : o.ControlURL,
                               constant::AdapterType::Tailscale, o.UDP);
  b.TFO = b.MPTCP = b.XUDP = false;
  // From here on o is moved from, so the settings are read through t->option_. The adapter has to
  // be owned by a shared_ptr, because Start calls shared_from_this.
  auto t = std::make_shared<Tailscale>(std::move(b), std::move(o));
  const std::string name = t->option_.Name;

  tailnet::Settings s;
  s.Dir = t->option_.StateDir;
  s.Hostname = t->option_.Hostname;
  s.AuthKey = t->option_.AuthKey;
  s.ControlURL = t->option_.ControlURL;
  s.Ephemeral = t->option_.Ephemeral;
  // The hooks capture copies of the dialer and the name, not the adapter. The adapter owns the
  // node, so a hook that owned the adapter would form a cycle.
  constant::DialerPtr dialer = t->dialer_;
  s.Dial = [name, dialer](const ContextPtr& ctx, std::string_view network,
                          std::string_view address) -> Result<net::ConnPtr> {
    log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", name, network, address);
    auto c = dialer->DialContext(ctx, network, address);
    log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %v", name, network, address,
                 c.ok() ? Error() : c.error());
    return c;
  };
  s.ListenPacket = [name, dialer](const ContextPtr& ctx, std::string_view network,
                                  std::string_view address) -> Result<net::PacketConnPtr> {
    log::Debugln("[Tailscale](%s) SystemPacketListener: start listen %s %s", name, network,
                 address);
    auto pc = dialer->ListenPacket(ctx, network, address, net::AddrPort());
    log::Debugln("[Tailscale](%s) SystemPacketListener: finish listen %s %s, err: %v", name,
                 network, address, pc.ok() ? Error() : pc.error());
    return pc;
  };
  // The node's own lookups use the resolver for proxy server hosts. Sending them to dnsResolver_
  // would lead back to ExchangeDNS, which waits for this same node to start.
  s.Lookup = [name](const ContextPtr& ctx, std::string_view host) -> Result<std::vector<net::IP>> {
    log::Debugln("[Tailscale](%s) LookupHook: start lookup %s", name, host);
    auto ips = resolver::LookupIPWithResolver(ctx, host, resolver::ProxyServerHostResolver());
    // Declared before the check so the finishing log line can print it on failure too, as an empty
    // list beside the error.
    std::vector<net::IP> out;
    if (ips.ok()) out.assign(ips->begin(), ips->end());
    log::Debugln("[Tailscale](%s) LookupHook: finish lookup %s, ips: %v, err: %v", name, host, out,
                 ips.ok() ? Error() : ips.error());
    if (!ips.ok()) return ips.error();
    return out;
  };
  s.UserLog = [name](const std::string& m) { log::Infoln("[Tailscale](%s) %s", name, m); };
  s.DebugLog = [name](const std::string& m) { log::Debugln("[Tailscale](%s) %s", name, m); };
  s.NewTunnel = [name](tunstack::DevicePtr stack, tailnet::ListenPacketHook listen) {
    return MakeNodeTunnel(name, std::move(stack), std::move(listen));
  };
  t->server_ = tailnet::Node::New(std::move(s));

  auto transport = std::make_shared<TailscaleDNSTransport>(t, name);
  dns::NameServer ns;
  ns.Net = "tailscale";
  ns.Addr = name;
  ns.Upstream = transport;
  dns::Config c;
  c.Main = {ns};
  t->dnsResolver_ = dns::NewResolver(c).Main;
  // The returned function removes the registration; Close calls it.
  t->unregisterDNSResolver_ = dns::RegisterTailscaleDnsClient(name, transport);
  return t;
}

ProxyKind TailscaleKind() { return DecodedKind<TailscaleOption, &NewTailscale>("tailscale"); }

Tailscale::Tailscale(BaseOption base, TailscaleOption option)
    : Base(std::move(base)), option_(std::move(option)) {
  // Set here because NewTailscale copies dialer_ into the node's hooks right after construction.
  // ctx_ spans the adapter's life: the start and the watch run under it, and Close cancels it.
  dialer_ = option_.Basic.NewDialer(DialOptions());
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Tailscale::~Tailscale() { Close(); }

// The first caller does the work and the outcome is kept: after a failure, later callers get the
// same startErr_ without another attempt. Each failure path also fires the backend signal so no
// waiter is left hanging.
Error Tailscale::Start() {
  startOnce_.Do([&] {
    if (Error e = server_->Start(ctx_)) {
      startErr_ = e;
      SetBackendInitialized(e);
      return;
    }
    // Set before the preferences are applied, so that Close shuts the node down even when
    // ApplyPrefs fails.
    serverStarted_.store(true);
    auto [pctx, pcancel] = WithTimeout(ctx_, seconds(30));
    Error e = ApplyPrefs(pctx);
    pcancel();
    if (e) {
      startErr_ = e;
      SetBackendInitialized(e);
      return;
    }
    // The task owns a reference, so the adapter cannot be destroyed while the watch loop still
    // uses it.
    auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
    StartTask("tailscale-watch", [self] { self->WatchBackendState(); });
  });
  return startErr_;
}

Error Tailscale::ApplyPrefs(const ContextPtr& ctx) {
  auto prefs = BuildTailscaleMaskedPrefs(option_);
  if (!prefs) return {};
  auto r = server_->Client().EditPrefs(ctx, *prefs);
  return r.ok() ? Error() : r.error();
}

// Translates the configured name or address into an IP with the help of the node's status, then
// sends it with the LAN access choice in one edit. The 30 seconds cover both the status call and
// the edit.
Error Tailscale::ApplyExitNodePrefs(const ContextPtr& parent) {
  auto [ctx, cancel] = WithTimeout(parent, seconds(30));
  tailnet::LocalClient lc = server_->Client();
  auto st = lc.StatusFull(ctx);
  if (!st.ok()) {
    cancel();
    return st.error();
  }
  tailnet::MaskedPrefs p;
  if (option_.ExitNodeAllowLanAccess) p.ExitNodeAllowLANAccess = *option_.ExitNodeAllowLanAccess;
  auto ip = tailnet::ExitNodeFromString(option_.ExitNode, *st);
  if (!ip.ok()) {
    cancel();
    return ip.error();
  }
  p.ExitNodeIP = std::optional<net::IP>(*ip);
  auto r = lc.EditPrefs(ctx, p);
  cancel();
  return r.ok() ? Error() : r.error();
}

// Has two jobs: release the waiting dials at the first real state, then, for an exit node that
// needs the status, stay until the node runs and apply it. Without such an exit node the loop ends
// after the first job.
void Tailscale::WatchBackendState() {
  auto w = server_->Client().WatchNotifications(ctx_, true);
  if (!w.ok()) {
    SetBackendInitialized(w.error());
    return;
  }
  const bool needsStatus = TailscaleExitNodeNeedsStatus(option_);
  for (;;) {
    auto n = (*w)->Next(ctx_);
    if (!n.ok()) {
      // Releases waiters if no state was seen yet. After a state was seen this changes nothing,
      // since the first result stands.
      SetBackendInitialized(n.error());
      break;
    }
    if (n->State.empty()) continue;
    if (n->State != tailnet::kNoState) {
      // Any state but kNoState is enough here, even one short of running; the dials then go on to
      // Stack. Later notifications repeat the call without effect.
      SetBackendInitialized(Error());
      if (!needsStatus) break;
    }
    if (needsStatus && n->State == tailnet::kRunning) {
      // A failure is only logged: dials were already released and go on without the exit node.
      if (Error e = ApplyExitNodePrefs(ctx_))
        log::Warnln("[Tailscale](%s) set exit node failed: %v", Name(), e);
      break;
    }
  }
  (*w)->Close();
}

// The first result wins. The error is stored before the signal fires, so a woken waiter reads the
// final value.
void Tailscale::SetBackendInitialized(Error err) {
  backendInitOnce_.Do([&] {
    backendInitErr_ = std::move(err);
    backendInitCh_->Fire();
  });
}

// Ends on whichever comes first: the adapter closing, the caller's context ending, or the backend
// signal with its stored result.
Error Tailscale::WaitBackendInitialized(const ContextPtr& ctx) {
  Error out;
  Select()
      .Done(ctx_->Done(), [&] { out = ctx_->Err(); })
      .Done(ctx->Done(), [&] { out = ctx->Err(); })
      .Done(backendInitCh_, [&] { out = backendInitErr_; })
      .Run();
  return out;
}

Error Tailscale::EnsureStarted(const ContextPtr& ctx) {
  // Start runs under the adapter's context, so the caller's ctx limits only the wait that follows.
  if (Error e = Start()) return e;
  return WaitBackendInitialized(ctx);
}

Result<constant::ConnPtr> Tailscale::DialContext(const ContextPtr& ctx,
                                                 const constant::MetadataPtr& metadata) {
  if (Error e = EnsureStarted(ctx)) return e;
  auto stack = server_->Stack(ctx);
  if (!stack.ok()) return stack.error();
  // Read after Stack has succeeded, as the node has no addresses before it runs. The first is
  // IPv4, the second IPv6.
  const std::pair<net::IP, net::IP> ips = server_->TailscaleIPs();
  std::vector<dialer::Option> opts = DialOptions();
  // The two added options keep a host dial inside the tailnet: the name is looked up by the node's
  // DNS, and the resulting address is dialed on the node's stack instead of a system socket.
  opts.push_back(dialer::WithResolver(dnsResolver_));
  tunstack::DevicePtr device = *stack;
  opts.push_back(dialer::WithNetDialer(
      dialer::NetDialerFunc([device, ips](const ContextPtr& c, std::string_view network,
                                          std::string_view address) -> Result<net::ConnPtr> {
        auto dst = net::AddrPort::Parse(address);
        if (!dst.ok()) return dst.error();
        const net::AddrPort to(dst->Addr().Unmap(), dst->Port());
        const net::IP& local = to.Addr().Is6() ? ips.second : ips.first;
        if (!local.IsValid())
          return Errorf("tailscale: the node has no %s address", to.Addr().Is6() ? "IPv6" : "IPv4");
        return device->DialTCP(c, to);
      })));
  // An address needs no lookup (the core's dialer would refuse IPv6 literals while the core
  // has IPv6 off, though the node has an IPv6 address of its own).
  auto conn = metadata->Host.empty() && metadata->DstIP.IsValid()
                  ? device->DialTCP(ctx, {metadata->DstIP.Unmap(), metadata->DstPort})
                  : dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), opts);
  if (!conn.ok()) return conn.error();
  // Guards against a dial that reports success with a null connection, which NewConn would
  // otherwise be given.
  if (!*conn) return Error::New("conn is nil");
  return NewConn(*conn, *this);
}

Result<constant::PacketConnPtr> Tailscale::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  if (Error e = EnsureStarted(ctx)) return e;
  // Fills DstIP in the caller's metadata when there is a host; the choice of address family below
  // depends on it.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  // The node must run before it has addresses to listen on.
  if (auto s = server_->Stack(ctx); !s.ok()) return s.error();
  auto [ip4, ip6] = server_->TailscaleIPs();
  // The socket is bound to the node's address of the destination's family, on port 0 for any free
  // port. For fd7a:115c:a1e0::200 that is the node's IPv6 address in brackets.
  const bool six = metadata->DstIP.Unmap().Is6();
  const net::IP local = six ? ip6 : ip4;
  auto pc = server_->ListenPacket(
      "udp", six ? Format("[%s]:0", local.String()) : Format("%s:0", local.String()));
  if (!pc.ok()) return pc.error();
  if (!*pc) return Error::New("packetConn is nil");
  return NewPacketConn(*pc, Self());
}

// Without a host, DstIP stays as given. A lookup that reaches the node's DNS goes through
// ExchangeDNS and so starts the node if needed.
Error Tailscale::ResolveUDP(const ContextPtr& ctx, constant::Metadata& m) {
  if (m.Host.empty()) return {};
  auto ip = ResolveIPWithResolver(ctx, m.Host, opt_.Prefer, dnsResolver_);
  if (!ip.ok()) return Errorf("can't resolve ip: %w", ip.error());
  m.DstIP = ip->Unmap();
  return {};
}

Result<dns::Message> Tailscale::ExchangeDNS(const ContextPtr& ctx, const dns::Message& query) {
  // Checked before EnsureStarted, so a query without a question does not start the node. Only the
  // first question is passed on.
  auto q = query.FirstQuestion();
  if (!q) return dns::ErrNoQuestion;
  if (Error e = EnsureStarted(ctx)) return e;
  const std::string typeName = dns::TypeName(q->type);
  // QueryDNS takes the type by name. A number with no known name comes out as "TYPE" plus digits,
  // such as TYPE65534, and is refused.
  if (typeName.starts_with("TYPE")) return Errorf("unsupported query type: %d", q->type);
  auto raw = server_->Client().QueryDNS(ctx, q->name, typeName);
  if (!raw.ok()) return raw.error();
  auto m = dns::Message::Parse(*raw);
  if (!m.ok()) return m.error();
  // The node was asked by name and type, without the caller's ID, so the ID is put back for the
  // caller to match the reply.
  m->SetId(query.Id());
  return std::move(*m);
}

Error Tailscale::Close() {
  if (closed_.exchange(true)) return {};
  // Must come before the Do below, which waits for a start in progress; that start runs under this
  // context and is cut short by the cancel.
  cancel_();
  if (unregisterDNSResolver_) unregisterDNSResolver_();
  // If nothing has started, this spends the Once, and later dials get this error. If a start is
  // running, it returns after that start ends, so serverStarted_ is settled when read.
  startOnce_.Do([&] { startErr_ = Error::New("tailscale outbound closed"); });
  Error err;
  if (serverStarted_.load() && server_) err = server_->Close();
  return err;
}

}  // namespace torvane::adapter::outbound
