// The cost of choosing a group member on every dial: the cached member list (one version read
// per provider), the selector, the URL-test group's shared choice, consistent hashing (a public
// suffix lookup per connection) and sticky sessions, over three providers of 50 proxies; and the
// rebuild with two filter patterns after a provider's list changed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outboundgroup/loadbalance.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/urltest.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/proxy.h"

namespace {

using namespace torvane;
namespace og = adapter::outboundgroup;

// Google Benchmark cases that time how proxy groups list their members and pick one for a
// connection. Each case builds its own Fixture, turns it into group options with Kind, constructs
// one group and then times only the loop body, so setup stays out of the figures. The group is
// given the fixture's own provider objects, which is how a Replace on a list during the loop
// reaches the group under test.
class ListProvider final : public adapter::provider::BaseProvider {
 public:
  // The list is copied, not moved, because the base and the health check both take it and the
  // order in which arguments are evaluated is unspecified.
  ListProvider(std::string name, std::vector<constant::ProxyPtr> proxies)
      : BaseProvider(std::move(name), proxies,
                     adapter::provider::NewHealthCheck(proxies, "", 0, 0, true, {})) {}
  void Replace(std::vector<constant::ProxyPtr> proxies) { SetProxies(std::move(proxies)); }
  Error Update() override { return Error(); }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::File;
  }
};

// Names run from "HK 0" to "HK 49" for prefix "HK", so a filter can match on the prefix.
std::vector<constant::ProxyPtr> Proxies(const std::string& prefix) {
  std::vector<constant::ProxyPtr> out;
  for (int i = 0; i < 50; ++i) {
    adapter::outbound::DirectOption o;
    o.Name = prefix + " " + std::to_string(i);
    out.push_back(adapter::NewProxy(adapter::outbound::NewDirectWithOption(o)));
  }
  return out;
}

struct Fixture {
  std::vector<std::shared_ptr<ListProvider>> lists{
      std::make_shared<ListProvider>("hk", Proxies("HK")),
      std::make_shared<ListProvider>("us", Proxies("US")),
      std::make_shared<ListProvider>("jp", Proxies("JP"))};
  // The filter must compile, since the result is dereferenced at once; the empty default serves
  // the unfiltered cases.
  og::GroupKindOption Kind(std::string filter = "") const {
    og::GroupKindOption k;
    k.Base.Name = "g";
    k.Base.EmptyFallback = adapter::NewProxy(adapter::outbound::NewCompatible());
    k.Base.Providers.assign(lists.begin(), lists.end());
    k.Filters = *og::CompileGroupFilters(filter, "", "");
    k.TestUrl = "https://t.example/";
    return k;
  }
};

constant::Metadata To(std::string host) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.SrcIP = *net::IP::Parse("192.168.1.2");
  return m;
}

void BM_MembersCached(benchmark::State& state) {
  Fixture f;
  auto g = og::NewSelector(f.Kind());
  for (auto _ : state) benchmark::DoNotOptimize(g->Members(true));
}
BENCHMARK(BM_MembersCached);

void BM_MembersRebuiltWithFilters(benchmark::State& state) {
  Fixture f;
  // The backtick separates the two patterns; names from the jp list match neither.
  auto g = og::NewSelector(f.Kind("HK`US"));
  // Taken once before the loop, so every Replace installs the same 50 proxies and each rebuild
  // does equal work. Replace takes its argument by value, so copying that vector is part of the
  // timed body.
  auto list = f.lists[0]->Proxies();
  for (auto _ : state) {
    f.lists[0]->Replace(list);  // a new version: the next call filters again
    benchmark::DoNotOptimize(g->Members(true));
  }
}
BENCHMARK(BM_MembersRebuiltWithFilters);

// "JP 49" is the last name of the last list, the 150th proxy in provider order.
void BM_SelectorChoice(benchmark::State& state) {
  Fixture f;
  auto g = og::NewSelector(f.Kind());
  (void)g->Set("JP 49");
  const auto m = To("www.example.com");
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(m, true));
}
BENCHMARK(BM_SelectorChoice);

void BM_URLTestSharedChoice(benchmark::State& state) {
  Fixture f;
  auto g = og::NewURLTest(f.Kind());
  const auto m = To("www.example.com");
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(m, true));
}
BENCHMARK(BM_URLTestSharedChoice);

void BM_LoadBalance(benchmark::State& state, const char* strategy) {
  Fixture f;
  auto g = *og::NewLoadBalance(f.Kind(), strategy);
  // co.uk is a public suffix of two labels, so the registrable domain here is example.co.uk, not
  // co.uk.
  const auto m = To("img.cdn.example.co.uk");
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(m, true));
}
// The second argument only names the case in the output and must be an identifier, hence the
// underscore; the third is passed as strategy.
BENCHMARK_CAPTURE(BM_LoadBalance, consistent_hashing, "consistent-hashing");
BENCHMARK_CAPTURE(BM_LoadBalance, round_robin, "round-robin");
BENCHMARK_CAPTURE(BM_LoadBalance, sticky_sessions, "sticky-sessions");

}  // namespace
BENCHMARK_MAIN();
