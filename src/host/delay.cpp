/*
 * Finds a node by name and measures how long a URL test through it takes. The node comes from the
 * current configuration, from a given text or from the running tunnel, and
 * MeasureProxyDelayWithProxyContext then does the measuring. The two configuration routes build
 * their nodes afresh in LoadConfigProxies, while the runtime route uses the tunnel's live objects.
 * MeasureProxyDelayWithProxyContext retries around MeasureOnce, which runs the test on a separate
 * task and waits for its result or the deadline.
 */
#include "host/delay.h"

#include <map>
#include <set>

#include "core/adapter/outboundgroup/group.h"
#include "core/adapter/parser.h"
#include "core/adapter/provider/parse.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/proxy.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/structure/unmarshal.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/ranges.h"
#include "core/constant/provider/provider.h"
#include "core/parse/config.h"
#include "core/tunnel/tunnel.h"
#include "host/glue.h"

namespace torvane::host {

namespace {

// The part of a configuration that delay measurement reads.
struct LatencyRawConfig {
  // Both fields keep raw nodes, so one malformed entry fails alone later in LoadConfigProxies. The
  // map hands the providers out sorted by name, not in the order of the text.
  std::map<std::string, yaml::Node> Providers;
  std::vector<yaml::Node> Proxies;
  static const structure::RecordInfo& Fields() {
    using S = LatencyRawConfig;
    static const structure::RecordInfo info{
        structure::Field<&S::Providers>("Providers", R"(yaml:"proxy-providers")"),
        structure::Field<&S::Proxies>("Proxies", R"(yaml:"proxies")"),
    };
    return info;
  }
};

// Builds the whole list to find one name, so a text without a usable node returns the list's own
// error, and "not found" appears only when other nodes exist.
Result<constant::ProxyPtr> LoadConfigProxyByName(std::string_view config, std::string_view name) {
  auto targets = LoadConfigProxies(config);
  if (!targets.ok()) return targets.error();
  for (const ProxyDelayTarget& t : *targets)
    if (t.NodeName == name) return t.Proxy;
  return Errorf("node %q not found in config", name);
}

Result<uint16_t> MeasureProxyDelayWithConfigData(std::string_view config, std::string_view name,
                                                 std::string_view url, int timeout, int tries) {
  auto node = LoadConfigProxyByName(config, name);
  if (!node.ok()) return node.error();
  return MeasureProxyDelayWithProxyContext(Background(), *node, url, timeout, tries);
}

// Compares each entry first and then, if it is a group, that group's members. A group inside a
// group is matched by name but not opened there. The first match in iteration order wins.
Result<constant::ProxyPtr> FindRuntimeProxyByName(std::string_view name) {
  for (const auto& [entryName, proxy] : tunnel::Default()->Proxies()) {
    if (entryName == name) return proxy;
    auto group = std::dynamic_pointer_cast<adapter::outboundgroup::ProxyGroup>(proxy->Adapter());
    if (!group) continue;
    for (const constant::ProxyPtr& member : group->Proxies())
      if (member && member->Name() == name) return member;
  }
  return Errorf("node %q not found in running torvane proxies", name);
}

// One measurement: the URL test on a task of its own, raced against the deadline. A test that
// ends after the deadline posts into the buffered channel and its result is dropped.
Result<uint16_t> MeasureOnce(const ContextPtr& parent, const constant::ProxyPtr& node,
                             const std::string& url, const utils::IntRanges<uint16_t>& expected,
                             int timeout) {
  auto [ctx, cancel] = WithTimeout(parent, milliseconds(timeout));
  // A context that has already ended, as with a time-out of 0, returns here before a task starts,
  // so URLTest is not called.
  if (Error e = ctx->Err()) {
    cancel();
    return e;
  }
  auto results = std::make_shared<Chan<Result<uint16_t>>>(1);
  // The task can outlive this call, whose parameters are references, so it captures copies and
  // shares ownership of the channel.
  StartTask("host-url-test", [ctx = ctx, node, url, expected, results] {
    (void)results->TrySend(node->URLTest(ctx, url, expected));
  });
  auto posted = results->Recv(ctx);
  // Taken before cancel(), because afterwards the context's error could come from that cancel
  // instead of the deadline or the parent.
  Error deadline = ctx->Err();
  cancel();
  if (!posted) return deadline ? deadline : errors::Canceled;
  if (!posted->ok()) return posted->error();
  if (**posted == 0) return Error::New("delay test failed");
  return **posted;
}

}  // namespace

Result<uint16_t> MeasureProxyDelay(std::string_view name, std::string_view url, int timeout,
                                   int tries) {
  auto data = ReadCurrentConfigContent();
  if (!data.ok()) return Errorf("read vostrel config failed: %w", data.error());
  return MeasureProxyDelayWithConfigData(*data, name, url, timeout, tries);
}

Result<uint16_t> MeasureProxyDelayWithConfig(std::string_view config, std::string_view name,
                                             std::string_view url, int timeout, int tries) {
  if (config.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos)
    return Error::New("config content is empty");
  return MeasureProxyDelayWithConfigData(config, name, url, timeout, tries);
}

Result<uint16_t> MeasureRuntimeProxyDelay(std::string_view name, std::string_view url, int timeout,
                                          int tries) {
  auto node = FindRuntimeProxyByName(name);
  if (!node.ok()) return node.error();
  return MeasureProxyDelayWithProxyContext(Background(), *node, url, timeout, tries);
}

Result<uint16_t> MeasureProxyDelayWithProxyContext(const ContextPtr& ctx,
                                                   const constant::ProxyPtr& node,
                                                   std::string_view url, int timeout, int tries) {
  adapter::SetUnifiedDelay(true);
  auto expected = utils::NewUnsignedRanges<uint16_t>("200-299");
  if (!expected.ok()) return Errorf("invalid expected status: %v", expected.error());
  const std::string target(url);
  const int attempts = tries <= 0 ? 1 : tries;

  // One try is one or two measurements, each with its own full time-out. With 1500 ms first and
  // 900 second the result is 900; if the second fails, 1500 stands. Exactly 1000 returns at once.
  auto attempt = [&]() -> Result<uint16_t> {
    auto first = MeasureOnce(ctx, node, target, *expected, timeout);
    if (!first.ok() || *first <= kSecondMeasurementAbove) return first;
    auto second = MeasureOnce(ctx, node, target, *expected, timeout);
    if (!second.ok()) return first;
    return std::min(*first, *second);
  };

  // attempts is at least 1, so when the loop runs out, last holds the error of a try that ran.
  Error last;
  for (int i = 0; i < attempts; ++i) {
    // Three tries make two pauses, since none precedes the first. Case 0 of the select is the
    // caller's context.
    if (i > 0) {
      // The pause between tries ends early when the caller's context does.
      if (Select().Done(ctx->Done()).Until(Now() + kDelayRetryPause).Run() == 0) return ctx->Err();
    }
    if (Error e = ctx->Err()) return e;
    auto r = attempt();
    if (r.ok()) return r;
    last = r.error();
  }
  return last;
}

Result<std::vector<ProxyDelayTarget>> LoadConfigProxies(std::string_view config) {
  LatencyRawConfig raw;
  auto doc = yaml::Parse(config);
  if (!doc.ok()) return Errorf("parse vostrel config failed: %w", doc.error());
  if (Error e = structure::Unmarshal(*doc, raw))
    return Errorf("parse vostrel config failed: %w", e);

  std::vector<ProxyDelayTarget> targets;
  // Collected rather than returned, because one good node is enough for success; they reach the
  // caller only when no node is left.
  std::vector<std::string> failures;
  for (size_t i = 0; i < raw.Proxies.size(); ++i) {
    auto proxy = adapter::ParseProxy(raw.Proxies[i]);
    if (!proxy.ok()) {
      failures.push_back(Format("parse proxy %d failed: %v", i, proxy.error()));
      continue;
    }
    std::string name = (*proxy)->Name();
    // A node without a name cannot be looked up, so it is left out without counting as a failure.
    if (!name.empty()) targets.push_back({std::move(name), *proxy});
  }
  const auto builders = config::GetSectionBuilders();
  for (const auto& [name, mapping] : raw.Providers) {
    if (name == "default") continue;
    auto provider = builders.ParseProxyProvider
                        ? builders.ParseProxyProvider(name, mapping)
                        : adapter::provider::ParseProxyProvider(
                              name, mapping, proxydialer::NewTunnelLink(tunnel::Default()));
    if (!provider.ok()) {
      failures.push_back(Format("parse provider %s failed: %v", name, provider.error()));
      continue;
    }
    // Load, not Initial: Initial closes the live connections through a provider of the same
    // name, and this one only lists its proxies. It stops its refresh when dropped below.
    auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(*provider);
    if (Error e = set ? set->Load() : (*provider)->Initial()) {
      failures.push_back(Format("init provider %s failed: %v", name, e));
      continue;
    }
    // The targets hold shared pointers, so the nodes stay usable after this pass drops its
    // reference to the provider.
    for (const constant::ProxyPtr& p : (*provider)->Proxies()) {
      std::string member = p ? p->Name() : std::string();
      if (!member.empty()) targets.push_back({std::move(member), p});
    }
  }

  // Plain proxies were added first, so they win over provider nodes: with a in both lists and p
  // only in the provider, the result is the plain a, then p. insert copies the name before t is
  // moved from.
  std::set<std::string> seen;
  std::vector<ProxyDelayTarget> unique;
  for (ProxyDelayTarget& t : targets)
    if (seen.insert(t.NodeName).second) unique.push_back(std::move(t));
  if (!unique.empty()) return unique;
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return Errorf("no valid proxies found in config; load errors: %s", joined);
  }
  return Error::New("no proxies found in config");
}

}  // namespace torvane::host
