/*
 * Turns a host and port into a connection: the options are applied, the host is resolved, and a
 * strategy picked from the network, the preferred family and the concurrency setting tries the
 * addresses. Every strategy ends in DialSingle, which sets up one socket's interface, mark and
 * keepalive and dials one address. The racing strategies start tasks that share a RaceState with
 * the caller; a connection that comes too late is closed by its own task. ListenPacket applies the
 * same interface and mark choices to a packet socket. Defaults come from the settings of the
 * current core and are read at each dial.
 */
#include "core/component/dialer/dialer.h"

#include <atomic>

#include "core/common/atomic/atomic.h"
#include "core/common/encoding/format.h"
#include "core/common/net/hostname.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/common/sockopt/reuse.h"
#include "core/common/utils/current.h"
#include "core/component/dialer/bind.h"
#include "core/component/dialer/tfo.h"
#include "core/component/keepalive/keepalive.h"

namespace torvane::dialer {

const Error ErrInvalidedNetworkStack = Error::Sentinel("invalided network stack");
const Error ErrNoIPAddress = Error::Sentinel("no ip address");

namespace {

// The period after which a connection of the non-preferred family is taken.
constexpr Duration kFallbackDelay = milliseconds(300);

}  // namespace

// The dial settings of one core (see SettingsSlot).
struct Settings {
  std::atomic<bool> tcp_concurrent{false};
  // Empty means no default, and the interface finder is asked instead.
  atomic::TypedValue<std::string> default_interface;
  std::atomic<int32_t> default_mark{0};
  atomic::TypedValue<InterfaceFinderPtr> finder;
  // Kept as a plain count of nanoseconds so that it can be read and exchanged atomically; 300 ms
  // is stored as 300000000.
  std::atomic<int64_t> fallback_delay_ns{
      std::chrono::duration_cast<std::chrono::nanoseconds>(kFallbackDelay).count()};
};

std::shared_ptr<Settings> NewSettings() { return std::make_shared<Settings>(); }

utils::CurrentSlot<Settings>& SettingsSlot() {
  // Never destroyed: dial tasks may still read it while the process ends.
  static auto* slot = new utils::CurrentSlot<Settings>(NewSettings);
  return *slot;
}

namespace {

// Holds either a connection or an error. isPrimary matters only to the race between families.
struct DialResult {
  net::ConnPtr conn;
  Error error;
  bool isPrimary = false;
};

using Strategy = Result<net::ConnPtr> (*)(const ContextPtr&, const std::string&,
                                          const resolver::IPList&, const std::string&,
                                          const option&);

// The dial's own option wins, then the core's default, then the finder, which alone looks at the
// destination. An empty result leaves the socket unbound.
std::string InterfaceFor(const option& opt, const net::IP& destination) {
  std::string name = opt.interfaceName;
  if (name.empty()) name = DefaultInterface();
  if (name.empty()) {
    if (InterfaceFinderPtr finder = GetInterfaceFinder())
      name = finder->FindInterfaceName(destination);
  }
  return name;
}

int32_t MarkFor(const option& opt) {
  // 0 counts as "not set", so a dial can replace the default mark but not switch it off.
  return opt.routingMark != 0 ? opt.routingMark : DefaultRoutingMark();
}

Result<net::ConnPtr> DialSingle(const ContextPtr& ctx, const std::string& network,
                                const net::IP& ip, const std::string& port, const option& opt) {
  // The lookup may give back another address and port than it was given, so everything below uses
  // addr and p, never ip and port.
  auto [addr, p] = resolver::LookupIP4P(ip, port);
  std::string joined = net::JoinHostPort(addr.String(), p);

  SystemDialer d;
  if (opt.netDialer) {
    auto* sys = dynamic_cast<SystemDialer*>(opt.netDialer.get());
    // A dialer of another type does the whole dial by itself: the interface, mark, keepalive,
    // MPTCP and TFO settings below are not applied to it.
    if (!sys) return opt.netDialer->DialContext(ctx, network, joined);
    // A copy, because the steps below change the dialer and opt.netDialer may be shared by other
    // dials.
    d = *sys;
  }
  keepalive::SetNetDialer(d);
  d.multipathTCP = opt.mpTcp;
  if (std::string name = InterfaceFor(opt, addr); !name.empty()) {
    Error e = opt.fallbackBind ? FallbackBindIfaceToDialer(name, d, network, addr)
                               : BindIfaceToDialer(name, d, network, addr);
    // A failed binding ends the dial; going on would send the traffic through whichever interface
    // the system routes to.
    if (e) return e;
  }
  if (int32_t mark = MarkFor(opt); mark != 0)
    d.control = ChainControl(std::move(d.control), MarkControl(mark));
  // Comes last because DialTFO takes over d with the interface and mark controls already in it.
  if (opt.tfo && TFOAvailable() && network.find("tcp") != std::string::npos)
    return DialTFO(ctx, d, network, joined);
  return d.DialContext(ctx, network, joined);
}

// Tries the addresses in list order and stops at the first that connects, so a slow address holds
// up those after it. When all fail, the joined error keeps each cause in the order tried.
Result<net::ConnPtr> SerialDialContext(const ContextPtr& ctx, const std::string& network,
                                       const resolver::IPList& ips, const std::string& port,
                                       const option& opt) {
  if (ips.empty()) return ErrNoIPAddress;
  std::vector<Error> errs;
  for (const net::IP& ip : ips) {
    auto c = DialSingle(ctx, network, ip, port, opt);
    if (c) return c;
    errs.push_back(c.error());
  }
  return Error::Join(std::move(errs));
}

// What the dialing tasks share with the caller, who may be gone when they finish.
struct RaceState {
  // No buffer: a result counts as sent only once the caller has taken it. A buffered connection
  // could be left behind by a caller that has gone, with nobody to close it.
  Chan<DialResult> results{0};
  std::shared_ptr<Signal> returned = std::make_shared<Signal>();
  // Tasks that have yet to deliver. It must hold the full number before the first task starts, or
  // an early finisher would bring it to 0 and close results under the others.
  std::atomic<int> running{0};

  // Hands a result to the caller, or closes its connection when the caller has returned.
  void Deliver(DialResult r) {
    bool sent = false;
    // Waits until the caller either takes the result or has fired returned; without the second
    // case a losing task would block forever.
    Select().Send(results, r, [&](bool ok) { sent = ok; }).Done(returned).Run();
    if (!sent && r.conn) r.conn->Close();
    // The last task closes the channel, which tells the caller that no more results will come.
    // With three tasks fetch_sub returns 3, 2, then 1, and only the last one closes.
    if (running.fetch_sub(1) == 1) results.Close();
  }
};

// Dials all addresses at once and returns the first connection made. The losing dials are not
// cancelled: they run on under the caller's ctx, and Deliver closes what they open.
Result<net::ConnPtr> ParallelDialContext(const ContextPtr& ctx, const std::string& network,
                                         const resolver::IPList& ips, const std::string& port,
                                         const option& opt) {
  if (ips.empty()) return ErrNoIPAddress;
  if (ips.size() == 1) return DialSingle(ctx, network, ips[0], port, opt);
  auto state = std::make_shared<RaceState>();
  state->running.store(static_cast<int>(ips.size()));
  for (const net::IP& ip : ips) {
    // Everything is captured by value, since a task can outlive this call and its arguments.
    StartTask("dial-parallel", [state, ctx, network, ip, port, opt] {
      auto c = DialSingle(ctx, network, ip, port, opt);
      state->Deliver(c ? DialResult{*c, {}, false} : DialResult{nullptr, c.error(), false});
    });
  }
  std::vector<Error> errs;
  Result<net::ConnPtr> out = ErrNoIPAddress;
  for (;;) {
    std::optional<DialResult> r = state->results.Recv();
    // The channel is closed and empty, so every address has failed and errs is complete.
    if (!r) {
      out = Error::Join(std::move(errs));
      break;
    }
    if (r->conn) {
      out = r->conn;
      break;
    }
    errs.push_back(r->error);
  }
  // Needed on every way out of the loop: it releases the tasks still waiting in Deliver.
  state->returned->Fire();
  return out;
}

// Races the IPv4 list against the IPv6 list, each dialed by family_dial. A primary connection is
// taken at once; one of the other family is held until the next tick or until both tasks have
// ended. If only one family has addresses there is no race and no delay.
Result<net::ConnPtr> DualStackDialContext(const ContextPtr& ctx, const std::string& network,
                                          const resolver::IPList& ips, const std::string& port,
                                          const option& opt, Strategy family_dial) {
  resolver::IPList v4, v6;
  for (const net::IP& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) return ErrNoIPAddress;
  if (v6.empty()) return family_dial(ctx, network, v4, port, opt);
  if (v4.empty()) return family_dial(ctx, network, v6, port, opt);

  // The ticker repeats, and a tick without a held connection does nothing. With 300 ms, a fallback
  // that connects at 100 ms is taken at 300 ms, and one that connects at 400 ms at 600 ms, unless
  // the primary side finishes first.
  Ticker ticker = Ticker::WithChannel(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(
      SettingsSlot().Get()->fallback_delay_ns.load(std::memory_order_relaxed))));
  auto state = std::make_shared<RaceState>();
  state->running.store(2);
  auto race = [&](resolver::IPList list, bool primary) {
    StartTask("dial-dual-stack", [state, ctx, network, list = std::move(list), port, opt,
                                  family_dial, primary] {
      auto c = family_dial(ctx, network, list, port, opt);
      state->Deliver(c ? DialResult{*c, {}, primary} : DialResult{nullptr, c.error(), primary});
    });
  };
  // With prefer 4 only the IPv4 task is primary, with 6 only the IPv6 task. With 0 both are, so
  // the first to connect wins without waiting for a tick.
  race(std::move(v4), opt.prefer != 6);
  race(std::move(v6), opt.prefer != 4);

  std::vector<Error> errs;
  net::ConnPtr fallback;
  Result<net::ConnPtr> out = ErrNoIPAddress;
  for (bool done = false; !done;) {
    Select()
        .Recv(ticker.C(),
              [&](std::optional<TimePoint>) {
                if (fallback) {
                  out = std::move(fallback);
                  done = true;
                }
              })
        .Recv(state->results,
              [&](std::optional<DialResult> r) {
                if (!r) {  // both tasks ended
                  // The primary side failed, so the held connection is used without waiting for
                  // the next tick.
                  if (fallback)
                    out = std::move(fallback);
                  else
                    out = Error::Join(std::move(errs));
                  done = true;
                } else if (r->error) {
                  Error e = Errorf("connect failed: %w", r->error);
                  // The preferred family's error goes to the front of the joined error, even if it
                  // came second.
                  if (r->isPrimary)
                    errs.insert(errs.begin(), e);
                  else
                    errs.push_back(e);
                } else if (r->isPrimary) {
                  // Only one connection is returned, so the held one has to be closed here.
                  if (fallback) fallback->Close();
                  out = std::move(r->conn);
                  done = true;
                } else {
                  // Overwrites nothing: at most one of the two tasks is not primary, and each
                  // delivers once.
                  fallback = std::move(r->conn);
                }
              })
        .Run();
  }
  ticker.Stop();
  // If the other task is still dialing, its Deliver now closes whatever it connects.
  state->returned->Fire();
  return out;
}

Result<net::ConnPtr> DualStackSerial(const ContextPtr& ctx, const std::string& network,
                                     const resolver::IPList& ips, const std::string& port,
                                     const option& opt) {
  return DualStackDialContext(ctx, network, ips, port, opt, SerialDialContext);
}

Result<net::ConnPtr> DualStackParallel(const ContextPtr& ctx, const std::string& network,
                                       const resolver::IPList& ips, const std::string& port,
                                       const option& opt) {
  return DualStackDialContext(ctx, network, ips, port, opt, ParallelDialContext);
}

struct Resolved {
  resolver::IPList ips;
  std::string port;
};

// Splits and checks the address, then looks up the host in the family the network asks for: "tcp4"
// and "udp4" only IPv4, "tcp6" and "udp6" only IPv6, others both. Without a resolver of its own, a
// dial uses the one for proxy server hosts.
Result<Resolved> ResolveDialTarget(const ContextPtr& ctx, const std::string& network,
                                   std::string_view address, const resolver::ResolverPtr& r) {
  auto split = net::SplitHostPort(address);
  if (!split) return split.error();
  auto& [host, port] = *split;
  // A port outside 1-65535 would be dialled as another one. A name that fails
  // net::CheckHostName is refused by the resolver front below, as "not found".
  if (!net::IsValidPortText(port)) return Errorf("invalid port %q", port);
  resolver::ResolverPtr res = r ? r : resolver::ProxyServerHostResolver();
  Result<resolver::IPList> ips = resolver::ErrIPNotFound;
  if (network == "tcp4" || network == "udp4") {
    ips = resolver::LookupIPv4WithResolver(ctx, host, res);
  } else if (network == "tcp6" || network == "udp6") {
    ips = resolver::LookupIPv6WithResolver(ctx, host, res);
  } else {
    ips = resolver::LookupIPWithResolver(ctx, host, res);
  }
  if (!ips) return Errorf("dns resolve failed: %w", ips.error());
  // Mapped IPv4 addresses become plain ones, so they are dialed as IPv4.
  for (net::IP& ip : *ips) ip = ip.Unmap();
  return Resolved{std::move(*ips), std::move(port)};
}

}  // namespace

// ---- options ----

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool on) {
  return [on](option& o) { o.fallbackBind = on; };
}
Option WithAddrReuse(bool on) {
  return [on](option& o) { o.addrReuse = on; };
}
Option WithRoutingMark(int32_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithOnlySingleStack(bool isIPv4) {
  // Makes DialContext rewrite the network, which limits both the lookup and the dial to one
  // family.
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool on) {
  return [on](option& o) { o.tfo = on; };
}
Option WithMPTCP(bool on) {
  return [on](option& o) { o.mpTcp = on; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
Option WithOption(option record) {
  // Replaces the whole record, so options listed before this one are lost and those after it still
  // apply.
  return [record = std::move(record)](option& o) { o = record; };
}
Option WithOptions(std::vector<Option> list) {
  return [list = std::move(list)](option& o) {
    for (const Option& f : list)
      if (f) f(o);
  };
}

// Options run in list order, so a later one overrides an earlier one. Empty functions are skipped,
// as calling one would throw.
option ApplyOptions(const std::vector<Option>& options) {
  option o;
  for (const Option& f : options)
    if (f) f(o);
  return o;
}

// ---- dialing ----

Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network_in,
                                 std::string_view address, const std::vector<Option>& options) {
  option opt = ApplyOptions(options);
  std::string network(network_in);
  // Done before resolving, so that only the wanted family is looked up: with 6, both "tcp" and
  // "tcp4" become "tcp6".
  if (opt.network == 4 || opt.network == 6) {
    network =
        (network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  }
  auto resolved = ResolveDialTarget(ctx, network, address, opt.resolver);
  if (!resolved) return resolved.error();
  // Read once, so a change of the setting during this dial cannot mix two strategies.
  const bool concurrent = GetTcpConcurrent();
  Strategy strategy = nullptr;
  if (network == "tcp" || network == "udp") {
    // Without concurrency the families race but each list is tried in turn. With it, no preference
    // means one race over all addresses, while a preference keeps the families apart so that the
    // preferred one gets its head start.
    if (!concurrent)
      strategy = DualStackSerial;
    else
      strategy = opt.prefer == 0 ? ParallelDialContext : DualStackParallel;
  } else if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    // A single family leaves nothing to race between families, so the list is dialed directly.
    strategy = concurrent ? ParallelDialContext : SerialDialContext;
  } else {
    return ErrInvalidedNetworkStack;
  }
  return strategy(ctx, network, resolved->ips, resolved->port, opt);
}

Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                        std::string_view address, const net::AddrPort& remote,
                                        const std::vector<Option>& options) {
  option opt = ApplyOptions(options);
  ListenConfig lc;
  if (opt.addrReuse) {
    // Set first; the interface and mark controls below are chained onto it.
    lc.control = [](std::string_view, std::string_view, int fd) {
      return sockopt::RawConnReuseaddr(fd);
    };
  }
  net::IP rip = remote.Addr().Unmap();
  std::string name = InterfaceFor(opt, rip);
  if (rip.IsValid() && rip.IsLoopback()) name.clear();  // traffic to this machine stays on lo
  std::string local(address);
  if (!name.empty()) {
    // The fallback binding returns an address of the interface in place of local, while the device
    // binding returns local unchanged and adds a control to lc.
    auto bound = opt.fallbackBind
                     ? FallbackBindIfaceToListenConfig(name, lc, network, local, remote)
                     : BindIfaceToListenConfig(name, lc, network, local, remote);
    if (!bound) return bound.error();
    local = std::move(*bound);
  }
  if (int32_t mark = MarkFor(opt); mark != 0)
    lc.control = ChainControl(std::move(lc.control), MarkControl(mark));
  return lc.ListenPacket(ctx, network, local);
}

Result<net::ConnPtr> Dialer::DialContext(const ContextPtr& ctx, std::string_view network,
                                         std::string_view address) {
  // Opt already holds the applied options, so it is passed on as one whole record.
  return dialer::DialContext(ctx, network, address, {WithOption(Opt)});
}

Result<net::PacketConnPtr> Dialer::ListenPacket(const ContextPtr& ctx, std::string_view network,
                                                std::string_view address,
                                                const net::AddrPort& remote) {
  return dialer::ListenPacket(ctx, network, address, remote, {WithOption(Opt)});
}

Dialer NewDialer(const std::vector<Option>& options) { return Dialer(ApplyOptions(options)); }

// ---- the running core's settings ----

bool GetTcpConcurrent() { return SettingsSlot().Get()->tcp_concurrent.load(); }
// Affects dials that start afterwards; one under way has already chosen its strategy.
void SetTcpConcurrent(bool on) { SettingsSlot().Get()->tcp_concurrent.store(on); }
std::string DefaultInterface() { return SettingsSlot().Get()->default_interface.Load(); }
void SetDefaultInterface(std::string name) {
  SettingsSlot().Get()->default_interface.Store(std::move(name));
}
int32_t DefaultRoutingMark() { return SettingsSlot().Get()->default_mark.load(); }
void SetDefaultRoutingMark(int32_t mark) { SettingsSlot().Get()->default_mark.store(mark); }
// Returns the delay that was in force, so a caller can put it back later. Races already started
// keep the ticker they have.
Duration SetDualStackFallbackDelay(Duration delay) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::nanoseconds(SettingsSlot().Get()->fallback_delay_ns.exchange(
          std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count())));
}
InterfaceFinderPtr GetInterfaceFinder() { return SettingsSlot().Get()->finder.Load(); }
void SetInterfaceFinder(InterfaceFinderPtr finder) {
  SettingsSlot().Get()->finder.Store(std::move(finder));
}
// Stores next only if the finder is still old, so a caller can withdraw its own finder without
// removing one set since.
bool CompareAndSwapInterfaceFinder(const InterfaceFinderPtr& old, InterfaceFinderPtr next) {
  return SettingsSlot().Get()->finder.CompareAndSwap(old, std::move(next));
}

}  // namespace torvane::dialer
