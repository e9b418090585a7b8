#include "core/hub/executor/dns_step.h"

#include <gtest/gtest.h>

#include <string>

#include "core/constant/path.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/geodata/geodata.h"
#include "testing/temp_dir.h"

namespace torvane::hub::executor::dns_step_test {
namespace {

// Protobuf length-delimited and varint fields, enough for a geo-site list.
std::string Field(int number, const std::string& bytes) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  out.push_back(static_cast<char>(bytes.size()));  // every piece here is shorter than 128 bytes
  return out + bytes;
}
std::string FullDomain(const std::string& name) {
  return std::string{static_cast<char>(1 << 3), 2} + Field(2, name);  // type 2: a full name
}
std::string Site(const std::string& code, const std::string& name) {
  return Field(1, Field(1, code) + Field(2, FullDomain(name)));
}

config::RawDNS WithPolicies(std::initializer_list<std::pair<std::string, std::string>> entries) {
  config::RawDNS raw;
  raw.NameServer = {"udp://127.0.0.1:53"};
  for (const auto& [key, server] : entries)
    raw.NameServerPolicy.Set(key, yaml::Node::String(server));
  return raw;
}

TEST(ResolverConfig, PolicyKeysGeoSitesRuleSetsAndTheFallbackFilter) {
  testing::TempDir home("dns-step");
  const std::string saved = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.Path());
  home.Write("GeoSite.dat", Site("cn", "a.cn") + Site("other", "o.test"));
  geodata::ClearGeoSiteCache();

  // Plain names with a comma are one policy each; "geosite:" keys with a comma list codes.
  auto c = ResolverConfig(
      WithPolicies({{"a.test,b.test", "1.1.1.1"}, {"geosite:cn,other", "8.8.8.8"}}), {});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_EQ(c->NameServerPolicy.size(), 4u);
  EXPECT_EQ(c->NameServerPolicy[0].Domain, "a.test");
  EXPECT_EQ(c->NameServerPolicy[1].Domain, "b.test");
  ASSERT_TRUE(c->NameServerPolicy[2].Matcher && c->NameServerPolicy[3].Matcher);
  EXPECT_TRUE(c->NameServerPolicy[2].Matcher->MatchDomain("a.cn"));
  EXPECT_FALSE(c->NameServerPolicy[2].Matcher->MatchDomain("o.test"));
  EXPECT_TRUE(c->NameServerPolicy[3].Matcher->MatchDomain("o.test"));
  EXPECT_EQ(c->NameServerPolicy[3].NameServers.size(), 1u);

  // A rule set that is not configured fails the section.
  auto missing = ResolverConfig(WithPolicies({{"rule-set:nope", "1.1.1.1"}}), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "not found rule-set: nope");

  // The fallback filter's geo-site entries; with no fallback servers it is not read at all.
  config::RawDNS raw = WithPolicies({});
  raw.FallbackFilter.GeoIP = false;
  raw.FallbackFilter.GeoSite = {"cn", "missing-code"};
  auto unread = ResolverConfig(raw, {});
  ASSERT_TRUE(unread.ok()) << unread.error().Text();
  EXPECT_TRUE(unread->FallbackDomainFilter.empty());
  raw.Fallback = {"udp://127.0.0.2:53"};
  auto bad = ResolverConfig(raw, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("DNS FallbackGeosite[1] format error: "))
      << bad.error().Text();
  raw.FallbackFilter.GeoSite = {"cn"};
  auto good = ResolverConfig(raw, {});
  ASSERT_TRUE(good.ok()) << good.error().Text();
  ASSERT_EQ(good->FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(good->FallbackDomainFilter[0]->MatchDomain("a.cn"));

  geodata::ClearGeoSiteCache();
  constant::Path().SetHomeDir(saved);
}

}  // namespace
}  // namespace torvane::hub::executor::dns_step_test
