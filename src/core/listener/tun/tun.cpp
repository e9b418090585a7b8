/*
 * Turns a TUN configuration record into a running listener. BuildOptions checks the record and
 * fills in defaults, Device::Open creates the adapter with its addresses, routes and policy rules,
 * and Listener::New joins these to the handler, the network monitor and the packet stack.
 * BuildRules is a pure function of the options and the link names; it serves both the first setup
 * and the later exemption of new links. The order of steps matters: leftovers are cleared before
 * the adapter is made, and Listener::Close also serves as the cleanup for a start that failed
 * halfway.
 */
#include "core/listener/tun/tun.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/component/iface/iface.h"
#include "core/component/resolver/resolver.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/tun/handler.h"
#include "core/log/log.h"
#include "core/log/repeat.h"

namespace torvane::listener::tun {

namespace {

// Puts the context in front of the text and keeps the cause wrapped, so callers can still test for
// it.
Error Prefixed(std::string_view prefix, const Error& cause) {
  return Error::Wrap(std::string(prefix) + ": " + cause.Text(), cause);
}

// An unsigned number of at most 32 bits whose base follows its prefix.
Result<uint32_t> ParseBound(std::string_view s) {
  std::string_view digits = s;
  int base = 10;
  // "0x1f" is 31, "0b101" is 5, and both "0o17" and "017" are 15. A lone "0" stays decimal because
  // of the length test, and "08" fails since 8 is no octal digit.
  if (digits.size() > 1 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X')
      base = 16, digits.remove_prefix(2);
    else if (p == 'o' || p == 'O')
      base = 8, digits.remove_prefix(2);
    else if (p == 'b' || p == 'B')
      base = 2, digits.remove_prefix(2);
    else
      base = 8, digits.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // A bare prefix such as "0x" leaves no digits, and trailing characters leave end short of the
  // text's end; both are syntax errors. This comes before the range test, so an oversized number
  // followed by junk is reported as bad syntax.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return Error::New(Format("parsing \"%s\": invalid syntax", s));
  // from_chars leaves v untouched when 64 bits overflow, so the error code has to be tested as
  // well as the value.
  if (ec == std::errc::result_out_of_range || v > UINT32_MAX)
    return Error::New(Format("parsing \"%s\": value out of range", s));
  return static_cast<uint32_t>(v);
}

// Prefixes and addresses have overloads of their own below, which win over this template; other
// element types need operator<.
template <typename T>
void SortList(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
}
void SortList(std::vector<net::Prefix>& v) {
  std::sort(v.begin(), v.end(),
            [](const net::Prefix& a, const net::Prefix& b) { return a.String() < b.String(); });
}
void SortList(std::vector<net::IP>& v) {
  std::sort(v.begin(), v.end(),
            [](const net::IP& a, const net::IP& b) { return a.String() < b.String(); });
}

// Splits the joined prefix lists by family, keeping their order; invalid ones are dropped.
void SplitPrefixes(std::initializer_list<const std::vector<net::Prefix>*> lists,
                   std::vector<net::Prefix>& v4, std::vector<net::Prefix>& v6) {
  for (const auto* l : lists)
    for (const auto& p : *l) {
      if (!p.IsValid()) continue;
      (p.Addr().Is4() ? v4 : v6).push_back(p);
    }
}

// Space-separated inside brackets, "[]" for an empty list.
std::string PrefixList(const std::vector<net::Prefix>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + l[i].String();
  return out + "]";
}

}  // namespace

// Splits at the first colon, so "1000:1999" gives {1000, 1999}, while "1:2:3" fails because its
// end is read as "2:3". Both bounds are required, and a lone ":" is reported as a missing start.
Result<Range> ParseRange(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return Error::New("missing ':' in range: " + std::string(text));
  if (colon == 0) return Error::New("missing range start: " + std::string(text));
  if (colon == text.size() - 1) return Error::New("missing range end: " + std::string(text));
  auto start = ParseBound(text.substr(0, colon));
  if (!start.ok()) return Prefixed("parse range start", start.error());
  auto end = ParseBound(text.substr(colon + 1));
  if (!end.ok()) return Prefixed("parse range end", end.error());
  return Range{*start, *end};
}

// Single values become ranges of one, 53 giving {53, 53}, and come before the parsed texts. The
// bound is tested on the texts only; callers pass singles whose type already fits it. The first
// bad text fails the whole list.
Result<std::vector<Range>> BuildRanges(const std::vector<uint32_t>& singles,
                                       const std::vector<std::string>& texts, uint32_t max_bound) {
  std::vector<Range> out;
  for (uint32_t v : singles) out.push_back({v, v});
  for (const auto& t : texts) {
    auto r = ParseRange(t);
    if (!r.ok()) return r.error();
    if (r->Start > max_bound)
      return Error::New(Format("parse range start: %d is above %d in %s", r->Start, max_bound, t));
    if (r->End > max_bound)
      return Error::New(Format("parse range end: %d is above %d in %s", r->End, max_bound, t));
    out.push_back(*r);
  }
  return out;
}

// Accepts two-digit hex groups joined by ':', '-' or '.', with 6 or 8 bytes in total. Every parse
// problem leaves the loop early, and the check after it turns an unfinished read or a wrong length
// into the error.
Result<std::vector<uint8_t>> ParseMAC(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  char sep = 0;
  while (i < text.size()) {
    if (i + 2 > text.size() || hex(text[i]) < 0 || hex(text[i + 1]) < 0) break;
    out.push_back(static_cast<uint8_t>(hex(text[i]) * 16 + hex(text[i + 1])));
    i += 2;
    if (i == text.size()) break;
    char c = text[i];
    if (c != ':' && c != '-' && c != '.') break;
    // The first separator fixes the rest: "00:11-22" stops here.
    if (sep && c != sep) break;
    sep = c;
    if (++i == text.size()) {
      // A trailing separator has used up the whole text, so without this clear
      // "00:11:22:33:44:55:" would pass the check below with its 6 bytes.
      out.clear();
      break;
    }
  }
  if (i != text.size() || (out.size() != 6 && out.size() != 8))
    return Error::New(Format("address %s: invalid MAC address", text));
  return out;
}

// Puts the lists of the record into a fixed order, so that Equal, which compares element by
// element, does not see a difference when only the order of entries changed. Both records have to
// be sorted first. A list added to the record needs a line here for the same effect.
void Sort(::torvane::config::TunRecord& t) {
  auto& r = t.Raw;
  SortList(t.Inet4Address);
  SortList(r.DNSHijack);
  SortList(r.Inet6Address);
  SortList(r.LoopbackAddress);
  SortList(r.RouteAddress);
  SortList(r.RouteAddressSet);
  SortList(r.RouteExcludeAddress);
  SortList(r.RouteExcludeAddressSet);
  SortList(r.IncludeInterface);
  SortList(r.ExcludeInterface);
  SortList(r.IncludeUID);
  SortList(r.IncludeUIDRange);
  SortList(r.ExcludeUID);
  SortList(r.ExcludeUIDRange);
  SortList(r.ExcludeSrcPort);
  SortList(r.ExcludeSrcPortRange);
  SortList(r.ExcludeDstPort);
  SortList(r.ExcludeDstPortRange);
  SortList(r.IncludeAndroidUser);
  SortList(r.IncludePackage);
  SortList(r.ExcludePackage);
  SortList(r.IncludeMACAddress);
  SortList(r.ExcludeMACAddress);
  SortList(r.Inet4RouteAddress);
  SortList(r.Inet6RouteAddress);
  SortList(r.Inet4RouteExcludeAddress);
  SortList(r.Inet6RouteExcludeAddress);
}

bool Equal(const ::torvane::config::TunRecord& a, const ::torvane::config::TunRecord& b) {
  return a == b;
}

// Changes the record as well as building the options: the default GSO size, the device name and
// the cleared redirect flag are written back, so what the listener later stores and prints
// reflects them. The default MTU, table and rule index go into the options only. Nothing is opened
// here, so an error leaves the system as it was.
Result<DeviceOptions> BuildOptions(::torvane::config::TunRecord& t) {
  auto& r = t.Raw;
  if (r.GSOMaxSize == 0) r.GSOMaxSize = 65536;
  // Cleared whatever was configured, so StatusLine reports it as false.
  r.AutoRedirect = false;
  if (r.FileDescriptor == 0 && r.Device.empty()) r.Device = std::string(kDefaultDevice);
  bool from_fd = false;
  if (r.FileDescriptor > 0) {
    // An adapter handed over as a descriptor is named by the kernel; without that name the
    // configured one is opened instead.
    auto name = platform::TunNameOfFd(static_cast<int>(r.FileDescriptor));
    if (name.ok()) {
      r.Device = *name;
      from_fd = true;
    } else {
      log::Warnln("[TUN] get tun name failed for fd %d, fallback to use tun interface name %s",
                  r.FileDescriptor, r.Device);
    }
  }

  DeviceOptions o;
  o.Name = r.Device;
  o.FileDescriptor = r.FileDescriptor;
  o.FromDescriptor = from_fd;
  // The general list and the two family lists are merged, then divided by the family of each
  // prefix; an IPv6 prefix in the general list ends up in Inet6Route.
  SplitPrefixes({&r.RouteAddress, &r.Inet4RouteAddress, &r.Inet6RouteAddress}, o.Inet4Route,
                o.Inet6Route);
  SplitPrefixes({&r.RouteExcludeAddress, &r.Inet4RouteExcludeAddress, &r.Inet6RouteExcludeAddress},
                o.Inet4Exclude, o.Inet6Exclude);

  struct RangeList {
    const char* what;
    // Held by value because widen returns a temporary that a pointer would outlive; the text lists
    // live in the record and can be pointed to.
    const std::vector<uint32_t> singles;
    const std::vector<std::string>* texts;
    uint32_t max;
    std::vector<Range>* out;
  };
  auto widen = [](const std::vector<uint16_t>& v) {
    return std::vector<uint32_t>(v.begin(), v.end());
  };
  const RangeList lists[] = {
      {"parse include_uid_range", r.IncludeUID, &r.IncludeUIDRange, UINT32_MAX, &o.IncludeUID},
      {"parse exclude_uid_range", r.ExcludeUID, &r.ExcludeUIDRange, UINT32_MAX, &o.ExcludeUID},
      {"parse exclude_src_port_range", widen(r.ExcludeSrcPort), &r.ExcludeSrcPortRange, 65535,
       &o.ExcludeSrcPort},
      {"parse exclude_dst_port_range", widen(r.ExcludeDstPort), &r.ExcludeDstPortRange, 65535,
       &o.ExcludeDstPort},
  };
  for (const auto& l : lists) {
    auto ranges = BuildRanges(l.singles, *l.texts, l.max);
    // The key goes in front of the inner message, as in "parse exclude_src_port_range: parse range
    // start: 70000 is above 65535 in 70000:70001".
    if (!ranges.ok()) return Prefixed(l.what, ranges.error());
    *l.out = std::move(*ranges);
  }
  for (const auto& m : r.IncludeMACAddress)
    if (auto e = ParseMAC(m); !e.ok()) return Prefixed("parse include_mac_address", e.error());
  for (const auto& m : r.ExcludeMACAddress)
    if (auto e = ParseMAC(m); !e.ok()) return Prefixed("parse exclude_mac_address", e.error());

  for (const auto& ip : r.LoopbackAddress) {
    if (!ip.IsValid()) continue;
    (ip.Is4() ? o.Inet4Loopback : o.Inet6Loopback).push_back(ip);
  }
  o.Inet4Address = t.Inet4Address;
  o.Inet6Address = r.Inet6Address;
  o.MTU = r.MTU ? r.MTU : kDefaultMTU;
  o.GSO = r.GSO;
  // Only the options get the capped size; the record keeps the configured one.
  o.GSOMaxSize = std::min(r.GSOMaxSize, kMaxGSOSize);
  o.AutoRoute = r.AutoRoute;
  o.StrictRoute = r.StrictRoute;
  // Zero means not configured, so table 0 cannot be chosen, and the same holds for the rule index
  // below.
  o.Table = r.IPRoute2TableIndex ? static_cast<uint32_t>(r.IPRoute2TableIndex) : kDefaultTable;
  o.RuleIndex =
      r.IPRoute2RuleIndex ? static_cast<uint32_t>(r.IPRoute2RuleIndex) : kDefaultRuleIndex;
  o.IncludeInterface = r.IncludeInterface;
  o.ExcludeInterface = r.ExcludeInterface;
  return o;
}

std::string StatusLine(const ::torvane::config::TunRecord& t, const DeviceOptions& o) {
  std::string name = o.Name;
  // A descriptor is shown beside the name, as in "tun0(fd=5)".
  if (o.FileDescriptor != 0) name = Format("%s(fd=%d)", o.Name, o.FileDescriptor);
  return Format("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s", name,
                PrefixList(t.Inet4Address), PrefixList(t.Raw.Inet6Address), o.MTU, t.Raw.AutoRoute,
                t.Raw.AutoRedirect, t.Raw.Stack.String());
}

// Builds the policy rules of one family without touching the system. Lower priorities are looked
// up first, so with a rule index of 100 the exclusions sit at 100, the capture into the adapter's
// table at 101, the exemptions for the system's links at 102 and the refusals at 103. The last two
// exist only with strict route. The priorities used must stay within the kRuleSpan that
// RemoveRouting clears.
std::vector<platform::Rule> BuildRules(const DeviceOptions& o, bool v6,
                                       const std::vector<std::string>& links) {
  std::vector<platform::Rule> out;
  bool carried = !(v6 ? o.Inet6Address : o.Inet4Address).empty();
  bool strict = o.StrictRoute;
  // A family without an address on the adapter still gets rules under strict route, because its
  // traffic has to be refused rather than leak past the adapter.
  if (!carried && !strict) return out;
  const uint32_t p = o.RuleIndex;
  auto rule = [&](uint32_t priority, uint32_t table) {
    platform::Rule r;
    r.V6 = v6;
    r.Priority = priority;
    r.Table = table;
    return r;
  };
  auto span = [](const Range& r) { return platform::Rule::Span{r.Start, r.End}; };
  constexpr uint32_t kMain = 254;

  // What stays with the system's own routes. Addresses of the machine itself are answered by
  // the local table, which comes before every rule here.
  for (const auto& prefix : v6 ? o.Inet6Exclude : o.Inet4Exclude) {
    net::Prefix m = prefix.Masked();
    auto r = rule(p, kMain);
    r.Dst = m.Addr().String();
    r.DstLen = m.Bits();
    out.push_back(r);
  }
  for (const auto& name : o.ExcludeInterface) {
    auto r = rule(p, kMain);
    r.IIf = name;
    out.push_back(r);
  }
  for (const auto& u : o.ExcludeUID) {
    auto r = rule(p, kMain);
    r.UID = span(u);
    out.push_back(r);
  }
  for (const auto& port : o.ExcludeSrcPort) {
    auto r = rule(p, kMain);
    r.SPort = span(port);
    out.push_back(r);
  }
  for (const auto& port : o.ExcludeDstPort) {
    auto r = rule(p, kMain);
    r.DPort = span(port);
    out.push_back(r);
  }

  // What the adapter captures: everything, or what arrives on the included interfaces and/or
  // belongs to the included UIDs (every combination of the two lists).
  std::vector<platform::Rule> capture;
  std::vector<std::string> iifs = o.IncludeInterface;
  // An empty name stands for any interface and lets the loop below run once when no interface is
  // listed.
  if (iifs.empty()) iifs.push_back("");
  for (const auto& iif : iifs) {
    // Two interfaces and two UID ranges make four rules. Priority and table are zero until the
    // copies below fill them in, since the same matches serve for both capturing and refusing.
    if (o.IncludeUID.empty()) {
      auto r = rule(0, 0);
      r.IIf = iif;
      capture.push_back(r);
    }
    for (const auto& u : o.IncludeUID) {
      auto r = rule(0, 0);
      r.IIf = iif;
      r.UID = span(u);
      capture.push_back(r);
    }
  }
  if (carried)
    for (auto r : capture) {
      r.Priority = p + 1;
      r.Table = o.Table;
      out.push_back(r);
    }
  if (strict) {
    // Captured traffic that the adapter's table does not take (its routes gone with the
    // adapter, or a family it does not carry) is refused rather than sent out elsewhere.
    // Sockets bound to a link of the system (the core's own dials) still leave through it.
    for (const auto& name : links) {
      auto r = rule(p + 2, kMain);
      r.OIf = name;
      out.push_back(r);
    }
    // Only what auto-route would capture: the route lists' prefixes, or everything.
    const auto& routes = v6 ? o.Inet6Route : o.Inet4Route;
    for (auto r : capture) {
      r.Priority = p + 3;
      r.Unreachable = true;
      // With route lists each capture rule is repeated per prefix: four captures and three
      // prefixes give twelve refusals. Reusing r is fine, as the destination is overwritten on
      // every pass.
      if (routes.empty()) out.push_back(r);
      for (const auto& prefix : routes) {
        net::Prefix m = prefix.Masked();
        r.Dst = m.Addr().String();
        r.DstLen = m.Bits();
        out.push_back(r);
      }
    }
  }
  return out;
}

// Clears both families and carries on after an error, so one failed step does not leave the others
// undone; the last error is returned. The table and the priorities from rule_index on are treated
// as the adapter's own, and the upper bound is inclusive.
Error RemoveRouting(uint32_t table, uint32_t rule_index) {
  Error last;
  for (bool v6 : {false, true}) {
    if (auto n = platform::DelRulesInRange(v6, rule_index, rule_index + kRuleSpan - 1); !n.ok())
      last = n.error();
    if (auto n = platform::FlushTable(v6, table); !n.ok()) last = n.error();
  }
  return last;
}

namespace {

// The routes of the adapter's table and the rules of one family.
Error ApplyRoutes(const DeviceOptions& o, int index, bool v6,
                  const std::vector<std::string>& links) {
  const auto& addrs = v6 ? o.Inet6Address : o.Inet4Address;
  if (!addrs.empty()) {
    std::vector<net::Prefix> routes = v6 ? o.Inet6Route : o.Inet4Route;
    // No configured routes means the whole family goes into the adapter.
    if (routes.empty()) routes.push_back(*net::Prefix::Parse(v6 ? "::/0" : "0.0.0.0/0"));
    for (const auto& p : routes) {
      net::Prefix m = p.Masked();
      if (Error e = platform::AddTableRoute({m.Addr().String(), m.Bits(), index, o.Table}))
        return Error::Wrap(Format("add route %s: %s", m.String(), e.Text()), e);
    }
  }
  // Rules come after the routes: a rule that pointed at a table still empty would find no route
  // for the traffic it captures.
  for (const auto& r : BuildRules(o, v6, links))
    if (Error e = platform::AddRule(r))
      return Error::Wrap(Format("add rule at %d: %s", r.Priority, e.Text()), e);
  return {};
}

// The system's links other than the adapter, by name.
Result<std::vector<std::string>> OtherLinks(const std::string& adapter) {
  auto all = platform::ListLinks();
  if (!all.ok()) return all.error();
  std::vector<std::string> out;
  for (const auto& l : *all)
    if (!l.Name.empty() && l.Name != adapter) out.push_back(l.Name);
  return out;
}

// Does the whole setup in order: adapter, addresses, then routes and rules. After the adapter
// exists, each failure goes through undo, so an error leaves neither adapter nor routing behind.
// The links are filled in only for strict route with auto route.
Result<platform::TunDevicePtr> OpenBlocking(const DeviceOptions& o,
                                            std::vector<std::string>& links) {
  // A name no link can take fails before anything of the system is touched.
  if (o.Name.empty() || o.Name.size() >= 16 || o.Name.find('/') != std::string::npos)
    return Error::New("invalid interface name: " + o.Name);
  if (o.AutoRoute) RemoveRouting(o.Table, o.RuleIndex);  // left by a core that was killed
  platform::TunOffload offload;
  offload.Enable = o.GSO;
  auto tun = o.FromDescriptor ? platform::OpenTunFd(static_cast<int>(o.FileDescriptor),
                                                    static_cast<int>(o.MTU), &offload)
                              : platform::CreateTun(o.Name, static_cast<int>(o.MTU), &offload);
  if (!tun.ok()) return tun.error();
  // Offload is a speed-up: the adapter works without it.
  if (offload.Refused)
    log::Warnln("[TUN] segmentation offload unavailable on %s, running without it: %s", o.Name,
                offload.Refused.Text());
  // The kernel's offloaded packets are at most this large; a kernel that refuses the size keeps
  // its own (65536), which the adapter's reads take as well.
  if (o.GSO && !offload.Refused) {
    if (Error e = platform::SetLinkGSOMaxSize((*tun)->Index(), o.GSOMaxSize))
      log::Warnln("[TUN] gso-max-size %d not applied on %s: %s", o.GSOMaxSize, o.Name, e.Text());
  }
  // Hands back the error that caused the undo; problems during the cleanup do not replace it.
  auto undo = [&](Error e) -> Error {
    (*tun)->Close();
    if (o.AutoRoute) RemoveRouting(o.Table, o.RuleIndex);
    return e;
  };
  int index = (*tun)->Index();
  if (o.AutoRoute && o.StrictRoute) {
    auto others = OtherLinks(o.Name);
    if (!others.ok()) return undo(others.error());
    links = std::move(*others);
  }
  for (const auto* list : {&o.Inet4Address, &o.Inet6Address})
    for (const auto& p : *list)
      if (Error e = platform::AddAddr(index, p.Addr().String(), p.Bits()))
        return undo(Error::Wrap(Format("add address %s: %s", p.String(), e.Text()), e));
  if (o.AutoRoute)
    for (bool v6 : {false, true})
      if (Error e = ApplyRoutes(o, index, v6, links)) return undo(e);
  return *tun;
}

}  // namespace

// The setup makes blocking kernel calls, hence the blocking pool. RunBlocking returns its result
// here, so the references to o and links stay valid throughout. The link names are kept as the
// baseline for UpdateStrictLinks.
Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& o) {
  std::vector<std::string> links;
  auto tun = runtime::RunBlocking([&] { return OpenBlocking(o, links); });
  if (!tun.ok()) return tun.error();
  std::unique_ptr<Device> d(new Device(o, std::move(*tun)));
  d->links_ = std::move(links);
  return d;
}

Device::~Device() { Close(); }

// Compares the present links with the known ones and adds rules for the difference. If eth0 was
// known and wlan0 has appeared, only wlan0 gets an exemption, one for each family.
Error Device::UpdateStrictLinks() {
  std::lock_guard lk(mu_);
  if (closed_ || !o_.AutoRoute || !o_.StrictRoute) return {};
  auto now = OtherLinks(o_.Name);
  if (!now.ok()) return now.error();
  std::vector<std::string> added;
  for (const auto& name : *now)
    if (std::find(links_.begin(), links_.end(), name) == links_.end()) added.push_back(name);
  if (added.empty()) return {};
  // Only the exemptions of the new links: the rules of the links known before stay as they are
  // (a rule names its link, so one that went and came back is still covered).
  Error last;
  for (bool v6 : {false, true})
    for (const auto& r : BuildRules(o_, v6, added)) {
      // BuildRules returns the full set for the given links; only the priority of the link
      // exemptions is wanted, as the other rules are already installed.
      if (r.Priority != o_.RuleIndex + 2) continue;
      // A rule that is already there has the wanted effect and is no error.
      if (Error e = platform::AddRule(r); e && !Is(e, platform::ErrRouteExists)) last = e;
    }
  links_.insert(links_.end(), added.begin(), added.end());
  return last;
}

// Can be called repeatedly, and the destructor relies on that; later calls return no error. The
// adapter is closed before its routing is removed, and an error from the removal takes precedence
// over one from closing.
Error Device::Close() {
  {
    // Waits for a strict-route update under way (it runs on the blocking pool, which the
    // removal below needs too, so the lock is not held across it); none starts after this.
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  Error last = tun_ ? tun_->Close() : Error();
  if (o_.AutoRoute) {
    Error e = runtime::RunBlocking([&] { return RemoveRouting(o_.Table, o_.RuleIndex); });
    if (e) last = e;
  }
  return last;
}

// Looks first for a link, other than the adapter, whose own subnet holds the address, and then
// falls back to the default route of the family. An empty string means nothing was found or the
// links could not be read.
std::string AutoInterfaceFinder::DefaultInterfaceName(const net::IP& address) {
  // Each family by its own addresses and default route: an IPv6 destination leaves by the
  // link of the IPv6 default route, which need not be the IPv4 one.
  const net::IP a = address.Is4In6() ? address.Unmap() : address;
  const bool v6 = a.Is6();
  auto links = platform::ListLinks();
  if (!links.ok()) return "";
  auto name_of = [&](int index) -> std::string {
    for (const auto& l : *links)
      if (l.Index == index) return l.Name;
    return "";
  };
  auto on_link = [&](const auto& addrs) -> std::string {
    // The first matching address wins, in the order the kernel listed them; prefix lengths are not
    // compared.
    for (const auto& entry : addrs) {
      auto ip = net::IP::Parse(entry.Address);
      if (ip.ok() && net::Prefix(*ip, entry.PrefixLen).Masked().Contains(a))
        if (std::string n = name_of(entry.Index); !n.empty() && n != tun_) return n;
    }
    return "";
  };
  // An unspecified address asks for the default route directly, which FindInterfaceName uses for
  // its fallbacks.
  if (!a.IsUnspecified()) {
    std::string n;
    if (v6) {
      if (auto addrs = platform::ListAddrs6(); addrs.ok()) n = on_link(*addrs);
    } else if (auto addrs = platform::ListAddrs4(); addrs.ok()) {
      n = on_link(*addrs);
    }
    if (!n.empty()) return n;
  }
  // The monitor already keeps this value up to date, so the routes are read only when there is no
  // monitor.
  if (monitor_) return monitor_->DefaultInterface(v6);
  auto name = DefaultRouteInterface(tun_, v6);
  return name.ok() ? *name : "";
}

void OnDefaultInterfaceChanged(const std::optional<std::string>& name) {
  if (name)
    log::Warnln("[TUN] default interface changed by monitor, => %s", *name);
  else
    log::Errorln("[TUN] default interface lost by monitor");
  // Interface data and resolver connections from before the change may belong to a link that is
  // gone, so both are dropped, also when no default is left.
  iface::FlushCache();
  resolver::ResetConnection();
}

// Every connection to an address no interface covers tries three candidates: a burst of
// connections would write the same warnings dozens of times a second.
namespace {
log::RepeatLimiter& FinderWarnings() {
  // Allocated once and never freed, so a thread that still logs while static objects are being
  // destroyed at exit does not use a dead limiter.
  static auto* limiter = new log::RepeatLimiter();
  return *limiter;
}
}  // namespace

// Tries the destination itself, then the IPv4 default route, then the IPv6 one, and takes the
// first usable name. An IPv6 address without an IPv6 default route can therefore yield the IPv4
// link.
std::string AutoInterfaceFinder::FindInterfaceName(const net::IP& destination) {
  std::string dst = destination.String();
  for (const net::IP& candidate :
       {destination, net::IP::IPv4Unspecified(), net::IP::IPv6Unspecified()}) {
    std::string name = runtime::RunBlocking([&] { return DefaultInterfaceName(candidate); });
    if (name == tun_) {
      log::WarnlnLimited(FinderWarnings(),
                         "[TUN] Auto detect interface for %s get same name with tun", dst);
      continue;
    }
    if (name.empty() || name == "<nil>") {
      log::WarnlnLimited(FinderWarnings(), "[TUN] Auto detect interface for %s get empty name.",
                         dst);
      continue;
    }
    log::Debugln("[TUN] Auto detect interface for %s --> %s", dst, name);
    return name;
  }
  log::WarnlnLimited(
      FinderWarnings(),
      "[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback", dst);
  // An empty name would mean no binding, as in ForwardEcho, and the packet could be routed back
  // into the adapter; a name that matches no link makes the bind fail instead.
  return "<invalid>";
}

// The record is taken by value, so the defaults that BuildOptions writes stay in this copy.
// Options, hijack list and bridge come first because they need no cleanup when they fail. Once the
// listener object exists, each error path calls Close, which skips the parts not yet set.
Result<std::shared_ptr<Listener>> Listener::New(::torvane::config::TunRecord t,
                                                const constant::TunnelPtr& tunnel,
                                                adapter::inbound::Additions additions) {
  if (additions.empty())
    additions = {adapter::inbound::WithInName("DEFAULT-TUN"),
                 adapter::inbound::WithSpecialRules("")};
  auto opts = BuildOptions(t);
  if (!opts.ok()) return opts.error();
  auto& r = t.Raw;
  std::vector<std::string> dns_texts;
  auto hijack = BuildHijackList(r.DNSHijack, t.Inet4Address, r.Inet6Address, &dns_texts);
  if (!hijack.ok()) return hijack.error();
  auto bridge = bridge::ListenerHandler::New(
      {tunnel, constant::Type::TUN, std::move(additions), Duration(0), {}});
  if (!bridge.ok()) return bridge.error();
  auto handler = std::make_shared<Handler>(*bridge, std::move(*hijack), t.Inet4Address,
                                           r.Inet6Address, r.DisableICMPForwarding);

  std::shared_ptr<Listener> l(new Listener());
  l->options_ = t;
  l->name_ = opts->Name;

  if (r.AutoRoute || r.AutoDetectInterface) {
    // Started before the adapter is opened, with the adapter's name, so that its routes are not
    // taken for the system's default.
    auto monitor = NetworkMonitor::Start(opts->Name);
    if (!monitor.ok()) {
      l->Close();
      return monitor.error();
    }
    l->monitor_ = *monitor;
    l->monitor_->OnDefaultInterface(OnDefaultInterfaceChanged);
  }
  if (r.AutoDetectInterface) {
    // The dialer's slot belongs to one adapter at a time.
    l->finder_ = std::make_shared<AutoInterfaceFinder>(opts->Name, l->monitor_);
    // Succeeds only when the slot is empty. On failure Close tries to swap this finder out, finds
    // another one in the slot and leaves that in place.
    if (!dialer::CompareAndSwapInterfaceFinder(nullptr, l->finder_)) {
      l->Close();
      return Error::New("not allowed two tun listener using auto-detect-interface");
    }
  }

  constexpr int kAttempts = 3;
  Result<std::unique_ptr<Device>> dev = Error::New("not opened");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto began = std::chrono::steady_clock::now();
    dev = Device::Open(*opts);
    if (dev.ok()) break;
    // Only an attempt that took a second or more counts as a timeout and is repeated; a quick
    // failure, such as an invalid name, would just fail again.
    if (std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) break;
    log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", dev.error().Text(), attempt,
                kAttempts);
  }
  if (!dev.ok()) {
    l->Close();
    return Prefixed("configure tun interface", dev.error());
  }
  l->device_ = std::move(*dev);
  if (r.AutoRoute && r.StrictRoute && l->monitor_) {
    // A link that comes up later (a VPN, a new Wi-Fi) is exempted as the ones present now are.
    Device* device = l->device_.get();  // closed before the monitor, which ends its callbacks
    l->monitor_->OnNetworkUpdate([device] {
      if (Error e = device->UpdateStrictLinks())
        log::Warnln("[TUN] strict route for new links: %s", e.Text());
    });
  }
  // The adapter's DNS addresses are answered by the core: the system upstream must not ask them.
  l->dns_server_ip_ = std::move(dns_texts);
  // The same texts are kept in the listener because Close has to remove exactly these from the
  // blacklist.
  resolver::AddSystemDnsBlacklist(l->dns_server_ip_);

  tunstack::Options so;
  so.Device = l->device_->Tun();
  so.Inet4Address = t.Inet4Address;
  so.Inet6Address = r.Inet6Address;
  so.MTU = opts->MTU;
  so.EndpointIndependentNat = r.EndpointIndependentNat;
  // A zero or negative timeout selects the default.
  so.UDPTimeout = std::chrono::seconds(r.UDPTimeout > 0 ? r.UDPTimeout : kDefaultUDPTimeout);
  so.Handler = handler;
  auto stack = tunstack::NewStack(r.Stack.String(), std::move(so));
  if (!stack.ok()) {
    l->Close();
    return stack.error();
  }
  if (Error e = (*stack)->Start()) {
    l->Close();
    return e;
  }
  l->stack_ = *stack;
  // Without the interface choice the resolver's pooled upstream connections may predate the
  // routes into the adapter: they are dialled again.
  if (!r.AutoDetectInterface) resolver::ResetConnection();
  l->addr_ = StatusLine(t, *opts);
  return l;
}

// Takes the dialer's slot again if it has been emptied; a finder that is already there, this one
// or another, is left alone.
void Listener::OnReload() {
  if (finder_) dialer::CompareAndSwapInterfaceFinder(nullptr, finder_);
}

Listener::~Listener() { Close(); }

// Safe to repeat, and complete after a partial start, as each part is tested before use. The lock
// is held to the end, so a second caller waits until the teardown is over. The finder leaves the
// dialer first, then stack, device and monitor are closed in that order: once the device is
// closed, a late monitor callback returns without adding rules. The last error is returned, but
// later steps still run.
Error Listener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  Error last;
  resolver::RemoveSystemDnsBlacklist(dns_server_ip_);
  if (finder_) dialer::CompareAndSwapInterfaceFinder(finder_, nullptr);
  if (stack_)
    if (Error e = stack_->Close()) last = e;
  if (device_)
    if (Error e = device_->Close()) last = e;
  if (monitor_)
    if (Error e = monitor_->Close()) last = e;
  // Nothing of the stack keeps running once the listener is closed.
  if (stack_ && !stack_->Wait(Now() + std::chrono::seconds(2)))
    log::Warnln("[TUN] the stack of %s did not stop within 2s", name_);
  return last;
}

}  // namespace torvane::listener::tun
