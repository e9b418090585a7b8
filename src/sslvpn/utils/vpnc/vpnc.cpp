/*
 * Sets up and takes down the system side of a tunnel: the adapter's address and MTU, the IPv4
 * routes, and DNS through systemd-resolved or resolv.conf. GetLocalInterface has to run first, as
 * it records the link and gateway that bypass routes use; ConfigInterface then records the
 * adapter, and SetRoutes relies on both. ResetRoutes builds its deletions from the same recorded
 * values. They are globals under g_mu, which is held just to copy or store them and not across a
 * blocking call.
 */
#include "sslvpn/utils/vpnc/vpnc.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "platform/api/netif.h"
#include "sslvpn/base/log.h"
#include "sslvpn/utils/utils.h"
#include "sslvpn/utils/vpnc/resolved.h"

namespace torvane::sslvpn::vpnc {
namespace {

constexpr uint32_t kTunnelMetric = 6;
// For the same prefix the lower metric wins, so an excluded network at 5 beats an equal tunnel
// entry at 6.
constexpr uint32_t kBypassMetric = 5;

std::mutex g_mu;  // guards the state below (short sections, no waits)
int g_local_index = 0;
int g_adapter_index = 0;
std::string g_bypass_gateway;
std::string g_resolv_conf = "/etc/resolv.conf";
std::string g_backup = "/run/lantrel/resolv.conf.backup";
int g_resolved_link = 0;  // the adapter whose DNS systemd-resolved holds for us, 0: none

struct State {
  int local, adapter;
  std::string bypass;
};
// Copies the values so that the route calls, which can block, run without the lock.
State Snapshot() {
  std::lock_guard lock(g_mu);
  return {g_local_index, g_adapter_index, g_bypass_gateway};
}

Error RoutingError(const std::string& prefix, const Error& e) {
  return Error::Wrap(Format("routing error: %s %s", prefix, e.Text()), e);
}

// Adds one route; one already present is passed over.
Error AddRoute(const std::string& cidr, const std::string& gateway, int index, uint32_t metric) {
  auto p = utils::ParsePrefix4(cidr);
  if (!p.ok()) return RoutingError(cidr, p.error());
  platform::Route4 r{p->Address, p->Bits, gateway, index, metric};
  Error e = runtime::RunBlocking([&] { return platform::AddRoute4(r); });
  if (e && ErrnoOf(e) == EEXIST) return {};
  return e ? RoutingError(cidr, e) : Error();
}

// Takes the same arguments as AddRoute, so pass the values the route was added with. Failures are
// dropped and the rest of a teardown goes on.
void DelRoute(const std::string& cidr, const std::string& gateway, int index, uint32_t metric) {
  auto p = utils::ParsePrefix4(cidr);
  if (!p.ok()) return;
  platform::Route4 r{p->Address, p->Bits, gateway, index, metric};
  runtime::RunBlocking([&] { return platform::DelRoute4(r); });
}

// The routes of one tunnel entry ("ADDRESS/NETMASK"): a /0 becomes its two halves. A malformed
// entry is logged and skipped; installed as /0 it would take every destination.
std::vector<std::string> EntryPrefixes(const std::string& entry) {
  auto cidr = utils::IpMaskToCIDR(entry);
  if (!cidr.ok()) {
    base::Error("skipping split entry:", cidr.error());
    return {};
  }
  auto p = utils::ParsePrefix4(*cidr);
  // Two /1 routes are more specific than the system's default route, so they win whatever its
  // metric is, and that route can stay in place.
  if (p.ok() && p->Bits == 0) return {"0.0.0.0/1", "128.0.0.0/1"};
  return {*cidr};
}

// ok tells a file that could not be opened from one that is empty; the text is "" for both.
std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rewrites the file itself instead of renaming a new one over it, so a resolv.conf that is a
// symbolic link stays one. The flush comes before the check so that a failed write shows up in it.
Error WriteInPlace(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return ErrnoError(errno);
  out << text;
  out.flush();
  return out ? Error() : ErrnoError(errno);
}

Error SaveAndWriteDns(const std::vector<std::string>& servers) {
  std::string text =
      "# written by lantrel while the VPN is up; the saved file comes back at disconnect\n";
  int kept = 0;
  for (const auto& s : servers) {
    // With "/32" added, the prefix parser serves as the check for an IPv4 address.
    if (!utils::ParsePrefix4(s + "/32").ok()) {
      base::Error("skipping DNS server that is not an IPv4 address:", s);
      continue;
    }
    text += "nameserver " + s + "\n";
    ++kept;
  }
  // With no usable server resolv.conf stays as it is, rather than losing its nameservers.
  if (kept == 0) return {};
  std::string backup, resolv;
  {
    std::lock_guard lock(g_mu);
    backup = g_backup;
    resolv = g_resolv_conf;
  }
  struct stat st {};
  if (::stat(backup.c_str(), &st) != 0) {  // an existing backup is the original: keep it
    bool ok = false;
    std::string original = ReadFile(resolv, &ok);
    auto slash = backup.rfind('/');
    if (slash != std::string::npos && slash > 0) ::mkdir(backup.substr(0, slash).c_str(), 0700);
    // Written under another name and renamed when complete, because a half-written file at the
    // backup path would later be taken for the original.
    std::string tmp = backup + ".tmp";
    if (Error e = WriteInPlace(tmp, ok ? original : std::string())) return e;
    if (std::rename(tmp.c_str(), backup.c_str()) != 0) return ErrnoError(errno);
  }
  return WriteInPlace(resolv, text);
}

// The tunnel's DNS on the adapter through systemd-resolved where it runs; elsewhere, or when it
// refuses, in resolv.conf.
Error SetDns(const session::ConnSession& cs, int adapter) {
  if (adapter > 0 && resolved::Available()) {
    auto domains = resolved::LinkDomains(cs);
    Error e = resolved::SetLink(adapter, cs.DNS, domains);
    if (!e) {
      std::string names;
      for (const auto& [d, routing] : domains) names += std::string(routing ? " ~" : " ") + d;
      base::Info("DNS through systemd-resolved on", cs.TunName, "domains:" + names);
      std::lock_guard lock(g_mu);
      // Stored only after resolved took the settings; a link number other than 0 is what makes
      // RevertResolved act.
      g_resolved_link = adapter;
      return {};
    }
    // SetLink can fail after the servers were set, so the link is reverted before resolv.conf
    // takes over.
    base::Error("systemd-resolved refused the tunnel's DNS, writing resolv.conf instead:", e);
    (void)resolved::RevertLink(adapter);
  }
  return SaveAndWriteDns(cs.DNS);
}

// Gives the adapter's DNS back to systemd-resolved's own settings, when we set them.
void RevertResolved() {
  int link = 0;
  {
    std::lock_guard lock(g_mu);
    // Read and cleared under one lock, so two teardowns at once cannot both revert the link.
    link = std::exchange(g_resolved_link, 0);
  }
  if (link == 0) return;
  if (Error e = runtime::RunBlocking([link] { return resolved::RevertLink(link); }))
    base::Debug("systemd-resolved revert:", e);
}

}  // namespace

// Call it before DNS is written: RestoreDns looks for the backup under the paths set at that
// moment.
void SetDnsFiles(std::string resolv_conf, std::string backup) {
  std::lock_guard lock(g_mu);
  g_resolv_conf = std::move(resolv_conf);
  g_backup = std::move(backup);
}

void RestoreDns() {
  runtime::RunBlocking([] {
    std::string backup, resolv;
    {
      std::lock_guard lock(g_mu);
      backup = g_backup;
      resolv = g_resolv_conf;
    }
    bool ok = false;
    std::string saved = ReadFile(backup, &ok);
    // No backup means there is nothing to put back, so a second call does nothing.
    if (!ok) return;
    if (Error e = WriteInPlace(resolv, saved)) {
      base::Error("restoring", resolv, "failed:", e);
      return;
    }
    // Removed only once the restore succeeded; after a failed write the backup stays for another
    // try.
    std::remove(backup.c_str());
  });
}

Error GetLocalInterface(base::LocalInterface& local) {
  auto links = runtime::RunBlocking([] { return platform::ListLinks(); });
  if (!links.ok()) return links.error();
  auto routes = runtime::RunBlocking([] { return platform::ListRoutes4(); });
  if (!routes.ok()) return routes.error();
  auto addrs = runtime::RunBlocking([] { return platform::ListAddrs4(); });
  if (!addrs.ok()) return addrs.error();

  struct Pick {
    const platform::Link* link = nullptr;
    uint32_t metric = 0;
    std::string gateway;
  } physical, fallback;
  for (const auto& l : *links) {
    // The link's default route with the lowest metric.
    const platform::Route4* def = nullptr;
    for (const auto& r : *routes)
      if (r.PrefixLen == 0 && r.Index == l.Index && !r.Gateway.empty() &&
          (!def || r.Metric < def->Metric))
        def = &r;
    const char* kind = l.Wireless   ? "Wireless"
                       : l.Virtual  ? "Virtual"
                       : l.Ethernet ? "Ethernet"
                                    : "Other";
    base::Debug("adapter:", l.Name, kind,
                "metric:", def ? static_cast<int64_t>(def->Metric) : int64_t{-1},
                "ethernet:", l.Ethernet);
    // Without a default route through a gateway a link cannot carry the bypass routes.
    if (!l.Ethernet || !def) continue;
    // On equal metrics the physical link listed first stays.
    if (physical.link && def->Metric >= physical.metric) continue;
    if (l.Virtual) {
      // Virtual links only count when no physical one qualifies: a virtual link at metric 50 still
      // loses to a physical one at 100. Among virtual links the first one listed is taken.
      if (!fallback.link) fallback = {&l, def->Metric, def->Gateway};
    } else {
      physical = {&l, def->Metric, def->Gateway};
    }
  }
  const Pick& pick = physical.link ? physical : fallback;
  if (!pick.link) return Error::New("unable to find a valid network interface");
  base::Info("GetLocalInterface:", pick.link->Name, pick.link->Virtual ? "Virtual" : "Physical",
             "metric:", static_cast<int64_t>(pick.metric));
  local.Name = pick.link->Name;
  local.Mac = pick.link->Mac;
  local.Gateway = pick.gateway;
  // Cleared first, so that a link without an IPv4 address leaves no old one behind.
  local.Ip4.clear();
  for (const auto& a : *addrs)
    if (a.Index == pick.link->Index) {
      local.Ip4 = a.Address;
      break;
    }
  // Reached only when a link was picked; a failed search leaves the earlier values in place.
  std::lock_guard lock(g_mu);
  g_local_index = pick.link->Index;
  g_bypass_gateway = pick.gateway;
  return {};
}

Error ConfigInterface(const session::ConnSession& cs, int adapter_index, int mtu) {
  auto cidr = utils::IpMask2CIDR(cs.VPNAddress, cs.VPNMask);
  if (!cidr.ok()) return cidr.error();
  // Parsed only for its bit count; the adapter gets cs.VPNAddress with its host bits.
  auto p = utils::ParsePrefix4(*cidr);
  if (!p.ok()) return p.error();
  {
    std::lock_guard lock(g_mu);
    g_adapter_index = adapter_index;
  }
  return runtime::RunBlocking([&]() -> Error {
    if (Error e = platform::SetLinkMtu(adapter_index, mtu)) return e;
    // Flushed before the new address is added, so an address from an earlier setup does not remain
    // beside it.
    if (Error e = platform::FlushAddrs(adapter_index)) return e;
    return platform::AddAddr4({adapter_index, cs.VPNAddress, p->Bits});
  });
}

Error SetRoutes(session::ConnSession& cs) {
  State s = Snapshot();
  // The gateway's own address must bypass the tunnel before the tunnel routes exist; otherwise the
  // tunnel's own packets would be routed into it.
  if (Error e = AddRoute(cs.ServerAddress + "/32", s.bypass, s.local, kBypassMetric)) return e;
  // No include entries means everything goes through the tunnel. The entry is written into cs, so
  // the caller sees it too.
  if (cs.SplitInclude.empty()) cs.SplitInclude.push_back("0.0.0.0/0.0.0.0");
  for (const auto& entry : cs.SplitInclude)
    for (const auto& cidr : EntryPrefixes(entry))
      if (Error e = AddRoute(cidr, "", s.adapter, kTunnelMetric)) return e;
  // An exclusion wins over a wider include by its longer prefix, and over an equal one by its
  // lower metric.
  for (const auto& entry : cs.SplitExclude)
    for (const auto& cidr : EntryPrefixes(entry))
      if (Error e = AddRoute(cidr, s.bypass, s.local, kBypassMetric)) return e;
  if (cs.DNS.empty()) return {};
  // The DNS servers may lie outside the included networks, so each gets its own /32 into the
  // tunnel.
  if (!cs.DynamicSplitIncludeDomains.empty()) DynamicAddIncludeRoutes(cs.DNS);
  return runtime::RunBlocking([&] { return SetDns(cs, s.adapter); });
}

// Tunnel routes are not deleted here: they hang on the adapter, and the system drops them when it
// disappears.
void ResetRoutes(const session::ConnSession& cs) {
  State s = Snapshot();
  DelRoute(cs.ServerAddress + "/32", s.bypass, s.local, kBypassMetric);
  for (const auto& entry : cs.SplitExclude)
    for (const auto& cidr : EntryPrefixes(entry)) DelRoute(cidr, s.bypass, s.local, kBypassMetric);
  // Addresses found for excluded domains while the tunnel was up are not in SplitExclude, so their
  // /32 routes are removed from the session's record.
  if (!cs.DynamicSplitExcludeDomains.empty())
    for (const auto& [domain, addrs] : cs.DynamicSplitExcludeResolved.Snapshot())
      for (const auto& a : addrs) DelRoute(a + "/32", s.bypass, s.local, kBypassMetric);
  // Both run whichever way DNS was set: the first does nothing without a recorded link, the second
  // nothing without a backup.
  RevertResolved();
  RestoreDns();
}

void DynamicAddIncludeRoutes(const std::vector<std::string>& addrs) {
  State s = Snapshot();
  // Each address is tried on its own; one that fails does not stop the others, and the caller is
  // not told.
  for (const auto& a : addrs) (void)AddRoute(a + "/32", "", s.adapter, kTunnelMetric);
}

void DynamicAddExcludeRoutes(const std::vector<std::string>& addrs) {
  State s = Snapshot();
  for (const auto& a : addrs) (void)AddRoute(a + "/32", s.bypass, s.local, kBypassMetric);
}

}  // namespace torvane::sslvpn::vpnc
