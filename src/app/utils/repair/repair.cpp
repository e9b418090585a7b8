/*
 * Removes cached DNS answers, routes and policy rules that a vanished tunnel adapter can leave
 * behind. The steps share no results and discard their failures, so one that fails does not stop
 * the next. Routes are judged against a list of the links taken just before; rules are chosen from
 * the listener's configuration.
 */
#include "app/utils/repair/repair.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/listener/listener.h"
#include "core/listener/tun/tun.h"
#include "host/glue.h"
#include "platform/api/netif.h"
#include "sslvpn/utils/vpnc/resolved.h"

namespace torvane::app::repair {
namespace {

namespace resolved = sslvpn::vpnc::resolved;

// The routes a TUN adapter leaves: the two fake-IP ranges and the halves of a default.
constexpr std::pair<const char*, int> kPrefixes[] = {
    {"198.18.0.0", 16}, {"198.19.0.0", 16}, {"0.0.0.0", 1}, {"128.0.0.0", 1}};

void DeleteLeftRoutes(const std::vector<std::string>& adapters) {
  auto links = platform::ListLinks();
  // Without the list, each index would look like a vanished device and live routes would be
  // deleted, so nothing is touched.
  if (!links.ok()) return;
  std::set<int> present, ours;
  for (const auto& l : *links) {
    present.insert(l.Index);
    if (std::find(adapters.begin(), adapters.end(), l.Name) != adapters.end()) ours.insert(l.Index);
  }
  (void)platform::DelRoutes4([&](const platform::Route4& r) {
    bool listed = std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](const auto& p) {
      return r.Dst == p.first && r.PrefixLen == p.second;
    });
    if (!listed || r.Index == 0) return false;  // a route without a device is not a tunnel's
    // With our adapter at index 7 and another device at 2, a listed route on 7 goes, one on a
    // missing 9 goes, and one on 2 stays.
    return ours.count(r.Index) > 0 || present.count(r.Index) == 0;
  });
}

void DeleteLeftRules() {
  if (!listener::TunAddress().empty()) return;  // the running listener's own rules
  const auto conf = listener::GetTunConf();
  // A set, so a configuration equal to the defaults is removed only once.
  std::set<std::pair<uint32_t, uint32_t>> places{
      {listener::tun::kDefaultTable, listener::tun::kDefaultRuleIndex}};
  const auto& raw = conf.Raw;
  // Each value left unset takes its default: table 3000 with rule index 0 gives 3000 and
  // kDefaultRuleIndex.
  if (raw.IPRoute2TableIndex > 0 || raw.IPRoute2RuleIndex > 0)
    places.insert({raw.IPRoute2TableIndex > 0 ? static_cast<uint32_t>(raw.IPRoute2TableIndex)
                                              : listener::tun::kDefaultTable,
                   raw.IPRoute2RuleIndex > 0 ? static_cast<uint32_t>(raw.IPRoute2RuleIndex)
                                             : listener::tun::kDefaultRuleIndex});
  for (const auto& [table, rule_index] : places)
    (void)listener::tun::RemoveRouting(table, rule_index);
}

}  // namespace

void RepairTunComponents(const Options& options) {
  std::vector<std::string> adapters = options.adapters;
  if (adapters.empty()) adapters.emplace_back(host::kTunDevice);
  if (resolved::Available()) (void)resolved::FlushCaches();
  DeleteLeftRoutes(adapters);
  DeleteLeftRules();
}

}  // namespace torvane::app::repair
