// The proxies section (built-ins, proxies, providers, groups in dependency order, the global
// selector and its "default" provider, dialer-proxy checks) and the listeners section.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/parser.h"
#include "core/adapter/provider/parse.h"
#include "core/adapter/proxy.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/decoder.h"
#include "core/listener/listener.h"
#include "core/parse/config.h"

namespace torvane::config {

namespace {

// Guards the hooks in Builders(). It is held for the move or the copy and not while a hook runs,
// so a slow builder does not block other parses.
std::mutex builders_mu;

// The shared hooks, created at first use. Callers have to hold builders_mu.
SectionBuilders& Builders() {
  static SectionBuilders b;
  return b;
}

// Joins names with single spaces inside brackets: A and B give [A B], and no names give [].
std::string NameList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

// Replaces all hooks together. An empty hook means the built-in builder is used, so passing {}
// restores the defaults.
void SetSectionBuilders(SectionBuilders builders) {
  std::lock_guard lock(builders_mu);
  Builders() = std::move(builders);
}

// Returns a copy, so a section parser keeps the same hooks to its end even if another thread
// replaces them meanwhile.
SectionBuilders GetSectionBuilders() {
  std::lock_guard lock(builders_mu);
  return Builders();
}

// Reorders groups so that each stands after the groups it lists. The indegree counts how often a
// name is listed; groups that nobody lists any more are taken first and placed from the back. With
// A listing B and B listing C, A lands at 2, B at 1 and C at 0. When a loop is reported, the
// vector may already be partly rewritten.
Error ProxyGroupsDagSort(std::vector<yaml::Node>& groups) {
  struct GraphNode {
    int64_t indegree = 0;
    int64_t topo = -1;
    const yaml::Node* data = nullptr;
    int64_t outdegree = 0;
    // Empty for a name that is listed but not defined as a group, such as a proxy; such a node
    // takes no place in the result.
    std::optional<GroupCommonOption> option;
    // Groups that list this node, filled only when a loop has to be traced.
    std::vector<std::string> from;
  };
  // Document order of first appearance stands for the map's iteration order, so that results
  // repeat from run to run.
  std::unordered_map<std::string, GraphNode> graph;
  std::vector<std::string> order;
  auto node = [&](const std::string& name) -> GraphNode& {
    auto [it, added] = graph.try_emplace(name);
    if (added) order.push_back(name);
    return it->second;
  };

  const auto decoder = structure::NewDecoder({.TagKey = "group", .LenientTypes = true});
  // The nodes point into this copy, because groups is overwritten while they are still being read.
  const std::vector<yaml::Node> source = groups;
  for (const yaml::Node& mapping : source) {
    GroupCommonOption option;
    if (Error err = decoder.Decode(mapping, &option))
      return Errorf("ProxyGroup %s: %s", option.Name, err.Text());
    auto found = graph.find(option.Name);
    // The node may exist already because an earlier group listed the name; data is set only once a
    // group defines it.
    if (found != graph.end() && found->second.data != nullptr)
      return Errorf("ProxyGroup %s: duplicate group name", option.Name);
    GraphNode& n = node(option.Name);
    n.data = &mapping;
    n.option = option;
    // A member listed twice counts twice here and is counted down twice below, so the sums agree.
    for (const std::string& member : option.Proxies) node(member).indegree++;
  }

  std::deque<std::string> queue;
  for (const std::string& name : order)
    if (graph.at(name).indegree == 0) queue.push_back(name);
  size_t placed = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it->second.option) {
      groups[groups.size() - 1 - placed] = *it->second.data;
      ++placed;
      for (const std::string& member : it->second.option->Proxies) {
        auto m = graph.find(member);
        if (m != graph.end() && --m->second.indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  // Names on a loop, or reachable from one, never get down to zero and are still in the graph
  // here.
  if (graph.empty()) return Error();

  // A loop: peel off the groups that only lead into loops; what remains is on or between loops.
  for (const std::string& name : order) {
    auto it = graph.find(name);
    if (it == graph.end() || !it->second.option) continue;
    for (const std::string& member : it->second.option->Proxies) {
      auto m = graph.find(member);
      if (m == graph.end()) continue;
      it->second.outdegree++;
      m->second.from.push_back(name);
    }
  }
  // A name that lists nothing still in the graph cannot be on a loop, so removal starts there and
  // works back through from.
  for (const std::string& name : order) {
    auto it = graph.find(name);
    if (it != graph.end() && it->second.outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const std::string& f : it->second.from) {
      auto m = graph.find(f);
      if (m != graph.end() && --m->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> loop;
  for (const std::string& name : order)
    if (graph.count(name)) loop.push_back(name);
  return Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %s",
                NameList(loop));
}

// A proxy has at most one dialer, so each start leads along a single chain. Starts are tried in
// name order, and the error names the start whose chain runs into a repeat.
Error ValidateDialerProxies(const ProxyTable& proxies) {
  std::map<std::string, std::string, std::less<>> graph;
  for (const auto& [name, proxy] : proxies) {
    std::string dialer = proxy->ProxyInfo().DialerProxy;
    if (dialer.empty()) continue;
    if (proxies.find(dialer) == proxies.end())
      return Errorf("proxy [%s] dialer-proxy [%s] not found", name, dialer);
    graph[name] = dialer;
  }
  for (const auto& [start, unused] : graph) {
    std::set<std::string, std::less<>> visited;
    std::vector<std::string> path;
    std::string name = start;
    while (true) {
      if (std::find(path.begin(), path.end(), name) != path.end())
        return Errorf("proxy [%s] has circular dialer-proxy dependency", start);
      if (visited.count(name)) break;
      visited.insert(name);
      path.push_back(name);
      auto next = graph.find(name);
      if (next == graph.end()) break;
      name = next->second;
    }
  }
  return Error();
}

// Fills the table in an order the steps depend on: built-ins, proxies, providers, groups, then the
// default provider and the selector. It leaves raw.ProxyGroup in build order.
Result<ProxiesResult> ParseProxies(RawConfig& raw, const ParseScope& scope) {
  namespace ob = adapter::outbound;
  const SectionBuilders builders = GetSectionBuilders();
  ProxiesResult out;
  ProxyTable& proxies = out.proxies;
  ProviderTable& providers = out.providers;
  for (constant::ProxyAdapterPtr builtin : std::initializer_list<constant::ProxyAdapterPtr>{
           ob::NewDirect(), ob::NewReject(), ob::NewRejectDrop(), ob::NewCompatible(),
           ob::NewPass(), ob::NewPassRule()}) {
    proxies[builtin->Name()] = adapter::NewProxy(builtin);
  }
  // Gathered in document order, before the sort rearranges raw.ProxyGroup.
  std::vector<std::string> globalMembers{"DIRECT", "REJECT"};
  std::vector<std::string> proxyNames;

  for (size_t i = 0; i < raw.Proxy.size(); ++i) {
    auto proxy = adapter::ParseProxy(raw.Proxy[i], {adapter::WithTunnelForAPI(scope.TunnelLink)});
    if (!proxy.ok()) return Errorf("proxy %d: %w", static_cast<int64_t>(i), proxy.error());
    std::string name = (*proxy)->Name();
    // The built-ins are already in the table, so a proxy named DIRECT is refused here too.
    if (proxies.count(name)) return Errorf("proxy %s is the duplicate name", name);
    proxies[name] = *proxy;
    globalMembers.push_back(name);
    proxyNames.push_back(std::move(name));
  }

  bool hasGlobal = false;
  for (size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    const yaml::Node* name = raw.ProxyGroup[i].Find("name");
    if (name == nullptr || !name->IsString())
      return Errorf("proxy group %d: missing name", static_cast<int64_t>(i));
    globalMembers.push_back(name->Text());
    if (name->Text() == "GLOBAL") hasGlobal = true;
  }

  if (Error err = ProxyGroupsDagSort(raw.ProxyGroup)) return err;

  std::vector<std::string> providerNames;
  for (const auto& [name, mapping] : raw.ProxyProvider) {
    if (name == "default") return Errorf("can not defined a provider called `%s`", "default");
    Result<constant::provider::ProxyProviderPtr> pd =
        builders.ParseProxyProvider
            ? builders.ParseProxyProvider(name, mapping)
            : adapter::provider::ParseProxyProvider(name, mapping, scope.TunnelLink);
    if (!pd.ok()) return Errorf("parse proxy provider %s error: %w", name, pd.error());
    providers[name] = *pd;
    providerNames.push_back(name);
  }

  std::sort(proxyNames.begin(), proxyNames.end());
  std::sort(providerNames.begin(), providerNames.end());

  for (size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    const yaml::Node& mapping = raw.ProxyGroup[i];
    auto group =
        builders.ParseProxyGroup
            ? builders.ParseProxyGroup(mapping, proxies, providers, proxyNames, providerNames)
            : adapter::outboundgroup::ParseProxyGroup(mapping, proxies, providers, proxyNames,
                                                      providerNames);
    // The index is the position after sorting, unlike the one in the missing-name error above.
    if (!group.ok()) return Errorf("proxy group[%d]: %w", static_cast<int64_t>(i), group.error());
    std::string name = (*group)->Name();
    if (proxies.count(name)) return Errorf("proxy group %s: the duplicate name", name);
    proxies[name] = adapter::NewProxy(*group);
  }

  std::vector<constant::ProxyPtr> members;
  for (const std::string& name : globalMembers) {
    auto it = proxies.find(name);
    if (it != proxies.end()) members.push_back(it->second);
  }
  auto pd = builders.NewDefaultProvider ? builders.NewDefaultProvider(members)
                                        : adapter::outboundgroup::NewDefaultProvider(members);
  if (!pd.ok()) return pd.error();
  // Added after the groups are built, so none of them can see it. Configured providers were
  // refused this name above.
  providers["default"] = *pd;
  if (!hasGlobal) {
    const constant::ProxyPtr& compatible = proxies.at("COMPATIBLE");
    proxies["GLOBAL"] = adapter::NewProxy(
        builders.NewGlobalSelector ? builders.NewGlobalSelector(compatible, *pd)
                                   : adapter::outboundgroup::NewGlobalSelector(compatible, *pd));
  }

  // Runs last, so a dialer-proxy may also name a group or GLOBAL.
  if (Error err = ValidateDialerProxies(proxies)) return err;
  return out;
}

// Builds the listeners in document order and stops at the first failure. The table is keyed by the
// name the built listener reports.
Result<ListenerTable> ParseListeners(const RawConfig& raw) {
  const SectionBuilders builders = GetSectionBuilders();
  ListenerTable table;
  for (size_t i = 0; i < raw.Listeners.size(); ++i) {
    const yaml::Node& mapping = raw.Listeners[i];
    auto listener =
        builders.ParseListener ? builders.ParseListener(mapping) : listener::ParseListener(mapping);
    if (!listener.ok()) return Errorf("listener %d: %w", static_cast<int64_t>(i), listener.error());
    std::string name = (*listener)->Name();
    if (table.count(name)) return Errorf("listener %s is the duplicate name", name);
    table[name] = *listener;
  }
  return table;
}

}  // namespace torvane::config
