/*
 * Feeds short YAML mappings to ParseProxyGroup and checks the group, the error text or the tables
 * left behind. Tables stands in for a configuration being loaded: Parse only builds a group, while
 * Add also enters it in the proxy table so that later mappings can name it. Both let the parser
 * write to the provider table, so statements within a test depend on their order, and a name whose
 * own provider is registered cannot be used again in the same Tables. The last test covers the
 * default provider and the global selector, which need no mapping.
 */
#include "core/adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outboundgroup/fakes_test.h"
#include "core/adapter/outboundgroup/loadbalance.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/urltest.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/log/log.h"

namespace torvane::adapter::outboundgroup::parser_test {
namespace {

using namespace testing;  // NOLINT
using constant::AdapterType;

// The tables a configuration has when its groups are parsed: the built-ins COMPATIBLE and
// DIRECT, the proxies a, b, HK 1, HK 2 (Shadowsocks) and vm (Vmess), the providers p1 and p2.
struct Tables {
  ProxyMap proxies;
  ProviderMap providers;
  // Sorted, as ParseProxyGroup expects, and without the built-ins, so an include-all group does
  // not pull in COMPATIBLE or DIRECT.
  std::vector<std::string> proxy_names{"HK 1", "HK 2", "a", "b", "vm"};
  std::vector<std::string> provider_names{"p1", "p2"};
  Tables() {
    proxies["COMPATIBLE"] = NewProxy(outbound::NewCompatible());
    proxies["DIRECT"] = NewProxy(outbound::NewDirect());
    for (const char* n : {"a", "b", "HK 1"}) proxies[n] = Fake(n);
    // These two get explicit types so that the exclude-type test has something to remove.
    proxies["HK 2"] = Fake("HK 2", AdapterType::Shadowsocks);
    proxies["vm"] = Fake("vm", AdapterType::Vmess);
    providers["p1"] = std::make_shared<ListProvider>("p1", List({Fake("x1"), Fake("x2")}));
    providers["p2"] = std::make_shared<ListProvider>("p2", List({Fake("y1")}));
  }
  Result<constant::ProxyAdapterPtr> Parse(const std::string& text) {
    auto node = yaml::Parse(text);
    // Does not stop the test, so the snippets themselves must be valid YAML for the next line to
    // work.
    EXPECT_TRUE(node.ok()) << text;
    return ParseProxyGroup(*node, proxies, providers, proxy_names, provider_names);
  }
  // Parses a group and adds it to the proxy table, as the configuration does.
  std::shared_ptr<GroupBase> Add(const std::string& text) {
    // A failed parse is recorded and gives nullptr without touching the proxy table; callers that
    // go on to use the result rely on success.
    auto g = Parse(text);
    EXPECT_TRUE(g.ok()) << text << ": " << g.error().Text();
    if (!g.ok()) return nullptr;
    proxies[(*g)->Name()] = NewProxy(*g);
    return std::dynamic_pointer_cast<GroupBase>(*g);
  }
};

// Covers the checks roughly in the order the parser makes them. The case named p1 collides with a
// configured provider, not with another group, and "Round-Robin" shows that strategy names are
// matched by exact letter case.
TEST(ParseProxyGroup, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{name: g}", "format error"},
      {"{type: select, proxies: [a]}", "format error"},
      {"{name: g, type: select, proxies: {a: 1}}", "format error"},
      {"{name: g, type: select, proxies: [a], empty-fallback: nope}",
       "g: empty fallback proxy 'nope' not found"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [a], expected-status: '200-x'}",
       "g: invalid range: 200-x"},
      {"{name: g, type: select, use: [p1, nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, proxies: [a, nope]}", "g: 'nope' not found"},
      {"{name: p1, type: select, proxies: [a]}", "p1: duplicate provider name"},
      {"{name: g, type: load-balance, proxies: [a], strategy: Round-Robin}",
       "unsupported strategy: Round-Robin"},
      {"{name: g, type: relay, proxies: [a]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy "
       "instead"},
      {"{name: g, type: nosuch, proxies: [a]}", "unsupported type: nosuch"},
  };
  for (const auto& c : cases) {
    // Fresh tables for each case: several cases reuse the name g, and a late failure leaves its
    // provider registered, which would turn the next one into a duplicate name error.
    Tables t;
    auto g = t.Parse(c.text);
    ASSERT_FALSE(g.ok()) << c.text;
    EXPECT_EQ(g.error().Text(), c.error) << c.text;
  }
  Tables t;
  // The message around each sentinel differs, so this checks that the wrapped error can still be
  // recognised.
  EXPECT_TRUE(Is(t.Parse("{name: g, type: nosuch, proxies: [a]}").error(), ErrUnsupportedType));
  EXPECT_TRUE(Is(t.Parse("{name: h, type: select}").error(), ErrMissProxy));
  // The kind is checked last: the group's own provider is registered before the kind error.
  EXPECT_EQ(t.providers.count("g"), 1u);

  // Without include-all-proxies the pattern is first compiled with the group's filters, near the
  // end of parsing. The next case fails earlier, while the configured names are being picked, and
  // through its second pattern only. Both must give the same prefix; the rest of the text comes
  // from the regex compiler and is not compared.
  auto bad = t.Parse("{name: f, type: select, proxies: [a], filter: '('}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("f: invalid filter regex: ", 0), 0u) << bad.error().Text();
  bad = t.Parse("{name: f2, type: select, include-all-proxies: true, filter: 'a`('}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("f2: invalid filter regex: ", 0), 0u) << bad.error().Text();
}

// Nesting is bounded: dials recurse once per level on a task's stack.
TEST(ParseProxyGroup, NestingDepthIsBounded) {
  Tables t;
  ASSERT_NE(t.Add("{name: g1, type: select, proxies: [a]}"), nullptr);
  // Each group lists b and the group before it, so the depth grows by one per step: g1 has depth 1
  // and g100 depth 100, the last that is accepted.
  for (int i = 2; i <= 100; ++i)
    ASSERT_NE(t.Add("{name: g" + std::to_string(i) + ", type: fallback, proxies: [b, g" +
                    std::to_string(i - 1) + "]}"),
              nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<GroupBase>(t.proxies.at("g100")->Adapter())->Depth(), 100);
  // The deep group is listed second, so the check has to look past the first member.
  auto g = t.Parse("{name: g101, type: select, proxies: [a, g100]}");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Text(), "g101: groups nested more than 100 levels deep");
  // The refusal comes before registration, unlike the unsupported type above.
  EXPECT_EQ(t.providers.count("g101"), 0u);
}

TEST(ParseProxyGroup, AnotherGroupsProviderCannotBeUsed) {
  Tables t;
  // Parsing inner registers a compatible provider called "inner", which the lookup finds but must
  // reject.
  t.Add("{name: inner, type: select, proxies: [a]}");
  auto g = t.Parse("{name: outer, type: select, use: [inner]}");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Text(), "outer: proxy group inner can't contains in `use`");
}

TEST(ParseProxyGroup, KindsAndDefaults) {
  Tables t;
  auto sel = t.Add("{name: s, type: select, proxies: [a, b]}");
  EXPECT_EQ(sel->Type(), AdapterType::Selector);
  // The group's own provider is found in the table under the group's name.
  auto own = std::dynamic_pointer_cast<provider::BaseProvider>(t.providers.at("s"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->GetHealthCheck()->Interval(), Duration::zero());  // a selector's own provider
  EXPECT_EQ(own->HealthCheckURL(), kDefaultTestURL);
  EXPECT_EQ(own->VehicleType(), constant::provider::VehicleType::Compatible);
  EXPECT_TRUE(own->GetHealthCheck()->Lazy());

  // Overrides the lazy default and sets no interval, so the 300 seconds of kinds other than select
  // apply. The spaces around 204 must be gone from the stored status.
  auto fb = t.Add(
      "{name: f, type: fallback, proxies: [a], lazy: false, timeout: 2000, expected-status: ' 204 "
      "'}");
  EXPECT_EQ(fb->Type(), AdapterType::Fallback);
  auto fown = std::dynamic_pointer_cast<provider::BaseProvider>(t.providers.at("f"));
  EXPECT_EQ(fown->GetHealthCheck()->Interval(), seconds(300));
  EXPECT_FALSE(fown->GetHealthCheck()->Lazy());
  EXPECT_EQ(fown->GetHealthCheck()->Timeout(), milliseconds(2000));
  EXPECT_EQ(fb->MarshalJSON()["expectedStatus"], "204");

  // 70000 keeps its low 16 bits, 70000 - 65536 = 4464; the quoted value is a string and is
  // ignored.
  struct Tol {
    const char* value;
    uint16_t want;
  } tolerances[] = {{"70000", 4464}, {"'150'", 0}, {"150", 150}};
  int i = 0;
  for (const auto& c : tolerances) {
    // The counter gives each group a new name, since a repeated one would fail as a duplicate
    // provider.
    auto u = t.Add("{name: u" + std::to_string(i++) +
                   ", type: url-test, proxies: [a], tolerance: " + c.value + "}");
    EXPECT_EQ(std::dynamic_pointer_cast<URLTestGroup>(u)->Tolerance(), c.want) << c.value;
  }
  auto lb = t.Add("{name: l, type: load-balance, proxies: [a, b]}");
  EXPECT_EQ(lb->Type(), AdapterType::LoadBalance);
  // A load-balance group has no member to set by name, so it must not offer that interface, while
  // a selector must.
  EXPECT_EQ(std::dynamic_pointer_cast<SelectAble>(lb), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SelectAble>(sel), nullptr);

  // Nested: a group lists another group, which is a member like any proxy.
  auto outer = t.Add("{name: o, type: select, proxies: [s, DIRECT], hidden: true, icon: x.svg}");
  EXPECT_EQ(Names(outer->GetProxies(false)), (std::vector<std::string>{"s", "DIRECT"}));
  EXPECT_TRUE(outer->Hidden());
  EXPECT_EQ(outer->Icon(), "x.svg");
  // With nothing chosen the selector gives its first member, and Unwrap goes one level only: the
  // result is the group s, not its member a.
  EXPECT_EQ(outer->Unwrap(constant::Metadata{}, false)->Name(), "s");
}

TEST(ParseProxyGroup, UseProvidersAndTheirUrls) {
  Tables t;
  // Kept from before the parsing, because the group changes the health check of this same provider
  // object.
  auto p2 = std::dynamic_pointer_cast<ListProvider>(t.providers.at("p2"));
  // Without "url" the group takes the first provider's health-check URL, or the default.
  auto g = t.Add("{name: g, type: url-test, use: [p1, p2]}");
  EXPECT_EQ(g->MarshalJSON()["testUrl"], kDefaultTestURL);
  EXPECT_EQ(Names(g->GetProxies(false)), (std::vector<std::string>{"x1", "x2", "y1"}));

  // With "url" the providers test it too, for the names of the filter.
  auto h = t.Add(
      "{name: h, type: url-test, use: [p2], proxies: [a], url: 'http://h.example/', filter: 'y', "
      "interval: 60}");
  // The filter 'y' does not match a, yet a stays: listed proxies are exempt, and they come before
  // the provider's members.
  EXPECT_EQ(Names(h->GetProxies(false)), (std::vector<std::string>{"a", "y1"}));
  EXPECT_EQ(p2->GetHealthCheck()->ExtraFilters()["http://h.example/"], std::set<std::string>{"y"});
  // The interval of the group is handed to the provider along with the URL.
  EXPECT_EQ(p2->GetHealthCheck()->Interval(), seconds(60));
}

TEST(ParseProxyGroup, IncludeAll) {
  Tables t;
  auto all = t.Add("{name: all, type: select, include-all: true}");
  // Proxies come first in name order, then the members of p1 and p2; no built-in appears.
  EXPECT_EQ(Names(all->GetProxies(false)),
            (std::vector<std::string>{"HK 1", "HK 2", "a", "b", "vm", "x1", "x2", "y1"}));

  // include-all-providers replaces "use" by every provider in name order.
  auto prov = t.Add("{name: prov, type: select, use: [p2, p1], include-all-providers: true}");
  EXPECT_EQ(Names(prov->GetProxies(false)), (std::vector<std::string>{"x1", "x2", "y1"}));

  // Two patterns matching one name add it once; a listed proxy added again is listed twice.
  auto hk = t.Add(
      "{name: hk, type: select, proxies: ['HK 1'], include-all-proxies: true, filter: 'HK`1'}");
  // The listed 'HK 1' is already there when the patterns HK and 1 select 'HK 1' and 'HK 2' from
  // the configured names, which makes three entries.
  EXPECT_EQ(Names(hk->GetProxies(false)), (std::vector<std::string>{"HK 1", "HK 1", "HK 2"}));

  // Nothing to include: the empty-fallback proxy is the only member.
  Tables bare;
  // With both name lists empty, include-all finds neither a proxy nor a provider.
  bare.proxy_names.clear();
  bare.provider_names.clear();
  auto lone = bare.Add("{name: lone, type: select, include-all: true}");
  EXPECT_EQ(Names(lone->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
}

TEST(ParseProxyGroup, FiltersOfTheGroup) {
  Tables t;
  // Of p1 only x1 passes the filter. 'HK 2' and vm go by their types, which are written in
  // different letter cases here and must both match.
  auto g = t.Add(
      "{name: g, type: select, proxies: [a, 'HK 2', vm], use: [p1], filter: 'x1', exclude-type: "
      "'shadowsocks|VMESS'}");
  // "filter" leaves the listed proxies alone; "exclude-type" removes them too.
  EXPECT_EQ(Names(g->GetProxies(false)), (std::vector<std::string>{"a", "x1"}));
  auto e = t.Add(
      "{name: e, type: select, proxies: [a, b], exclude-filter: '^a$', empty-fallback: DIRECT}");
  // The member b is left, so the configured fallback DIRECT must not appear.
  EXPECT_EQ(Names(e->GetProxies(false)), std::vector<std::string>{"b"});
  // The only member is excluded, so the fallback takes its place in the list.
  auto none =
      t.Add("{name: n, type: select, proxies: [a], exclude-filter: 'a', empty-fallback: DIRECT}");
  EXPECT_EQ(Names(none->GetProxies(false)), std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(none->MarshalJSON()["emptyFallback"], "DIRECT");
}

TEST(ParseProxyGroup, RemovedKeysLogAndGoOn) {
  // Subscribed before parsing so that none of the messages can be missed.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.ok());
  Tables t;
  EXPECT_TRUE(t.Parse("{name: g, type: select, proxies: [a], routing-mark: 1, interface-name: "
                      "eth0, dialer-proxy: b}")
                  .ok());
  // Logged after the parse as an end mark, so the loop below knows when the group's messages have
  // all been read.
  log::Infoln("[test] group marker");
  std::vector<std::string> lines;
  // The time limit ends the loop if the marker does not arrive, instead of blocking the test.
  while (auto ev = (*sub)->RecvUntil(After(seconds(10)))) {
    if (ev->Payload == "[test] group marker") break;
    // Keeps only this group's messages, as the subscription may also deliver other log lines.
    if (ev->Payload.starts_with("The group [g]")) lines.push_back(ev->Payload);
  }
  log::UnSubscribe(*sub);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"The group [g] with routing-mark configuration was removed, "
                                      "please set it directly on the proxy instead",
                                      "The group [g] with interface-name configuration was "
                                      "removed, please set it directly on the proxy instead",
                                      "The group [g] with dialer-proxy configuration is not "
                                      "allowed, please set it directly on the proxy instead"}));
}

TEST(ParseProxyGroup, DefaultProviderAndGlobal) {
  Tables t;
  auto pd = NewDefaultProvider({t.proxies.at("DIRECT"), t.proxies.at("a")});
  ASSERT_TRUE(pd.ok());
  EXPECT_EQ((*pd)->Name(), "default");
  EXPECT_EQ((*pd)->HealthCheckURL(), "");
  auto global =
      std::dynamic_pointer_cast<Selector>(NewGlobalSelector(t.proxies.at("COMPATIBLE"), *pd));
  EXPECT_EQ(global->Name(), "GLOBAL");
  // The first member is current until one is set.
  EXPECT_EQ(global->Now(), "DIRECT");
  // Set returns an error, so false means that the choice was accepted; "now" below then shows it.
  EXPECT_FALSE(global->Set("a"));
  Json j = NewProxy(global)->MarshalJSON();
  EXPECT_EQ(j["now"], "a");
  EXPECT_EQ(j["all"], Json::array({"DIRECT", "a"}));
  EXPECT_EQ(j["emptyFallback"], "COMPATIBLE");
  EXPECT_FALSE(NewDefaultProvider({}).ok());
}

}  // namespace
}  // namespace torvane::adapter::outboundgroup::parser_test
