/*
 * Decides where each TCP connection goes and carries it there. Rules, proxies and sniffing
 * settings are kept as constant snapshots that an update replaces whole, so a connection being
 * decided keeps the tables it loaded. HandleTCP repairs the metadata, may sniff a domain, picks a
 * proxy by rule or mode, dials with retries, sends the client's first bytes where the outbound
 * needs them, then wraps the outbound in a tracker and relays. The order matters: rules need the
 * repaired metadata, and the client must be closed on each exit before the relay takes over.
 */
#include "core/tunnel/tunnel.h"

#include <algorithm>
#include <random>

#include "core/common/encoding/format.h"
#include "core/common/net/relay.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/component/loopback/detector.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/packet.h"
#include "core/context/conn_context.h"
#include "core/log/log.h"
#include "core/rules/common/payload.h"
#include "core/rules/process/process.h"
#include "core/rules/provider/rule_set.h"
#include "core/tunnel/retry.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/tracker.h"

namespace torvane::tunnel {

using constant::Metadata;
using constant::MetadataPtr;
using constant::ProxyPtr;
using constant::RulePtr;

namespace {

// ips must not be empty, or size() - 1 would wrap around; the callers here check first. The
// generator is per thread, so no lock is needed.
net::IP RandomIP(const std::vector<net::IP>& ips) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return ips[std::uniform_int_distribution<size_t>(0, ips.size() - 1)(rng)];
}

// Follows a proxy and its groups' current selections; true when one of them is of kind type.
bool ChainHasType(ProxyPtr proxy, const Metadata& m, constant::AdapterType type) {
  // The proxy itself is tested before its selection, and the walk ends when Unwrap has nothing
  // further to give.
  while (proxy) {
    if (proxy->Type() == type) return true;
    proxy = constant::Unwrap(*proxy, m, false);
  }
  return false;
}

ProxyPtr FindProxy(const ProxyTables& t, std::string_view name) {
  auto it = t.proxies.find(name);
  return it == t.proxies.end() ? nullptr : it->second;
}

std::string NetText(const Metadata& m) { return rules::common::ToUpperAscii(m.NetWork.String()); }

// "/usr/bin/curl" gives "curl"; a path without a slash comes back whole.
std::string Basename(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- configuration ----

Tunnel::Tunnel(std::shared_ptr<statistic::Manager> manager)
    : managerOwner_(std::move(manager)), manager_(*managerOwner_) {
  // Empty tables go in at once so that readers can use a loaded snapshot before the first update.
  // No DNS view is stored here, which is why users of Dns() test for null.
  rules_.Store(std::make_shared<const RuleTables>());
  proxies_.Store(std::make_shared<const ProxyTables>());
  sniffing_.Store(std::make_shared<const Sniffing>());
}

// Keeps only a reference, so the manager must outlive the tunnel; the other constructor shares its
// ownership.
Tunnel::Tunnel(statistic::Manager& manager) : manager_(manager) {
  rules_.Store(std::make_shared<const RuleTables>());
  proxies_.Store(std::make_shared<const ProxyTables>());
  sniffing_.Store(std::make_shared<const Sniffing>());
}

void Tunnel::UpdateRules(std::vector<RulePtr> superRules, std::vector<RulePtr> rules,
                         rules::common::SubRulesPtr subRules, RuleProviderMap ruleProviders) {
  // All four parts are published by a single Store, so a reader can't see new rules beside old
  // sub-rules or providers.
  auto t = std::make_shared<RuleTables>();
  t->superRules = std::move(superRules);
  t->rules = std::move(rules);
  t->subRules = std::move(subRules);
  t->ruleProviders = std::move(ruleProviders);
  rules_.Store(std::move(t));
}

void Tunnel::UpdateProxies(ProxyMap proxies, ProxyProviderMap providers) {
  auto t = std::make_shared<ProxyTables>();
  t->proxies = std::move(proxies);
  t->providers = std::move(providers);
  proxies_.Store(std::move(t));
}

void Tunnel::UpdateSniffer(SnifferDispatcherPtr dispatcher) {
  auto s = std::make_shared<Sniffing>();
  // Has to be read before the dispatcher is moved on the next line. A null dispatcher means
  // sniffing is off.
  s->enabled = dispatcher && dispatcher->Enable();
  s->dispatcher = std::move(dispatcher);
  sniffing_.Store(std::move(s));
}

void Tunnel::SetSniffing(bool enabled) {
  auto cur = sniffing_.Load();
  // The switch has no effect without a dispatcher that is itself enabled, so sniffing can't be
  // turned on with nothing to do it.
  if (!cur->dispatcher || !cur->dispatcher->Enable()) return;
  // Published snapshots are constant, so the flag is changed in a copy that keeps the same
  // dispatcher.
  auto s = std::make_shared<Sniffing>(*cur);
  s->enabled = enabled;
  sniffing_.Store(std::move(s));
}

bool Tunnel::IsSniffing() const { return sniffing_.Load()->enabled; }

void Tunnel::SetDnsView(DnsViewPtr view) { dns_.Store(std::move(view)); }

DnsViewPtr Tunnel::Dns() const { return dns_.Load(); }

std::shared_ptr<const RuleTables> Tunnel::Rules() const { return rules_.Load(); }

std::shared_ptr<const ProxyTables> Tunnel::ProxyTable() const { return proxies_.Load(); }

constant::ProxyPtr Tunnel::ProxyByName(std::string_view name) const {
  std::shared_ptr<const ProxyTables> t = ProxyTable();
  if (!t) return nullptr;
  auto it = t->proxies.find(name);
  return it == t->proxies.end() ? nullptr : it->second;
}

constant::provider::RuleProviderPtr Tunnel::FindRuleProvider(std::string_view name) const {
  auto t = rules_.Load();
  auto it = t->ruleProviders.find(std::string(name));
  return it == t->ruleProviders.end() ? nullptr : it->second;
}

utils::CurrentSlot<Tunnel>& DefaultSlot() {
  // Never destroyed: tasks still running at exit may ask for the tunnel.
  static auto* slot = new utils::CurrentSlot<Tunnel>([] {
    auto t = std::make_shared<Tunnel>();
    rules::provider::SetTunnel(t);
    return t;
  });
  return *slot;
}

TunnelPtr Default() { return DefaultSlot().Get(); }

// ---- shared steps ----

bool Tunnel::IsHandle(constant::Type type) const {
  // Read once so that both tests see the same status. In Inner status only connections of type
  // INNER get through; in a status other than these two, none do.
  const TunnelStatus status = Status();
  return status == TunnelStatus::Running ||
         (status == TunnelStatus::Inner && type == constant::Type::INNER);
}

void FixMetadata(Metadata& m) {
  if (m.DstIP.Is4In6()) m.DstIP = m.DstIP.Unmap();
  if (m.Host.empty()) return;
  if (auto ip = net::IP::Parse(m.Host); ip.ok()) {
    m.DstIP = ip->Unmap();
    m.Host.clear();
  }
}

// Recovers the name behind an address and applies host aliases. The one error is a fake address
// whose record is gone; without a DNS view nothing is changed.
Error Tunnel::PreHandleMetadata(Metadata& m) const {
  DnsViewPtr dns = Dns();
  if (!dns) return {};
  if (dns->HasEnhancer() && dns->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid()) {
    std::optional<std::string> host = dns->FindHostByIP(m.DstIP);
    if (!host) {
      // A fake address leads nowhere by itself, so without its name there is nothing to dial.
      // HandleTCP still lets the sniffer find a name before giving up. A real address simply stays
      // as it is.
      if (dns->IsFakeIP(m.DstIP)) return Errorf("fake DNS record %s missing", m.DstIP.String());
      return {};
    }
    m.Host = *host;
    m.DNSMode = constant::DNSMode::DNSMapping;
    if (dns->IsFakeIP(m.DstIP)) {
      // With the name known, the fake address is dropped so that neither rules nor the dial can
      // use it.
      m.DstIP = net::IP();
      m.DNSMode = constant::DNSMode::DNSFakeIP;
    } else if (auto entry = dns->SearchHosts(m.Host)) {
      // Addresses in the hosts entry win over its alias: the first case replaces the destination
      // address, the second only the name.
      if (!entry->ips.empty()) {
        m.DstIP = RandomIP(entry->ips);
      } else if (!entry->alias.empty()) {
        m.Host = entry->alias;
      }
    }
    return {};
  }
  // Applies an alias only. An entry with addresses is left to ResolveMetadata and DialMetadata,
  // which pick one themselves.
  if (!m.Host.empty())
    if (auto entry = dns->SearchHosts(m.Host); entry && entry->ips.empty() && !entry->alias.empty())
      m.Host = entry->alias;
  return {};
}

// The result refers into tables, so the caller must hold that snapshot while using it. An unknown
// sub-rule name falls back to the default rules.
const std::vector<RulePtr>& Tunnel::GetRules(const Metadata& m, const RuleTables& tables) const {
  if (tables.subRules && !m.SpecialRules.empty()) {
    auto it = tables.subRules->find(m.SpecialRules);
    if (it != tables.subRules->end()) {
      log::Debugln("[Rule] use %s rules", m.SpecialRules);
      return it->second;
    }
  }
  log::Debugln("[Rule] use default rules");
  return tables.rules;
}

// Tries the rules in list order and takes the first match whose proxy can be used. A match that
// can't be used doesn't end the search; the next rule gets its turn.
Decision Tunnel::MatchRule(Metadata& m, const constant::RuleMatchHelper& helper,
                           const std::vector<RulePtr>& list, const ProxyTables& proxies) const {
  for (const RulePtr& rule : list) {
    constant::RuleMatch r = rule->Match(m, helper);
    if (!r.matched) continue;
    ProxyPtr proxy = FindProxy(proxies, r.adapter);
    // A rule may name a proxy that this table doesn't hold; it is then passed over like one that
    // didn't match.
    if (!proxy) continue;
    if (ChainHasType(proxy, m, constant::AdapterType::Pass)) {
      log::Debugln("%s match Pass rule", proxy->Name());
      continue;
    }
    if (m.NetWork == constant::NetWork::UDP && !proxy->SupportUDP()) {
      log::Debugln("%s UDP is not supported", proxy->Name());
      continue;
    }
    return {std::move(proxy), rule};
  }
  // An empty decision has a null proxy, which is how the caller tells that nothing matched.
  return {};
}

// Picks the proxy in a fixed order: the one named by the metadata, then the super rules in every
// mode, then the normal rules in Rule mode, then GLOBAL or DIRECT. Lookups made on the way write
// their findings into the shared metadata.
Result<Decision> Tunnel::ResolveMetadata(const MetadataPtr& metadata) const {
  Metadata& m = *metadata;
  const auto proxies = ProxyTable();
  if (!m.SpecialProxy.empty()) {
    ProxyPtr proxy = FindProxy(*proxies, m.SpecialProxy);
    // A proxy asked for by name is not replaced by another: if it is missing, the connection fails
    // instead of going through the rules.
    if (!proxy) return Errorf("proxy %s not found", m.SpecialProxy);
    return Decision{std::move(proxy), nullptr, Mode()};
  }

  // Per-decision flags: each lookup runs at most once.
  bool resolved = false;
  // INNER connections start with the lookup marked as done, so no process is searched for them
  // even in Always mode.
  bool processPending = m.Type != constant::Type::INNER;
  if (DnsViewPtr dns = Dns(); dns && !m.Host.empty()) {
    if (auto entry = dns->SearchHosts(m.Host); entry && !entry->ips.empty()) {
      // The host name stays beside the address, so domain rules can still match it. Setting
      // resolved keeps ResolveIP from asking DNS for the same name.
      m.DstIP = RandomIP(entry->ips);
      resolved = true;
    }
  }

  constant::RuleMatchHelper helper;
  // Handed to the rules so that DNS is asked only when one needs an address. The lambda holds
  // references to locals of this call, so the helper must not be kept beyond it.
  helper.ResolveIP = [&m, &resolved] {
    if (resolved || m.Host.empty() || m.DstIP.IsValid()) return;
    // Set before the lookup, so a failed one isn't repeated for each later rule that wants an
    // address.
    resolved = true;
    auto [ctx, cancel] = WithTimeout(Background(), kDialTimeout);
    auto ip = resolver::ResolveIPWithResolver(ctx, m.Host, resolver::DefaultResolver());
    cancel();
    if (!ip.ok()) {
      log::Debugln("[DNS] resolve %s error: %s", m.Host, ip.error());
      return;
    }
    log::Debugln("[DNS] %s --> %s", m.Host, ip->String());
    m.DstIP = *ip;
  };
  auto findProcess = [&m, &processPending] {
    if (!processPending) return;
    // Cleared before the search for the same reason: a failure is not tried again during this
    // decision.
    processPending = false;
    // The client's socket is connected to the address where the connection reached us.
    const net::AddrPort inbound =
        m.InIP.IsValid() && m.InPort != 0 ? net::AddrPort(m.InIP, m.InPort) : net::AddrPort();
    auto owner = process::FindProcessName(m.NetWork.String(), m.SrcIP, m.SrcPort, inbound);
    if (!owner.ok()) {
      log::Debugln("[Process] find process error for %s: %v", m.String(), owner.error());
      return;
    }
    // For /usr/bin/curl, Process becomes "curl" and ProcessPath keeps the full path. A package
    // name, when one is found, then replaces Process alone.
    m.Process = Basename(owner->path);
    m.ProcessPath = owner->path;
    m.Uid = owner->uid;
    if (auto pkg = process::FindPackageName(m); pkg.ok()) m.Process = *pkg;
  };
  // Tells a rule whether the named proxy leads to a PassRule through its current selections; an
  // unknown name gives false.
  helper.CheckPassRule = [&m, &proxies](std::string_view name) {
    ProxyPtr proxy = FindProxy(*proxies, name);
    return proxy && ChainHasType(proxy, m, constant::AdapterType::PassRule);
  };
  // Always searches before any rule runs, Off leaves the helper without a search, and the default
  // lets a rule start it on demand.
  switch (FindProcessMode()) {
    case process::FindProcessMode::Always: findProcess(); break;
    case process::FindProcessMode::Off: break;
    default: helper.FindProcess = findProcess;
  }

  const auto tables = Rules();
  // Read once, so the choice of rules, the fallback and the mode reported for logging agree even
  // if the mode is switched meanwhile.
  const TunnelMode mode = Mode();
  if (Decision d = MatchRule(m, helper, tables->superRules, *proxies); d.proxy) {
    d.mode = mode;
    return d;
  }
  if (mode == TunnelMode::Rule) {
    if (Decision d = MatchRule(m, helper, GetRules(m, *tables), *proxies); d.proxy) {
      d.mode = mode;
      return d;
    }
  }
  // An applied configuration always holds both; a tunnel without them refuses instead of
  // dialling nothing.
  const char* name = mode == TunnelMode::Global ? "GLOBAL" : "DIRECT";
  ProxyPtr proxy = FindProxy(*proxies, name);
  if (!proxy) return Errorf("proxy %s not found", name);
  return Decision{std::move(proxy), nullptr, mode};
}

bool Tunnel::HasProxy(std::string_view name) const {
  return FindProxy(*ProxyTable(), name) != nullptr;
}

MetadataPtr Tunnel::DialMetadata(const MetadataPtr& m) const {
  DnsViewPtr dns = Dns();
  if (!dns || m->Host.empty()) return m;
  auto entry = dns->SearchHosts(m->Host);
  if (!entry || entry->ips.empty()) return m;
  const net::IP ip = RandomIP(entry->ips);
  // A fake address can't be dialled, so m goes out unchanged with its host name.
  if (dns->HasEnhancer() && dns->IsFakeIP(ip)) return m;
  m->DstIP = ip;
  m->DNSMode = constant::DNSMode::DNSHosts;
  if (!ip.IsValid()) return m;
  MetadataPtr copy = m->Clone();
  copy->Host.clear();
  return copy;
}

std::string DescribeMetadata(const Metadata& m) {
  return Format(
      "&Metadata{NetWork:%s, Type:%s, SrcIP:%s, DstIP:%s, SrcPort:%d, DstPort:%d, InIP:%s, "
      "InPort:%d, "
      "InName:%q, InUser:%q, Host:%q, DNSMode:%s, Uid:%d, Process:%q, ProcessPath:%q, "
      "SpecialProxy:%q, "
      "SpecialRules:%q, RemoteDst:%q, DSCP:%d, SniffHost:%q}",
      m.NetWork.String(), m.Type.String(), m.SrcIP.String(), m.DstIP.String(), m.SrcPort, m.DstPort,
      m.InIP.String(), m.InPort, m.InName, m.InUser, m.Host, m.DNSMode.String(), m.Uid, m.Process,
      m.ProcessPath, m.SpecialProxy, m.SpecialRules, m.RemoteDst, m.DSCP, m.SniffHost);
}

// Failures that another attempt would be expected to meet again, so retrying them would only cost
// time.
bool ShouldStopRetry(const Error& err) {
  return Is(err, resolver::ErrIPNotFound) || Is(err, resolver::ErrIPVersion) ||
         Is(err, resolver::ErrIPv6Disabled) || Is(err, loopback::ErrReject);
}

void LogMetadata(const Metadata& m, const RulePtr& rule, const constant::Connection& conn,
                 TunnelMode mode) {
  // Every new connection passes here: build the line's texts only when someone reads it.
  if (!log::Heard(log::LogLevel::INFO)) return;
  const std::string net = NetText(m);
  const std::string src = m.SourceDetail();
  const std::string dst = m.RemoteAddress();
  // Tested first because such a decision carries no rule and would otherwise be logged as a mode
  // fallback.
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, src, dst, conn.Chains().String());
  } else if (rule) {
    const std::string payload = rule->Payload();
    const std::string kind(rule->RuleType().String());
    // Gives "DomainSuffix(example.com)", or the kind alone when the rule has no payload.
    const std::string matched = payload.empty() ? kind : Format("%s(%s)", kind, payload);
    log::Infoln("[%s] %s --> %s match %s using %s", net, src, dst, matched, conn.Chains().String());
  } else if (mode == TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", net, src, dst);
  } else if (mode == TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", net, src, dst);
  } else {
    // Left for Rule mode when no rule gave a usable proxy and the decision fell back to DIRECT.
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, src, dst,
                conn.Chains().String());
  }
}

void LogMetadataErr(const Metadata& m, const RulePtr& rule, const constant::ProxyAdapterPtr& proxy,
                    const Error& err) {
  const std::string name = proxy ? proxy->Name() : std::string();
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", NetText(m), name,
                rule->RuleType().String(), rule->Payload(), m.SourceDetail(), m.RemoteAddress(),
                err);
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", NetText(m), name, m.SourceDetail(),
                m.RemoteAddress(), err);
  }
}

// ---- traffic ----

void Tunnel::HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) {
  // conn is passed as a copy because it must still be there to close if the context can't be made.
  auto cc = context::NewConnContext(conn, std::move(metadata));
  if (!cc.ok()) {
    conn->Close();
    return;
  }
  HandleTCP(*cc);
}

void Tunnel::HandleTCP(const context::ConnContextPtr& cc) {
  const net::BufferedConnPtr& client = cc->Conn();
  const MetadataPtr& metadata = cc->Metadata();
  // Closes the client on every way out before the relay, which closes both sides itself.
  struct CloseClient {
    const net::BufferedConnPtr& c;
    bool armed = true;
    ~CloseClient() {
      if (armed) c->Close();
    }
  } closeClient{client};

  if (!IsHandle(metadata->Type)) return;
  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: %s", DescribeMetadata(*metadata));
    return;
  }
  FixMetadata(*metadata);
  Error preErr = PreHandleMetadata(*metadata);
  // Not final yet: a sniffed domain can make up for the missing record, so the connection is given
  // up only after the sniffer has had its try.
  if (preErr) log::Debugln("[Metadata PreHandle] error: %s", preErr);
  client->ResetPeeked();

  if (auto sniffing = sniffing_.Load();
      sniffing->enabled && sniffing->dispatcher && sniffing->dispatcher->Enable()) {
    if (sniffing->dispatcher->TCPSniff(*client, *metadata)) preErr = Error();
  }
  if (preErr) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 metadata->SourceDetail(), metadata->RemoteAddress());
    return;
  }

  // An outbound that must send the client's first bytes with its handshake gets them after its
  // dial: they have been waiting in the socket's buffer meanwhile, so one read with whatever is
  // left of the peek time finds them. No task waits for them while the dial runs.
  const TimePoint peekDeadline = After(kPeekTimeout);
  auto decision = ResolveMetadata(metadata);
  if (!decision.ok()) {
    log::Warnln("[Metadata] parse failed: %s", decision.error());
    return;
  }
  // Held for the whole call, so the proxy and rule outlive a configuration update during the dial
  // or the relay.
  const ProxyPtr proxy = decision->proxy;
  const RulePtr rule = decision->rule;
  // Made after the decision, so the rules saw the host name. The original metadata goes on to the
  // logs and the tracker.
  const MetadataPtr dialMetadata = DialMetadata(metadata);

  // One time limit is shared by all attempts; it doesn't start again with each retry.
  auto [ctx, cancel] = WithTimeout(Background(), kDialTimeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  int64_t peekedLen = 0;
  // One dial, plus the first write when the outbound needs it for its handshake. The client's
  // bytes are only peeked until that write succeeds, so a further attempt can send the same ones
  // again.
  auto attempt = [&](const ContextPtr& c) -> Result<constant::ConnPtr> {
    auto conn = proxy->DialContext(c, dialMetadata);
    if (!conn.ok()) return conn;
    if (!(*conn)->NeedHandshake().value_or(false)) return conn;
    // Bytes already buffered, by the sniffer for example, make the wait needless.
    if (client->Buffered() == 0) {
      // A peek time already spent still gets one read of what has arrived.
      client->SetReadDeadline(std::max(peekDeadline, After(kMinPeekWait)));
      // The result is not checked: if the client stays silent, n below is 0 and the write goes out
      // empty, which lets the handshake go on when the server speaks first.
      client->Peek(1);
      // Without this the peek's deadline would still apply to the client's reads in the relay.
      client->SetReadDeadline(kNoDeadline);
    }
    const size_t n = client->Buffered();
    auto peeked = client->Peek(n);
    net::IoResult w = (*conn)->Write(peeked.bytes);
    if (w.err) {
      (*conn)->Close();
      // A chain with REJECT is returned as a success although its write failed. The connection is
      // then logged and tracked like others instead of being reported as a dial error.
      for (const auto& name : (*conn)->Chains())
        if (name == "REJECT") return conn;
      return w.err;
    }
    // Dropped only now that the outbound has them; otherwise the relay would send them a second
    // time.
    client->Discard(n);
    // These bytes went out before the tracker existed, so it is told of them at its start: after
    // 517 bytes its upload total begins at 517.
    peekedLen = static_cast<int64_t>(n);
    return conn;
  };
  auto remoteConn = Retry<constant::ConnPtr>(
      ctx, attempt, [&](const Error& err) { LogMetadataErr(*metadata, rule, proxy, err); });
  // The client is closed by closeClient on this way out.
  if (!remoteConn.ok()) return;
  LogMetadata(*metadata, rule, **remoteConn, decision->mode);

  auto tracker =
      statistic::NewTCPTracker(*remoteConn, manager_, metadata, rule, peekedLen, 0, true);
  // Relay closes both sides however it ends (the tracker's close leaves the statistics):
  // closing them again here would only build "use of closed network connection" errors and
  // look the tracker up a second time.
  closeClient.armed = false;
  net::RelayResult relayed = net::Relay(client, tracker);
  // Distinguishes a relay that failed to start from one ended by the idle limit after one side
  // finished; other endings are not logged here.
  if (relayed.start_error) {
    log::Warnln("[TCP] %s --> %s closed: %s", metadata->SourceDetail(), metadata->RemoteAddress(),
                relayed.start_error);
  } else if (relayed.idle_after_half_close) {
    log::Debugln(
        "[TCP] %s --> %s closed: one side ended its stream and the other stayed idle for %s",
        metadata->SourceDetail(), metadata->RemoteAddress(),
        FormatDuration(net::RelayHalfCloseTimeout().count()));
  }
}

}  // namespace torvane::tunnel
