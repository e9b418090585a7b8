// The cost of a decision when the rule that decides is the last of 10,000: a walk over wrapped
// rules of the common kinds (name suffixes, keywords, prefixes without resolving, ports), alone
// and through the tunnel's whole decision (snapshot reads, helper set-up, proxy lookup).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/proxy.h"
#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/rules/wrapper/wrapper.h"
#include "core/tunnel/tunnel.h"

namespace {

using namespace torvane;

// Every filler rule must miss the connection of Connection(). With 10000 the DST-PORT rules name
// ports 20003 to 29995 and the third octet of the IP-CIDR rules stops at 39; a much larger count
// would push both out of range.
constexpr int kRules = 10000;

std::vector<constant::RulePtr> MakeRules() {
  std::vector<constant::RulePtr> out;
  out.reserve(kRules);
  for (int i = 0; i < kRules - 1; ++i) {
    std::string line;
    switch (i % 4) {
      case 0: line = "DOMAIN-SUFFIX,site" + std::to_string(i) + ".com,REJECT"; break;
      case 1: line = "DOMAIN-KEYWORD,kw" + std::to_string(i) + ",REJECT"; break;
      case 2:
        line = "IP-CIDR,10." + std::to_string(i % 256) + "." + std::to_string(i / 256) +
               ".0/24,REJECT,no-resolve";
        break;
      default: line = "DST-PORT," + std::to_string(20000 + i) + ",REJECT";
    }
    out.push_back(rules::wrapper::NewRuleWrapper(*rules::ParseRuleLine(line)));
  }
  out.push_back(
      rules::wrapper::NewRuleWrapper(*rules::ParseRuleLine("DOMAIN-SUFFIX,example.org,DIRECT")));
  return out;
}

constant::MetadataPtr Connection() {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "www.example.org";
  m->DstIP = *net::IP::Parse("192.0.2.10");
  m->DstPort = 443;
  m->SrcIP = *net::IP::Parse("127.0.0.1");
  m->SrcPort = 40000;
  return m;
}

void BM_RuleWalk(benchmark::State& state) {
  const auto list = MakeRules();
  auto m = Connection();
  constant::RuleMatchHelper helper;
  for (auto _ : state) {
    constant::RuleMatch hit;
    for (const auto& r : list) {
      hit = r->Match(*m, helper);
      if (hit.matched) break;
    }
    benchmark::DoNotOptimize(hit);
  }
  // Counts kRules per iteration, which holds only because the match comes at the last rule.
  state.counters["rules/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRules,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RuleWalk);

void BM_TunnelDecisionLastRule(benchmark::State& state) {
  log::SetLevel(log::LogLevel::SILENT);
  auto tunnel = std::make_shared<tunnel::Tunnel>();
  tunnel::ProxyMap proxies;
  // Keyed by the target names used in MakeRules, so that the deciding rule's DIRECT can be looked
  // up.
  proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  tunnel->UpdateProxies(proxies, {});
  tunnel->UpdateRules({}, MakeRules(), nullptr, {});
  tunnel->SetFindProcessMode(process::FindProcessMode::Off);
  for (auto _ : state) {
    // Fresh metadata each time, so nothing one decision leaves in it can shorten the next.
    // Building it is part of the measured time.
    auto m = Connection();
    auto d = tunnel->ResolveMetadata(m);
    benchmark::DoNotOptimize(d);
  }
  state.counters["decisions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TunnelDecisionLastRule);

}  // namespace

BENCHMARK_MAIN();
