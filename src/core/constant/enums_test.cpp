/*
 * Pins down the text forms of the constant enumerations: what they print, what their parsers
 * accept, and what a miss does. The first tests go from value to text, including values outside
 * the tables. The later ones go from text to value and separate the parsers that ignore case from
 * those that need the exact spelling. These strings are matched literally, so changing a table
 * entry means changing the expectation here as well.
 */
#include <gtest/gtest.h>

#include "core/constant/adapter_type.h"
#include "core/constant/dns.h"
#include "core/constant/network.h"
#include "core/constant/provider/types.h"
#include "core/constant/rule_type.h"
#include "core/constant/sniffer/type.h"
#include "core/constant/tun.h"

namespace torvane::constant::enums_test {
namespace {

struct TextCase {
  std::string_view got;
  std::string_view want;
};

// Mixes named values with numbers outside the tables. Several of those sit just past the end, such
// as AdapterType(33), where GostRelay is 32, and FilterMode(3), where FilterRule is 2; they catch
// a bounds check that is off by one.
TEST(Enums, TextsAndFallbacks) {
  // The enum objects are temporaries that are gone before the loop runs, so the views kept here
  // are valid only because String() returns static text rather than text owned by the object.
  const TextCase cases[] = {
      {NetWork(NetWork::TCP).String(), "tcp"},
      {NetWork(NetWork::ALLNet).String(), "all"},
      {NetWork(3).String(), "invalid"},
      {NetWork(-1).String(), "invalid"},
      {Type(Type::SOCKS4).String(), "Socks4"},
      {Type(Type::SHADOWSOCKS).String(), "ShadowSocks"},
      {Type(Type::TPROXY).String(), "TProxy"},
      {Type(Type::TRUSTTUNNEL).String(), "TrustTunnel"},
      {Type(Type::INNER).String(), "Inner"},
      {Type(20).String(), "Unknown"},
      {AdapterType(AdapterType::Shadowsocks).String(), "Shadowsocks"},
      {AdapterType(AdapterType::RejectDrop).String(), "RejectDrop"},
      {AdapterType(AdapterType::URLTest).String(), "URLTest"},
      {AdapterType(AdapterType::GostRelay).String(), "GostRelay"},
      {AdapterType(33).String(), "Unknown"},
      {RuleType(RuleType::GEOSITE).String(), "GeoSite"},
      {RuleType(RuleType::SrcIPSuffix).String(), "SrcIPSuffix"},
      {RuleType(RuleType::ProcessPathWildcard).String(), "ProcessPathWildcard"},
      {RuleType(RuleType::MATCH).String(), "Match"},
      {RuleType(RuleType::NOT).String(), "NOT"},
      {RuleType(35).String(), "Unknown"},
      {DNSMode(DNSMode::DNSMapping).String(), "redir-host"},
      {DNSMode(DNSMode::DNSHosts).String(), "hosts"},
      {DNSMode(9).String(), "unknown"},
      {DNSPrefer(DNSPrefer::IPv6Prefer).String(), "ipv6-prefer"},
      {DNSPrefer(7).String(), "dual"},
      {FilterMode(FilterMode::FilterRule).String(), "rule"},
      {FilterMode(3).String(), "unknown"},
      {TUNStack(TUNStack::TunLwIP).String(), "LwIP"},
      {TUNStack(TUNStack::TunSystem).String(), "System"},
      {TUNStack(TUNStack::TunMixed).String(), "Mixed"},
      {TUNStack(3).String(), "unknown"},
      {AddrType(AddrType::IPv4).String(), "IPv4"},
      {AddrType(AddrType::DomainName).String(), "DomainName"},
      {AddrType(AddrType::IPv6).String(), "IPv6"},
      {AddrType(2).String(), "Unknown"},
      {provider::ProviderType(provider::ProviderType::Rule).String(), "Rule"},
      {provider::ProviderType(2).String(), "Unknown"},
      {provider::VehicleType(provider::VehicleType::Inline).String(), "Inline"},
      {provider::VehicleType(4).String(), "Unknown"},
      {provider::RuleBehavior(provider::RuleBehavior::Classical).String(), "Classical"},
      {provider::RuleFormat(provider::RuleFormat::JwnRule).String(), "JwnRule"},
      {provider::RuleFormat(3).String(), "Unknown"},
      {sniffer::Type(sniffer::Type::QUIC).String(), "QUIC"},
      {sniffer::Type(3).String(), "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Enums, JsonAndTextForms) {
  // The JSON form carries its own double quotes, while MarshalText below returns the bare text.
  EXPECT_EQ(Type(Type::INNER).MarshalJSON(), "\"Inner\"");
  EXPECT_EQ(NetWork(NetWork::UDP).MarshalJSON(), "\"udp\"");
  EXPECT_EQ(DNSMode(DNSMode::DNSFakeIP).MarshalText(), "fake-ip");
  EXPECT_EQ(TUNStack(TUNStack::TunMixed).MarshalText(), "Mixed");
}

TEST(Enums, ModeParsersFoldCaseAndKeepValueOnMiss) {
  // Starts from a value other than the expected one, so that a parser which reports success
  // without storing anything fails the test. The other objects in this test start the same way.
  DNSMode mode(DNSMode::DNSMapping);
  EXPECT_TRUE(mode.UnmarshalText("FAKE-IP").ok());
  EXPECT_EQ(mode, DNSMode::DNSFakeIP);
  // "hosts" prints but is not accepted from configuration.
  Error err = mode.UnmarshalText("hosts");
  EXPECT_TRUE(Is(err, ErrInvalidMode));
  EXPECT_EQ(err.Text(), "invalid mode");
  // The value kept is the one from the last successful parse, not the one the object was built
  // with.
  EXPECT_EQ(mode, DNSMode::DNSFakeIP);

  FilterMode filter(FilterMode::FilterRule);
  EXPECT_TRUE(filter.UnmarshalText("WhiteList").ok());
  EXPECT_EQ(filter, FilterMode::FilterWhiteList);
  EXPECT_EQ(filter.UnmarshalText("grey").Text(), "invalid mode");
  EXPECT_EQ(filter, FilterMode::FilterWhiteList);

  TUNStack stack(TUNStack::TunMixed);
  EXPECT_TRUE(stack.UnmarshalText("SYSTEM").ok());
  EXPECT_EQ(stack.String(), "System");
  EXPECT_TRUE(stack.UnmarshalText("lwip").ok());
  EXPECT_EQ(stack, TUNStack::TunLwIP);
  EXPECT_EQ(stack.UnmarshalText("kernel").Text(), "invalid tun stack");
  EXPECT_EQ(stack, TUNStack::TunLwIP);

  DNSPrefer prefer(DNSPrefer::IPv6Only);
  EXPECT_TRUE(prefer.UnmarshalText("IPv4-Prefer").ok());
  EXPECT_EQ(prefer, DNSPrefer::IPv4Prefer);
  // DNSPrefer differs from the three types above: an unknown text is no error, and it replaces
  // IPv4Prefer with DualStack instead of keeping it.
  EXPECT_TRUE(prefer.UnmarshalText("anything").ok());
  EXPECT_EQ(prefer, DNSPrefer::DualStack);
}

TEST(Enums, ExactParsers) {
  auto t = ParseType("SOCKS5");
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
  // an error.
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, Type::SOCKS5);
  // The accepted spelling is upper case, while String() prints the same value as "Inner"; the
  // printed form is therefore not the one tested as input.
  EXPECT_EQ(ParseType("INNER").value(), Type::INNER);
  EXPECT_EQ(ParseType("socks5").error().Text(), "unknown type: socks5");
  EXPECT_EQ(ParseType("").error().Text(), "unknown type: ");

  EXPECT_EQ(provider::ParseBehavior("ipcidr").value(), provider::RuleBehavior::IPCIDR);
  EXPECT_EQ(provider::ParseBehavior("Domain").error().Text(), "unsupported behavior type: Domain");
  // An empty format selects YAML, yet the upper-case "YAML" below is an error: the default covers
  // a missing text, not an unknown one.
  EXPECT_EQ(provider::ParseRuleFormat("").value(), provider::RuleFormat::YamlRule);
  EXPECT_EQ(provider::ParseRuleFormat("jwn").value(), provider::RuleFormat::JwnRule);
  EXPECT_EQ(provider::ParseRuleFormat("YAML").error().Text(), "unsupported format type: YAML");
}

TEST(Enums, RuleBehaviorByte) {
  EXPECT_EQ(provider::RuleBehavior(provider::RuleBehavior::Domain).Byte(), 0);
  EXPECT_EQ(provider::RuleBehavior(provider::RuleBehavior::Classical).Byte(), 2);
  // A plain narrowing cast would turn 5 into 5, so this case shows that values outside the range
  // are mapped to 255 on purpose. The -1 case alone would not, since -1 cast to an unsigned byte
  // is 255 anyway.
  EXPECT_EQ(provider::RuleBehavior(5).Byte(), 255);
  EXPECT_EQ(provider::RuleBehavior(-1).Byte(), 255);
}

}  // namespace
}  // namespace torvane::constant::enums_test
