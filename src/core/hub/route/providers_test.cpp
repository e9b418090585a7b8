/*
 * Sends HTTP requests to the provider and rule routes and checks the status codes and JSON they
 * answer, with fakes standing behind the default tunnel. One fixture fills the proxy and provider
 * tables, the other the rule table, each after the base fixture's own setup. The handlers read
 * that same tunnel on every request, so a test may replace a table midway and the next request
 * sees it. The fixtures keep pointers to the objects they install, which lets a test compare the
 * API's answer with an object's counters and flags, or change its state between requests.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/constant/metadata.h"
#include "core/hub/route/proxies_fixture_test.h"
#include "core/parse/config.h"
#include "core/rules/parser.h"
#include "core/rules/wrapper/wrapper.h"

namespace torvane::hub::route::providers_test {
namespace {

using constant::AdapterType;
using testing::FakeProvider;
using testing::FakeRuleProvider;
using testing::Plain;

// The names are picked for their edge cases: "sub/one" has a slash and "hk 1" a space, both of
// which need escaping in a path; "healthcheck" is also a fixed route; "same" exists under both
// providers with different types.
class ProviderRoutes : public testing::RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    // A real direct outbound, so that a delay test through it can reach a local server. It is
    // listed both on its own and inside "sub/one".
    direct_ = adapter::NewProxy(adapter::outbound::NewDirect());
    first_ = std::make_shared<FakeProvider>(
        "sub/one",
        std::vector<constant::ProxyPtr>{Plain("hk 1", AdapterType::Trojan), Plain("healthcheck"),
                                        Plain("same", AdapterType::Vless), direct_});
    second_ = std::make_shared<FakeProvider>(
        "two", std::vector<constant::ProxyPtr>{Plain("same", AdapterType::Ssh)});
    tunnel::Default()->UpdateProxies({{"DIRECT", direct_}},
                                     {{"sub/one", first_}, {"two", second_}});
  }

  constant::ProxyPtr direct_;
  // Shared with the tunnel, so counters read here show what the requests did.
  std::shared_ptr<FakeProvider> first_, second_;
};

TEST_F(ProviderRoutes, ListAndShow) {
  testing::Reply all = Curl("", "/providers/proxies");
  ASSERT_EQ(all.status, 200);
  Json j = all.json()["providers"];
  ASSERT_EQ(j.size(), 2u) << all.body;
  // The form a provider gives when it knows no more than its operations.
  Json two = j["two"];
  EXPECT_EQ(two["name"], "two");
  EXPECT_EQ(two["type"], "Proxy");
  EXPECT_EQ(two["vehicleType"], "HTTP");
  EXPECT_EQ(two["testUrl"], "https://check.example/generate_204");
  EXPECT_EQ(two["expectedStatus"], "*");
  ASSERT_EQ(two["proxies"].size(), 1u);
  EXPECT_EQ(two["proxies"][0]["type"], "Ssh");
  // Without subscription data the key is missing, not null.
  EXPECT_FALSE(two.contains("subscriptionInfo"));

  // The escaped slash keeps the name in one path segment. Written plainly, "sub/one" would ask for
  // proxy "one" of provider "sub".
  testing::Reply one = Curl("", "/providers/proxies/sub%2Fone");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["proxies"].size(), 4u);
}

TEST_F(ProviderRoutes, MissingProvidersAndProxiesAreNotFound) {
  // Installs one rule provider, so the 404 for "nope" comes from a lookup in a filled table and
  // not from an empty one.
  tunnel::Default()->UpdateRules({}, {}, nullptr,
                                 {{"rs", std::make_shared<FakeRuleProvider>("rs")}});
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/providers/proxies/nope"},
      {"PUT", "/providers/proxies/nope"},
      {"GET", "/providers/proxies/nope/healthcheck"},
      {"GET", "/providers/proxies/two/nope"},
      {"GET", "/providers/proxies/two/nope/healthcheck?timeout=100"},
      // a proxy of another provider is not found under this one
      {"GET", "/providers/proxies/two/hk%201"},
      {"PUT", "/providers/rules/nope"},
  };
  for (const auto& c : cases) {
    testing::Reply r = Curl(std::string("-X ") + c.method, c.path);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    // The body is compared whole, including the line break after the JSON, so this also pins the
    // error format.
    EXPECT_EQ(r.body, "{\"message\":\"Resource not found\"}\n") << c.method << " " << c.path;
  }
}

TEST_F(ProviderRoutes, UpdateAndHealthCheck) {
  testing::Reply ok = Curl("-X PUT", "/providers/proxies/two");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(second_->updates.load(), 1);
  // From here on the fake's Update fails, and the 503 has to carry exactly this text.
  second_->SetUpdateError(Error::New("fetch failed: 502 Bad Gateway"));
  testing::Reply failed = Curl("-X PUT", "/providers/proxies/two");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "{\"message\":\"fetch failed: 502 Bad Gateway\"}\n");

  // "healthcheck" names the provider's check, also when a proxy has that name.
  testing::Reply check = Curl("", "/providers/proxies/sub%2Fone/healthcheck");
  EXPECT_EQ(check.status, 204);
  EXPECT_TRUE(check.body.empty());
  EXPECT_EQ(first_->health_checks.load(), 1);
  // The other provider's counter shows that the check went to the named provider alone.
  EXPECT_EQ(second_->health_checks.load(), 0);
}

TEST_F(ProviderRoutes, ProxiesInsideAProvider) {
  // The same name under each provider is that provider's own proxy.
  EXPECT_EQ(Curl("", "/providers/proxies/sub%2Fone/same").json()["type"], "Vless");
  // A lookup in the merged map behind /proxies would give one type for both requests, as "same"
  // has a single entry there.
  EXPECT_EQ(Curl("", "/providers/proxies/two/same").json()["type"], "Ssh");
  EXPECT_EQ(Curl("", "/providers/proxies/sub%2Fone/hk%201").json()["name"], "hk 1");

  // A proxy's health check is its delay test.
  adapter::testing::Server http(adapter::testing::ServeStatus("204 No Content"));
  testing::Reply ok =
      Curl("", "/providers/proxies/sub%2Fone/DIRECT/healthcheck?timeout=5000&url=http://" +
                   http.Address() + "/");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // At least 1, because GetProxyDelay treats a delay of 0 as a failed test.
  EXPECT_GE(ok.json()["delay"].get<int>(), 1);
  // The timeout is parsed as a signed 16-bit number, whose limit is 32767, so 40000 is refused
  // with 400 before a test starts.
  testing::Reply bad = Curl("", "/providers/proxies/sub%2Fone/DIRECT/healthcheck?timeout=40000");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
  testing::Reply failed =
      Curl("", "/providers/proxies/two/same/healthcheck?timeout=2000&url=http://127.0.0.1:9/");
  // 503 and not 504: the test has to fail by itself before the 2000 ms run out, since an expired
  // context is answered with 504.
  EXPECT_EQ(failed.status, 503);
}

TEST_F(ProviderRoutes, RuleProviders) {
  auto rs = std::make_shared<FakeRuleProvider>("ads list");
  tunnel::Default()->UpdateRules({}, {}, nullptr, {{"ads list", rs}});
  testing::Reply all = Curl("", "/providers/rules");
  ASSERT_EQ(all.status, 200);
  Json p = all.json()["providers"]["ads list"];
  EXPECT_EQ(p["name"], "ads list");
  EXPECT_EQ(p["behavior"], "Domain");
  EXPECT_EQ(p["ruleCount"], 3);
  EXPECT_EQ(p["type"], "Rule");
  EXPECT_EQ(p["vehicleType"], "File");
  EXPECT_FALSE(p.contains("payload"));

  // The space in the name is escaped in the path and decoded before the lookup, as for proxy
  // providers.
  EXPECT_EQ(Curl("-X PUT", "/providers/rules/ads%20list").status, 204);
  EXPECT_EQ(rs->updates.load(), 1);
  rs->SetUpdateError(Error::New("open rules/ads.yaml: no such file or directory"));
  testing::Reply failed = Curl("-X PUT", "/providers/rules/ads%20list");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "{\"message\":\"open rules/ads.yaml: no such file or directory\"}\n");
}

// An inline provider parsed from configuration, in its own JSON form.
TEST_F(ProviderRoutes, InlineProviderFromConfiguration) {
  auto cfg = config::Parse(
      "proxy-providers:\n"
      "  inline one:\n"
      "    type: inline\n"
      "    health-check: {enable: true, url: 'http://127.0.0.1:9/', interval: 0, expected-status: "
      "'204'}\n"
      "    payload:\n"
      "      - {name: s1, type: socks5, server: 127.0.0.1, port: 9}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // Copies the parsed providers into the map type that UpdateProxies takes.
  tunnel::ProxyProviderMap providers(cfg->Providers.begin(), cfg->Providers.end());
  ASSERT_TRUE(providers.count("inline one"));
  tunnel::Default()->UpdateProxies(cfg->Proxies, providers);

  Json p = Curl("", "/providers/proxies/inline%20one").json();
  EXPECT_EQ(p["name"], "inline one");
  EXPECT_EQ(p["vehicleType"], "Inline");
  // "204" comes from the health-check section above; the fake provider in ListAndShow gives "*"
  // here.
  EXPECT_EQ(p["expectedStatus"], "204");
  EXPECT_TRUE(p.contains("updatedAt"));
  ASSERT_EQ(p["proxies"].size(), 1u);
  EXPECT_EQ(p["proxies"][0]["type"], "Socks5");
  EXPECT_EQ(Curl("", "/providers/proxies/inline%20one/s1").json()["name"], "s1");
  // Proxies of a provider also appear under /proxies, through ProxiesWithProviders;
  // "provider-name" tells where this one came from.
  EXPECT_EQ(Curl("", "/proxies/s1").json()["provider-name"], "inline one");
  EXPECT_EQ(Curl("-X PUT", "/providers/proxies/inline%20one").status, 204);
  // The 204 does not depend on the outcome of the check, so nothing has to answer at the
  // configured address.
  EXPECT_EQ(Curl("", "/providers/proxies/inline%20one/healthcheck").status, 204);
}

// A GEOIP rule that needs no database.
class FakeGeoIP final : public constant::RuleGroup {
 public:
  std::string Adapter() const override { return "DIRECT"; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) override {
    return {};
  }
  std::string Payload() const override { return "cn"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  // RuleJson asks for a record count when the type is GEOIP or GEOSITE and the rule is a
  // RuleGroup; this class meets both conditions.
  constant::RuleType RuleType() const override { return constant::RuleType::GEOIP; }
  // An arbitrary count, distinct from the -1 that RuleJson writes when there is none.
  int64_t GetRecodeSize() const override { return 7; }
};

// The order of list_ fixes the indices the tests use: 0 is a wrapped DOMAIN rule, 1 a wrapped
// GEOIP rule, 2 a bare GEOIP rule and 3 the wrapped MATCH rule.
class RuleRoutes : public testing::RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    auto domain = rules::ParseRuleLine("DOMAIN,example.com,DIRECT");
    auto match = rules::ParseRuleLine("MATCH,GLOBAL");
    // A fatal failure here leaves SetUp before the results are dereferenced, and the test body
    // does not run.
    ASSERT_TRUE(domain.ok() && match.ok());
    domain_ = rules::wrapper::NewRuleWrapper(*domain);
    geo_ = rules::wrapper::NewRuleWrapper(std::make_shared<FakeGeoIP>());
    auto plain_geo = std::make_shared<FakeGeoIP>();
    list_ = {domain_, geo_, plain_geo, rules::wrapper::NewRuleWrapper(*match)};
    auto super = rules::ParseRuleLine("DOMAIN,super.example,REJECT");
    // The super rule goes in as a separate list, which lets a test show that /rules leaves it out.
    tunnel::Default()->UpdateRules({*super}, list_, nullptr, {});
  }

  // The same wrappers that list_ hands to the tunnel: a Match called on them directly moves the
  // counters that /rules reports, and IsDisabled shows what a PATCH did.
  std::shared_ptr<rules::wrapper::RuleWrapper> domain_, geo_;
  std::vector<constant::RulePtr> list_;
};

TEST_F(RuleRoutes, ListWithStatistics) {
  // One hit on the first rule.
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  // Taken before the match, as a lower bound for the reported "hitAt".
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(domain_->Match(*m, {}).matched);

  testing::Reply r = Curl("", "/rules");
  ASSERT_EQ(r.status, 200);
  Json rules = r.json()["rules"];
  ASSERT_EQ(rules.size(), 4u) << r.body;  // the super rule is not listed
  Json first = rules[0];
  EXPECT_EQ(first["index"], 0);
  EXPECT_EQ(first["type"], "Domain");
  EXPECT_EQ(first["payload"], "example.com");
  EXPECT_EQ(first["proxy"], "DIRECT");
  EXPECT_EQ(first["size"], -1);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Compares a list and not a set, so the order in which RuleJson adds its keys is part of what is
  // checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "type", "payload", "proxy", "size", "extra"}));
  Json extra = first["extra"];
  EXPECT_EQ(extra["disabled"], false);
  EXPECT_EQ(extra["hitCount"], 1);
  EXPECT_EQ(extra["missCount"], 0);
  auto hit = ParseRFC3339(extra["hitAt"].get<std::string>());
  ASSERT_TRUE(hit.ok()) << extra.dump();
  // The second of slack keeps the check from hanging on the precision of the formatted time.
  EXPECT_GE(*hit + std::chrono::seconds(1), before);
  // A rule that has not missed yet reports the clock's default time point, not an empty or missing
  // value.
  EXPECT_EQ(*ParseRFC3339(extra["missAt"].get<std::string>()),
            std::chrono::system_clock::time_point());

  EXPECT_EQ(rules[1]["type"], "GeoIP");
  EXPECT_EQ(rules[1]["size"], 7);  // read through the wrapper
  EXPECT_TRUE(rules[1].contains("extra"));
  EXPECT_EQ(rules[2]["size"], 7);
  EXPECT_FALSE(rules[2].contains("extra"));  // no statistics without a wrapper
  EXPECT_EQ(rules[3]["type"], "Match");
  EXPECT_EQ(rules[3]["proxy"], "GLOBAL");
}

TEST_F(RuleRoutes, DisableAndEnable) {
  testing::Reply r =
      Curl("-X PATCH --data-binary '{\"0\": true, \"2\": true, \"999\": true, \"-1\": false}'",
           "/rules/disable");
  // One valid change beside three that are skipped: rule 2 has no wrapper, and 999 and -1 lie
  // outside the table. None of them turns the answer into an error.
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(domain_->IsDisabled());
  // Index 1 was not in the body, so its rule keeps its state.
  EXPECT_FALSE(geo_->IsDisabled());
  Json rules = Curl("", "/rules").json()["rules"];
  EXPECT_EQ(rules[0]["extra"]["disabled"], true);
  // A disabled rule no longer matches.
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  EXPECT_FALSE(domain_->Match(*m, {}).matched);

  // A body with a bad entry changes nothing.
  for (const char* bad : {"{\"a\": true}", "{\"1\": true, \"x\": false}", "{\"1\": 1}", "[0]", "",
                          "{\"99999999999999999999\": true}"}) {
    // The second body is the telling one: its entry for rule 1 is valid and comes before the bad
    // key, so applying entries as they are read would leave geo_ disabled. The others fail on a
    // key that is no number, a flag that is no boolean, an array, an empty body, and a key of
    // twenty nines, which does not fit in 64 bits.
    testing::Reply b = Curl(std::string("-X PATCH --data-binary '") + bad + "'", "/rules/disable");
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.body, "{\"message\":\"Body invalid\"}\n") << bad;
  }
  EXPECT_FALSE(geo_->IsDisabled());
  // An explicit false is what switches a rule back on; leaving its index out would keep it
  // disabled.
  EXPECT_EQ(Curl("-X PATCH --data-binary '{\"0\": false}'", "/rules/disable").status, 204);
  EXPECT_FALSE(domain_->IsDisabled());
}

}  // namespace
}  // namespace torvane::hub::route::providers_test
