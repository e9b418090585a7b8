/*
 * Turns host names into addresses, trying hosts entries before it asks a resolver. The Lookup
 * functions return lists, and the Resolve functions call them and pick one address at random. A
 * resolver that cannot be used gives way to the system one, which by default runs getaddrinfo in a
 * task of its own. The settings live in a State that is fetched from StateSlot at use, whereas the
 * DNS blacklist is shared by the whole process under its own mutex.
 */
#include "core/component/resolver/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "core/common/atomic/atomic.h"
#include "core/common/encoding/format.h"
#include "core/common/net/hostname.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/current.h"
#include "core/component/resolver/hosts_file.h"
#include "core/log/log.h"

namespace torvane::resolver {

const Error ErrIPNotFound = Error::Sentinel("couldn't find ip");
const Error ErrIPVersion = Error::Sentinel("ip version error");
const Error ErrIPv6Disabled = Error::Sentinel("ipv6 disabled");

namespace {

// A name that readers would split differently is never looked up; as "not found" the tunnel
// does not retry it.
Error RefusedName(std::string_view host) {
  if (Error e = net::CheckHostName(host)) return Errorf("%w: %s", ErrIPNotFound, e);
  return {};
}

}  // namespace

namespace {

// ---- the getaddrinfo resolver ----

Result<IPList> GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_NODATA
#ifdef EAI_ADDRFAMILY
      || rc == EAI_ADDRFAMILY
#endif
  ) {
    return ErrIPNotFound;
  }
  if (rc != 0) return Errorf("lookup %s: %s", host, std::string(gai_strerror(rc)));
  IPList ips;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    net::IP ip;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = net::IP::FromBytes({reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4});
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = net::IP::FromBytes({reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16});
    }
    // Entries of other families leave `ip` unset and are dropped here.
    if (!ip.IsValid()) continue;
    if (family == AF_INET) ip = ip.Unmap();
    // Keeps the system's order and drops repeats, which would otherwise weigh more in the random
    // pick.
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(std::move(ip));
  }
  ::freeaddrinfo(res);
  if (ips.empty()) return ErrIPNotFound;
  return ips;
}

// The fallback resolver. It keeps no cache and no connection, so clearing and resetting have
// nothing to do. Its three lookups differ only in the address family they hand to Lookup.
class SystemResolverImpl final : public Resolver {
 public:
  void ClearCache() override {}
  // True is what Usable() takes as fit for use.
  bool Invalid() const override { return true; }
  Result<IPList> LookupIP(const ContextPtr& ctx, std::string_view host) override {
    return Lookup(ctx, host, AF_UNSPEC);
  }
  Result<IPList> LookupIPv4(const ContextPtr& ctx, std::string_view host) override {
    return Lookup(ctx, host, AF_INET);
  }
  Result<IPList> LookupIPv6(const ContextPtr& ctx, std::string_view host) override {
    return Lookup(ctx, host, AF_INET6);
  }
  void ResetConnection() override {}
  Result<std::vector<uint8_t>> ResolveECH(const ContextPtr&, std::string_view host) override {
    return Errorf("lookup %s: the system resolver cannot ask for HTTPS records", host);
  }

 private:
  static Result<IPList> Lookup(const ContextPtr& ctx, std::string_view host, int family) {
    if (auto lit = net::IP::Parse(host)) {
      net::IP ip = lit->Unmap();
      if (family == AF_INET && !ip.Is4()) return ErrIPVersion;
      if (family == AF_INET6 && ip.Is4()) return ErrIPVersion;
      return IPList{ip};
    }
    if (host.empty()) return ErrIPNotFound;
    if (Error e = RefusedName(host)) return e;
    // Checked before the task starts, so a caller that has already given up does not occupy the
    // blocking pool.
    if (Error e = ctx->Err()) return e;
    // getaddrinfo cannot be interrupted: a task of its own runs it on the blocking pool, and a
    // caller whose context ends leaves it behind; the late answer goes into the buffered
    // channel and is dropped with it.
    auto answer = std::make_shared<Chan<Result<IPList>>>(1);
    // The name is copied because the task may outlive the caller and the text that `host` points
    // into.
    StartTask("getaddrinfo", [answer, name = std::string(host), family] {
      answer->TrySend(runtime::RunBlocking([&] { return GetAddrInfo(name, family); }));
    });
    ChanStatus status;
    std::optional<Result<IPList>> r = answer->Recv(ctx, &status);
    // No answer means that the wait ended early: the context's error is returned if it has one,
    // else Canceled.
    if (!r) return ctx->Err() ? ctx->Err() : errors::Canceled;
    return std::move(*r);
  }
};

}  // namespace

// The resolver settings of one core (see StateSlot).
struct State {
  // Indexed by the enum that starts with kDefault; a new enumerator needs a larger array.
  atomic::TypedValue<ResolverPtr> slots[4];
  // Starts as true, so IPv6 lookups are refused until SetDisableIPv6(false) is called.
  std::atomic<bool> disable_ipv6{true};
  std::atomic<bool> ip4p{false};
  atomic::TypedValue<std::shared_ptr<const HostsLookup>> hosts;
  std::atomic<bool> use_system_hosts{false};
};

std::shared_ptr<State> NewState() { return std::make_shared<State>(); }

utils::CurrentSlot<State>& StateSlot() {
  // Never destroyed: dial tasks may still resolve while the process ends.
  static auto* slot = new utils::CurrentSlot<State>(NewState);
  return *slot;
}

namespace {

enum { kDefault, kProxyServer, kDirect, kSystem };

// Returns a shared pointer, so a caller can go on using a resolver that is replaced in the slot
// meanwhile. It is null where nothing has been stored.
ResolverPtr Load(int which) { return StateSlot().Get()->slots[which].Load(); }
void Store(int which, ResolverPtr r) { StateSlot().Get()->slots[which].Store(std::move(r)); }

// The given resolver when it can be used, else the system resolver.
ResolverPtr Usable(const ResolverPtr& r) {
  // Here a true Invalid() marks a resolver that can be used. A null pointer and one that returns
  // false both lead to the system resolver.
  if (r && r->Invalid()) return r;
  return SystemResolver();
}

// The list must not be empty: size() - 1 would wrap around to the largest size_t. The generator is
// per thread and so needs no lock. The result refers into the list, and callers copy it before the
// list goes away.
template <typename List>
const net::IP& Pick(const List& ips) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return ips[std::uniform_int_distribution<size_t>(0, ips.size() - 1)(rng)];
}

Error NotFound(std::string_view host) { return Errorf("%w: %s", ErrIPNotFound, host); }

Result<net::IP> PickFamily(Result<IPList> ips, std::string_view host, bool prefer6) {
  if (!ips) return ips.error();
  if (ips->empty()) return NotFound(host);
  std::vector<net::IP> v4, other;
  for (const net::IP& ip : *ips) (ip.Unmap().Is4() ? v4 : other).push_back(ip);
  const auto& first = prefer6 ? other : v4;
  const auto& second = prefer6 ? v4 : other;
  // The list was not empty, so when `first` is empty `second` holds at least one address, as Pick
  // needs.
  return first.empty() ? Pick(second) : Pick(first);
}

}  // namespace

ResolverPtr NewSystemResolver() { return std::make_shared<SystemResolverImpl>(); }

ResolverPtr DefaultResolver() { return Load(kDefault); }
void SetDefaultResolver(ResolverPtr r) { Store(kDefault, std::move(r)); }
ResolverPtr ProxyServerHostResolver() { return Load(kProxyServer); }
void SetProxyServerHostResolver(ResolverPtr r) { Store(kProxyServer, std::move(r)); }
ResolverPtr DirectHostResolver() { return Load(kDirect); }
void SetDirectHostResolver(ResolverPtr r) { Store(kDirect, std::move(r)); }

// Does not return null: without an installed resolver, or after null was stored, the built-in one
// serves.
ResolverPtr SystemResolver() {
  if (ResolverPtr r = Load(kSystem)) return r;
  // Leaked on purpose: tasks may still take it while static objects are destroyed at exit.
  static const auto* fallback = new ResolverPtr(NewSystemResolver());
  return *fallback;
}
void SetSystemResolver(ResolverPtr r) { Store(kSystem, std::move(r)); }

bool DisableIPv6() { return StateSlot().Get()->disable_ipv6.load(); }
void SetDisableIPv6(bool disabled) { StateSlot().Get()->disable_ipv6.store(disabled); }
bool IP4PEnabled() { return StateSlot().Get()->ip4p.load(); }
void SetIP4PEnabled(bool enabled) { StateSlot().Get()->ip4p.store(enabled); }

namespace {

// DISABLE_SYSTEM_HOSTS, read once: "1", "t", "T", "TRUE", "true" and "True" are true.
bool SystemHostsDisabled() {
  // The variable is read at the first call, and changing it later has no effect on the running
  // process.
  static const bool disabled = [] {
    const char* v = std::getenv("DISABLE_SYSTEM_HOSTS");
    if (v == nullptr) return false;
    const std::string_view s(v);
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
  }();
  return disabled;
}

}  // namespace

// Off until this is called. DISABLE_SYSTEM_HOSTS in the environment overrides a true value.
void SetUseSystemHosts(bool on) { StateSlot().Get()->use_system_hosts.store(on); }

std::optional<IPList> SearchHosts(std::string_view host) {
  // Taken once, so both steps of the search use the settings of the same core even if the current
  // one changes in between.
  const std::shared_ptr<State> state = StateSlot().Get();
  std::shared_ptr<const HostsLookup> hosts = state->hosts.Load();
  if (hosts && *hosts) {
    // A hit in the installed lookup ends the search, so the system's file can add names but not
    // override them.
    if (auto found = (*hosts)(host)) return found;
  }
  if (!state->use_system_hosts.load() || SystemHostsDisabled()) return std::nullopt;
  IPList ips;
  for (const auto& text : LookupStaticHost(host).addrs)
    if (auto ip = net::IP::Parse(text); ip.ok()) ips.push_back(ip->Unmap());
  // An empty list becomes "no entry", so that callers go on to the resolver.
  if (ips.empty()) return std::nullopt;
  return ips;
}

// An empty function is stored as null, which removes the lookup. A search already running keeps
// the old function alive through its own shared pointer.
void SetHostsLookup(HostsLookup lookup) {
  StateSlot().Get()->hosts.Store(lookup ? std::make_shared<const HostsLookup>(std::move(lookup))
                                        : nullptr);
}

// The order matters: a refused name goes no further, a hosts entry wins over the resolver, and a
// literal never reaches the resolver. An entry with only IPv6 addresses does not end the lookup,
// which then continues as if there were none.
Result<IPList> LookupIPv4WithResolver(const ContextPtr& ctx, std::string_view host,
                                      const ResolverPtr& r) {
  if (Error e = RefusedName(host)) return e;
  if (auto entry = SearchHosts(host)) {
    IPList v4;
    for (const net::IP& ip : *entry)
      if (ip.Unmap().Is4()) v4.push_back(ip.Unmap());
    if (!v4.empty()) return v4;
  }
  if (auto lit = net::IP::Parse(host)) {
    net::IP ip = lit->Unmap();
    if (!ip.Is4()) return ErrIPVersion;
    return IPList{ip};
  }
  return Usable(r)->LookupIPv4(ctx, host);
}

Result<IPList> LookupIPv6WithResolver(const ContextPtr& ctx, std::string_view host,
                                      const ResolverPtr& r) {
  if (Error e = RefusedName(host)) return e;
  // Comes before the hosts entries and literals, so while IPv6 is disabled even "2001:db8::1"
  // gives ErrIPv6Disabled.
  if (DisableIPv6()) return ErrIPv6Disabled;
  if (auto entry = SearchHosts(host)) {
    IPList v6;
    for (const net::IP& ip : *entry)
      if (!ip.Unmap().Is4()) v6.push_back(ip);
    if (!v6.empty()) return v6;
  }
  if (auto lit = net::IP::Parse(host)) {
    if (lit->Unmap().Is4()) return ErrIPVersion;
    return IPList{*lit};
  }
  return Usable(r)->LookupIPv6(ctx, host);
}

// Unlike the single-family lookups, this returns a hosts entry whole, with both families, and
// hands literals to a usable resolver as they are.
Result<IPList> LookupIPWithResolver(const ContextPtr& ctx, std::string_view host,
                                    const ResolverPtr& r) {
  if (Error e = RefusedName(host)) return e;
  if (auto entry = SearchHosts(host)) return *entry;
  if (r && r->Invalid()) return DisableIPv6() ? r->LookupIPv4(ctx, host) : r->LookupIP(ctx, host);
  // Reached only when `r` cannot be used. The IPv4 lookup then ends at the system resolver, and an
  // IPv6 literal gives ErrIPVersion.
  if (DisableIPv6()) return LookupIPv4WithResolver(ctx, host, r);
  if (auto lit = net::IP::Parse(host)) return IPList{lit->Unmap()};
  return SystemResolver()->LookupIP(ctx, host);
}

Result<net::IP> ResolveIPv4WithResolver(const ContextPtr& ctx, std::string_view host,
                                        const ResolverPtr& r) {
  auto ips = LookupIPv4WithResolver(ctx, host, r);
  if (!ips) return ips.error();
  // Also guards Pick, which must not be given an empty list; a resolver might return one without
  // an error.
  if (ips->empty()) return NotFound(host);
  return Pick(*ips);
}

Result<net::IP> ResolveIPv6WithResolver(const ContextPtr& ctx, std::string_view host,
                                        const ResolverPtr& r) {
  auto ips = LookupIPv6WithResolver(ctx, host, r);
  if (!ips) return ips.error();
  if (ips->empty()) return NotFound(host);
  return Pick(*ips);
}

Result<net::IP> ResolveIPWithResolver(const ContextPtr& ctx, std::string_view host,
                                      const ResolverPtr& r) {
  return PickFamily(LookupIPWithResolver(ctx, host, r), host, false);
}

Result<net::IP> ResolveIPPrefer6WithResolver(const ContextPtr& ctx, std::string_view host,
                                             const ResolverPtr& r) {
  return PickFamily(LookupIPWithResolver(ctx, host, r), host, true);
}

// Hosts entries are not consulted because they hold addresses only. If the choice falls to the
// built-in system resolver, the answer is its error.
Result<std::vector<uint8_t>> ResolveECHWithResolver(const ContextPtr& ctx, std::string_view host,
                                                    const ResolverPtr& r) {
  return Usable(r)->ResolveECH(ctx, host);
}

// Each resolver is cleared in its own task, so the caller does not wait and does not learn when it
// is done. The captured pointer keeps the resolver alive until then, even if it is replaced
// meanwhile.
void ClearCache() {
  if (ResolverPtr r = DefaultResolver())
    StartTask("resolver-clear-cache", [r] { r->ClearCache(); });
  ResolverPtr sys = SystemResolver();
  StartTask("resolver-clear-cache", [sys] { sys->ClearCache(); });
}

void ResetConnection() {
  if (ResolverPtr r = DefaultResolver()) StartTask("resolver-reset", [r] { r->ResetConnection(); });
  ResolverPtr sys = SystemResolver();
  StartTask("resolver-reset", [sys] { sys->ResetConnection(); });
}

namespace {
// The process's, not a core's: an adapter of any core in the process is on the machine's
// routes, so no core's system upstream may ask the addresses it announces.
std::mutex g_blacklist_mu;
// Counted, so that a new adapter started before the old one with the same address has closed
// keeps it listed.
std::multiset<std::string>& Blacklist() {
  static std::multiset<std::string> set;
  return set;
}
}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addresses) {
  std::lock_guard lk(g_blacklist_mu);
  Blacklist().insert(addresses.begin(), addresses.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addresses) {
  std::lock_guard lk(g_blacklist_mu);
  for (const auto& a : addresses)
    if (auto it = Blacklist().find(a); it != Blacklist().end()) Blacklist().erase(it);
}

// One listed address is enough, and an empty list gives false. Texts are compared as they are, so
// an address has to be written the same way as when it was added.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addresses) {
  std::lock_guard lk(g_blacklist_mu);
  for (const auto& a : addresses)
    if (Blacklist().count(a)) return true;
  return false;
}

std::pair<net::IP, std::string> LookupIP4P(const net::IP& ip, std::string port) {
  if (!IP4PEnabled() || !ip.Is6()) return {ip, std::move(port)};
  auto b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {ip, std::move(port)};
  net::IP v4 = net::IP::V4(b[12], b[13], b[14], b[15]);
  std::string p = std::to_string((static_cast<unsigned>(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address %s to %s", ip.String(), net::JoinHostPort(v4.String(), p));
  return {v4, p};
}

}  // namespace torvane::resolver
