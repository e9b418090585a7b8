// What a configuration reload relies on: once the proxy table and the provider set of a parsed
// configuration are dropped, its groups, providers and health checks are freed and their loops
// end, even after the providers were started and the groups were dialed.
#include <gtest/gtest.h>

#include <vector>

#include "core/adapter/outboundgroup/fakes_test.h"
#include "core/adapter/outboundgroup/group.h"
#include "core/adapter/provider/provider.h"
#include "core/parse/config.h"

namespace torvane::adapter::outboundgroup::lifetime_test {
namespace {

constexpr const char* kConfig =
    "proxies:\n- {name: up, type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-providers:\n  inl:\n    type: inline\n"
    "    health-check: {enable: true, url: 'http://127.0.0.1:1/', interval: 1, lazy: false}\n"
    "    payload: [{name: a, type: direct}, {name: b, type: direct}]\n"
    "proxy-groups:\n"
    "- {name: sel, type: select, proxies: [up, DIRECT], use: [inl]}\n"
    "- {name: auto, type: url-test, proxies: [sel, up], url: 'http://127.0.0.1:1/', interval: 1, "
    "lazy: false}\n"
    "- {name: fb, type: fallback, proxies: [auto, sel], use: [inl], url: 'http://127.0.0.1:1/x', "
    "interval: 1}\n"
    "- {name: lb, type: load-balance, proxies: [fb, up], strategy: round-robin}\n";

struct Watched {
  std::vector<std::weak_ptr<void>> objects;
  bool AllFreed() const {
    for (const auto& w : objects)
      if (!w.expired()) return false;
    return true;
  }
};

Watched ParseStartAndDrop() {
  Watched w;
  auto cfg = config::Parse(kConfig);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
  if (!cfg.ok()) return w;
  for (const auto& [name, proxy] : cfg->Proxies) {
    w.objects.push_back(proxy);
    w.objects.push_back(proxy->Adapter());
  }
  for (const auto& [name, pd] : cfg->Providers) {
    w.objects.push_back(pd);
    if (auto base = std::dynamic_pointer_cast<provider::BaseProvider>(pd))
      w.objects.push_back(base->GetHealthCheck());
    EXPECT_FALSE(pd->Initial());
  }
  // Dials through every group, so that failure reports and first-write callbacks exist too.
  for (const char* name : {"sel", "auto", "fb", "lb", "GLOBAL"}) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *net::IP::Parse("127.0.0.1");
    m->DstPort = 1;
    auto conn = cfg->Proxies.at(name)->DialContext(Background(), m);
    if (conn.ok()) (*conn)->Close();
    auto group = std::dynamic_pointer_cast<ProxyGroup>(cfg->Proxies.at(name)->Adapter());
    EXPECT_NE(group, nullptr) << name;
    if (!group) continue;
    group->Touch();
    (void)group->Proxies();
  }
  return w;
}

TEST(GroupLifetime, ADroppedConfigurationFreesItsGroupsProvidersAndHealthChecks) {
  Watched first = ParseStartAndDrop();
  Watched second = ParseStartAndDrop();
  ASSERT_FALSE(first.objects.empty());
  // The health-check loops and the tests they started end with their providers (the log
  // dispatcher's task lives on, so the wait is for the objects themselves).
  EXPECT_TRUE(testing::Eventually([&] { return first.AllFreed() && second.AllFreed(); }));
}

}  // namespace
}  // namespace torvane::adapter::outboundgroup::lifetime_test
