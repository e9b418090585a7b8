/*
 * Checks rule lines from text to match result: how a line is split, which error a bad one gives,
 * what kind and payload a good one has, and how it judges a hand-filled Metadata. Most tests are
 * tables of lines run through MustParse or ParseError. The provider and geo tests install fakes in
 * process-wide slots through SetTunnel and SetBackend and clear them at their end. ErrorTexts
 * relies on that, since it expects no geo backend.
 */
#include "core/rules/parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/constant/metadata.h"
#include "core/rules/common/geo.h"
#include "core/rules/common/payload.h"
#include "core/rules/geodata/geodata.h"
#include "core/rules/kinds.h"
#include "core/rules/logic/logic.h"
#include "core/rules/provider/rule_set.h"
#include "core/rules/wrapper/wrapper.h"

namespace torvane::rules::parser_test {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;

// Dereferences the parse result unchecked, so it takes only valid address literals.
net::IP Ip(std::string_view s) { return *net::IP::Parse(s); }

// Records a failure without stopping the test and returns null for a line that does not parse.
// Table loops skip the null; tests that dereference the result at once depend on the line being
// good.
RulePtr MustParse(std::string_view line, const common::SubRulesPtr& subs = nullptr) {
  auto r = ParseRuleLine(line, subs);
  EXPECT_TRUE(r.ok()) << line << ": " << r.error().Text();
  return r.ok() ? *r : nullptr;
}

// The "<ok>" marker makes a line that parses by mistake show up as a plain text mismatch.
std::string ParseError(std::string_view line) {
  auto r = ParseRuleLine(line);
  return r.ok() ? "<ok>" : r.error().Text();
}

// ---- the split of a line ----

TEST(RulePayload, SplitsFields) {
  // target is the flag passed to ParseRulePayload, saying whether the line carries a target field;
  // want_target is the text expected in that field.
  struct Case {
    std::string line;
    bool target;
    std::string keyword, payload, want_target;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"MATCH,DIRECT,extra", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT", false, "MATCH", "", "DIRECT", {}},
      {"domain-suffix ,  Example.COM , Proxy ", true, "DOMAIN-SUFFIX", "Example.COM", "Proxy", {}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
       true,
       "IP-CIDR",
       "10.0.0.0/8",
       "DIRECT",
       {"no-resolve"}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"DOMAIN-REGEX,^(a|b) , c$,DIRECT", true, "DOMAIN-REGEX", "^(a|b),c$", "DIRECT", {}},
      {"AND,((NETWORK,tcp),(DST-PORT,443)),Proxy",
       true,
       "AND",
       "((NETWORK,tcp),(DST-PORT,443))",
       "Proxy",
       {}},
      {"AND,(NETWORK,tcp),(DST-PORT,443)", false, "AND", "(NETWORK,tcp),(DST-PORT,443)", "", {}},
      {"GEOIP,CN,Proxy,src,no-resolve", true, "GEOIP", "CN", "Proxy", {"src", "no-resolve"}},
      {"DOMAIN,\ta.com\t,X", true, "DOMAIN", "\ta.com\t", "X", {}},  // only spaces are trimmed
      {"DOMAIN,a.com", true, "DOMAIN", "a.com", "", {}},
  };
  for (const auto& c : cases) {
    auto p = common::ParseRulePayload(c.line, c.target);
    EXPECT_EQ(p.keyword, c.keyword) << c.line;
    EXPECT_EQ(p.payload, c.payload) << c.line;
    EXPECT_EQ(p.target, c.want_target) << c.line;
    EXPECT_EQ(p.params, c.params) << c.line;
  }
}

// A param in other letter case is ignored and is not an error. "src" alone also sets noResolve.
TEST(RulePayload, ParamsAreExactAndSrcImpliesNoResolve) {
  auto p = common::ParseParams({"src"});
  EXPECT_TRUE(p.isSrc);
  EXPECT_TRUE(p.noResolve);
  p = common::ParseParams({"SRC", "No-Resolve"});
  EXPECT_FALSE(p.isSrc);
  EXPECT_FALSE(p.noResolve);
  p = common::ParseParams({"no-resolve"});
  EXPECT_FALSE(p.isSrc);
  EXPECT_TRUE(p.noResolve);
}

// ---- errors of the rule table ----

TEST(ParseRule, ErrorTexts) {
  // The logic rows follow ParsePayload. "((DOMAIN,x)" leaves a "(" open and "((DOMAIN,x)))" has a
  // ")" too many. "((),(DOMAIN,x))" has a member without a keyword. In "((NETWORK,udp)) x
  // ((DST-PORT,53))" no group spans the payload, so the first member still has its inner
  // parenthesis and its keyword reads "(NETWORK". Errors from a member's own kind come through
  // unchanged, as the DST-PORT row inside AND shows.
  const std::pair<std::string, std::string> cases[] = {
      {"DOMAIN,,DIRECT", "missing subsequent parameters: DOMAIN"},
      {"FOO,x,DIRECT", "unsupported rule type: FOO"},
      {"IP-CIDR,10.0.0.0,DIRECT", "payloadRule error"},
      {"IP-SUFFIX,nonsense,DIRECT", "payloadRule error"},
      {"DST-PORT,*,DIRECT", "payloadRule error"},
      {"DST-PORT,8o,DIRECT", "payloadRule error, invalid range: 8o"},
      {"DST-PORT,70000,DIRECT", "payloadRule error, invalid range: 70000"},
      {"DSCP,10-70,DIRECT", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,x,DIRECT", "parse DSCP rule fail: invalid range: x"},
      {"IN-TYPE,socks4//http,DIRECT", "in type couldn't be empty"},
      {"IN-TYPE,socks9,DIRECT", "unknown type: SOCKS9"},
      {"IN-NAME,a/ /b,DIRECT", "in name couldn't be empty"},
      {"IN-USER,/a,DIRECT", "in user couldn't be empty"},
      {"NETWORK,all,DIRECT", "unsupported network type, only TCP/UDP"},
      {"UID,*,DIRECT", "payloadRule error"},
      {"UID,1000-x,DIRECT", "payloadRule error, invalid range: 1000-x"},
      {"AND,DOMAIN,x,Proxy", "payload format error"},
      {"AND,((DOMAIN,x),Proxy", "format error is missing )"},
      {"AND,((DOMAIN,x))),Proxy", "missing '('"},
      {"AND,((),(DOMAIN,x)),Proxy", "[] format is error"},
      {"AND,((MATCH)),DIRECT", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(DOMAIN,x))),DIRECT", "unsupported rule type [SUB-RULE] on logic rule"},
      {"NOT,(DOMAIN,x),Proxy", "not rule must contain one rule"},
      {"NOT,((DOMAIN,x),(DOMAIN,y)),Proxy", "not rule must contain one rule"},
      {"SUB-RULE,(DOMAIN,x) (DOMAIN,y),list", "Sub-Rule rule must contain one rule"},
      {"OR,((NETWORK,udp)) x ((DST-PORT,53)),DNS", "unsupported rule type: (NETWORK"},
      {"AND,((DST-PORT,x)),DIRECT", "payloadRule error, invalid range: x"},
      {"GEOIP,CN,Proxy", "geo data is not loaded"},  // no geo backend installed in this test
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ParseError(line), want) << line;
  // Only the failure is checked for bad patterns, not its text: here a group is left open, and in
  // the next line a character range runs backwards.
  EXPECT_NE(ParseError("DOMAIN-REGEX,(unclosed,DIRECT"), "<ok>");
  EXPECT_NE(ParseError("PROCESS-NAME-REGEX,[z-a],DIRECT"), "<ok>");
}

// Each family lists its kinds in its own folder: a keyword listed twice would shadow the other
// family's rule without a word.
TEST(ParseRule, EveryKeywordHasOneKind) {
  // insert reports false in second when the keyword is already in the set, and the failure then
  // names that keyword.
  std::set<std::string_view> seen;
  for (const auto& kind : RuleKinds())
    EXPECT_TRUE(seen.insert(kind.keyword).second) << kind.keyword;
  // Adding or removing a kind means changing this count.
  EXPECT_EQ(seen.size(), 36u);
}

TEST(ParseRule, KindsAndPayloads) {
  // Payload() gives the rule's own form of the text, which differs by kind. Domain names, networks
  // and geo codes come back in lower case and inbound types in upper case, while regexes and
  // process names stay as written. "src" turns IP-CIDR into the same type as SRC-IP-CIDR, and
  // IP-CIDR6 shares the type of IP-CIDR. AND gives the same result with and without the wrapping
  // pair. "GEOIP,lan" parses with no backend installed, unlike "GEOIP,CN" in ErrorTexts, and
  // RULE-SET parses without a provider of that name.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"DOMAIN,Example.COM,DIRECT", "Domain", "example.com"},
      {"DOMAIN-SUFFIX,B.c,DIRECT", "DomainSuffix", "b.c"},
      {"DOMAIN-KEYWORD,GooG,DIRECT", "DomainKeyword", "goog"},
      {"DOMAIN-WILDCARD,*.A.b,DIRECT", "DomainWildcard", "*.a.b"},
      {"DOMAIN-REGEX,^A\\.b$,DIRECT", "DomainRegex", "^A\\.b$"},
      {"IP-CIDR,10.1.2.3/8,DIRECT", "IPCIDR", "10.1.2.3/8"},
      {"IP-CIDR6,2001:db8::/32,DIRECT", "IPCIDR", "2001:db8::/32"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src", "SrcIPCIDR", "10.0.0.0/8"},
      {"SRC-IP-CIDR,10.0.0.0/8,DIRECT", "SrcIPCIDR", "10.0.0.0/8"},
      {"IP-SUFFIX,0.0.0.1/8,DIRECT", "IPSuffix", "0.0.0.1/8"},
      {"SRC-IP-SUFFIX,0.0.0.1/8,DIRECT", "SrcIPSuffix", "0.0.0.1/8"},
      {"SRC-PORT,1000-2000,DIRECT", "SrcPort", "1000-2000"},
      {"DST-PORT,80/443,DIRECT,no-resolve", "DstPort", "80/443"},
      {"IN-PORT,7890,DIRECT", "InPort", "7890"},
      {"DSCP,*,DIRECT", "DSCP", "*"},
      {"IN-USER,alice/bob,DIRECT", "InUser", "alice/bob"},
      {"IN-NAME, mixed-in / api ,DIRECT", "InName", "mixed-in / api"},
      {"IN-TYPE,socks/http,DIRECT", "InType", "SOCKS/HTTP"},
      {"PROCESS-NAME,Chrome.EXE,Proxy", "ProcessName", "Chrome.EXE"},
      {"PROCESS-PATH,/usr/bin/curl,Proxy", "ProcessPath", "/usr/bin/curl"},
      {"PROCESS-NAME-REGEX,^cu(rl|t)$,Proxy", "ProcessNameRegex", "^cu(rl|t)$"},
      {"PROCESS-PATH-WILDCARD,/usr/*,Proxy", "ProcessPathWildcard", "/usr/*"},
      {"PROCESS-NAME-WILDCARD,c?rl,Proxy", "ProcessNameWildcard", "c?rl"},
      {"NETWORK,UDP,DIRECT", "Network", "udp"},
      {"UID,1000/2000-2999,DIRECT", "Uid", "1000/2000-2999"},
      {"RULE-SET,ads,REJECT", "RuleSet", "ads"},
      {"GEOIP,LAN,DIRECT", "GeoIP", "lan"},
      {"GEOIP,lan,DIRECT,src", "SrcGeoIP", "lan"},
      {"SRC-GEOIP,lan,DIRECT", "SrcGeoIP", "lan"},
      {"MATCH,DIRECT", "Match", ""},
      {"AND,((NETWORK,tcp),(DST-PORT,443)),Proxy", "AND", "((Network,tcp) && (DstPort,443))"},
      {"AND,(NETWORK,tcp),(DST-PORT,443),Proxy", "AND", "((Network,tcp) && (DstPort,443))"},
      {"OR,((NETWORK,udp)),DNS", "OR", "((Network,udp))"},
      {"NOT,((DOMAIN-SUFFIX,ads.x)),REJECT", "NOT", "(!(DomainSuffix,ads.x))"},
      {"AND,((NOT,((DOMAIN,a))),(OR,((DST-PORT,1),(DST-PORT,2)))),X", "AND",
       "((NOT,(!(Domain,a))) && (OR,((DstPort,1) || (DstPort,2))))"},
      {"SUB-RULE,(NETWORK,udp),udp-rules", "SubRules", "(NETWORK,udp)"},
  };
  for (const auto& [line, kind, payload] : cases) {
    RulePtr r = MustParse(line);
    // MustParse has already recorded the failure, so the remaining rows still run.
    if (!r) continue;
    EXPECT_EQ(r->RuleType().String(), kind) << line;
    EXPECT_EQ(r->Payload(), payload) << line;
  }
  // Names come from RULE-SET alone or through the members of a logic rule, in written order; a
  // param such as "src" does not change the name.
  EXPECT_EQ(MustParse("RULE-SET,ads,REJECT")->ProviderNames(), std::vector<std::string>{"ads"});
  EXPECT_EQ(MustParse("AND,((RULE-SET,a),(RULE-SET,b,src)),X")->ProviderNames(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(MustParse("DOMAIN,a,X")->ProviderNames().empty());
  EXPECT_EQ(MustParse("MATCH,DIRECT")->Adapter(), "DIRECT");
}

// ---- matching ----

struct MatchCase {
  // A null setup leaves the Metadata at its defaults, which count as TCP in the NETWORK rows.
  std::string line;
  std::function<void(Metadata&)> setup;
  bool want;
};

// Matches each line against a fresh Metadata with an empty helper, so nothing can be resolved or
// looked up. The adapter check fits rules that answer with their own target; SUB-RULE does not,
// since its Adapter() is a list name.
void RunMatches(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    RulePtr r = MustParse(c.line);
    if (!r) continue;
    Metadata m;
    if (c.setup) {
      c.setup(m);
    }
    auto got = r->Match(m, {});
    EXPECT_EQ(got.matched, c.want) << c.line;
    if (got.matched) {
      EXPECT_EQ(got.adapter, r->Adapter()) << c.line;
    }
  }
}

TEST(RuleMatch, NameRules) {
  // The returned function captures its strings by value because it runs later, inside RunMatches,
  // when the parameters are gone.
  auto host = [](std::string h, std::string sniff = "") {
    return [h, sniff](Metadata& m) {
      m.Host = h;
      m.SniffHost = sniff;
    };
  };
  // Rule text is folded to lower case but the host is not, so "Example.com" as a host fails a
  // DOMAIN rule. A suffix matches only at a label boundary: "b.c" takes "a.b.c" but not "ab.c". In
  // "*.a.b" the dot is literal, so "a.b" itself fails. In "a*b*c" the second star can stretch over
  // "YbZ" to reach the final c.
  RunMatches({
      {"DOMAIN,Example.COM,X", host("example.com"), true},
      {"DOMAIN,example.com,X", host("Example.com"), false},
      {"DOMAIN,example.com,X", host("a.example.com"), false},
      {"DOMAIN-SUFFIX,b.c,X", host("b.c"), true},
      {"DOMAIN-SUFFIX,b.c,X", host("a.b.c"), true},
      {"DOMAIN-SUFFIX,b.c,X", host("ab.c"), false},
      {"DOMAIN-SUFFIX,b.c,X", host(""), false},
      {"DOMAIN-KEYWORD,oog,X", host("www.google.com"), true},
      {"DOMAIN-KEYWORD,oog,X", host("www.bing.com"), false},
      {"DOMAIN-REGEX,^(a|b),c$,X", host("a,c"), true},
      {"DOMAIN-REGEX,^WWW\\.,X", host("www.x.org"), true},
      {"DOMAIN-REGEX,x\\.org,X", host("www.x.org"), true},  // unanchored
      {"DOMAIN-REGEX,^x\\.org,X", host("www.x.org"), false},
      {"DOMAIN-WILDCARD,*.a.b,X", host("a.b"), false},
      {"DOMAIN-WILDCARD,*.a.b,X", host("x.y.a.b"), true},
      {"DOMAIN-WILDCARD,?,X", host("z"), true},
      {"DOMAIN-WILDCARD,?,X", host("zz"), false},
      {"DOMAIN-WILDCARD,*,X", host(""), true},
      {"DOMAIN-WILDCARD,a*b*c,X", host("aXbYbZc"), true},
      {"DOMAIN-WILDCARD,a*b*c,X", host("aXbYbZ"), false},
      // The sniffed host wins for every name rule but the wildcard.
      {"DOMAIN,sniffed.com,X", host("asked.com", "sniffed.com"), true},
      {"DOMAIN,asked.com,X", host("asked.com", "sniffed.com"), false},
      {"DOMAIN-SUFFIX,asked.com,X", host("asked.com", "sniffed.com"), false},
      {"DOMAIN-KEYWORD,asked,X", host("asked.com", "sniffed.com"), false},
      {"DOMAIN-REGEX,asked,X", host("asked.com", "sniffed.com"), false},
      {"DOMAIN-WILDCARD,asked.*,X", host("asked.com", "sniffed.com"), true},
      {"DOMAIN-WILDCARD,sniffed.*,X", host("asked.com", "sniffed.com"), false},
  });
}

TEST(RuleMatch, AddressRules) {
  auto dst = [](std::string ip) { return [ip](Metadata& m) { m.DstIP = Ip(ip); }; };
  auto src = [](std::string ip) { return [ip](Metadata& m) { m.SrcIP = Ip(ip); }; };
  RunMatches({
      {"IP-CIDR,10.0.0.0/8,X", dst("10.9.8.7"), true},
      {"IP-CIDR,10.0.0.0/8,X", dst("11.0.0.1"), false},
      {"IP-CIDR,10.0.0.0/8,X", nullptr, false},
      {"IP-CIDR,10.1.2.3/8,X", dst("10.200.0.1"), true},  // host bits beyond the length ignored
      {"IP-CIDR6,10.0.0.0/8,X", dst("10.0.0.1"), true},
      {"IP-CIDR,::/0,X", dst("10.0.0.1"), false},  // other family never matches
      {"IP-CIDR,fe80::/10,X", dst("fe80::1%eth0"), true},
      {"IP-CIDR,10.0.0.0/8,X,src", dst("10.0.0.1"), false},
      {"IP-CIDR,10.0.0.0/8,X,src", src("10.0.0.1"), true},
      {"SRC-IP-CIDR,192.168.0.0/16,X", src("192.168.1.1"), true},
      {"IP-SUFFIX,0.0.0.1/8,X", dst("9.8.7.1"), true},
      {"IP-SUFFIX,0.0.0.1/8,X", dst("9.8.7.2"), false},
      {"IP-SUFFIX,10.1.2.3/32,X", dst("10.1.2.3"), true},
      {"IP-SUFFIX,10.1.2.3/32,X", dst("11.1.2.3"), false},
      {"IP-SUFFIX,10.1.2.3/0,X", dst("1.1.1.1"), true},
      {"IP-SUFFIX,0.0.0.5/3,X", dst("1.1.1.13"), true},  // last 3 bits: 101
      {"IP-SUFFIX,0.0.0.5/3,X", dst("1.1.1.14"), false},
      {"IP-SUFFIX,0.0.1.0/12,X", dst("7.7.17.0"), true},  // 1.0 vs 17.0: low 4 bits of byte 2 equal
      {"IP-SUFFIX,0.0.1.0/12,X", dst("7.7.18.0"), false},
      {"IP-SUFFIX,::1/16,X", dst("0.0.0.1"), false},
      {"IP-SUFFIX,::1/16,X", dst("2001:db8::1"), true},
      {"SRC-IP-SUFFIX,0.0.0.1/8,X", src("10.0.0.1"), true},
      {"GEOIP,LAN,X", dst("192.168.1.1"), true},
      {"GEOIP,lan,X", dst("8.8.8.8"), false},
      {"GEOIP,lan,X", dst("::1"), true},
      {"GEOIP,lan,X", dst("fe80::1"), true},
      {"GEOIP,lan,X", dst("224.0.0.1"), true},
      {"GEOIP,lan,X", dst("0.0.0.0"), true},
      {"GEOIP,lan,X", nullptr, false},
      {"SRC-GEOIP,lan,X", src("10.0.0.1"), true},
  });
}

// Rules marked no-resolve and rules on the source side must leave the name unresolved.
TEST(RuleMatch, AddressRulesResolveOnlyWhenAllowed) {
  int calls = 0;
  RuleMatchHelper helper;
  Metadata m;
  m.Host = "example.com";
  // Like a real lookup, the resolver leaves its answer in the Metadata. The refusing rules
  // therefore run first: once DstIP is set, a rule could match without asking for a lookup.
  helper.ResolveIP = [&] {
    ++calls;
    m.DstIP = Ip("10.0.0.1");
  };
  EXPECT_FALSE(MustParse("IP-CIDR,10.0.0.0/8,X,no-resolve")->Match(m, helper).matched);
  EXPECT_FALSE(MustParse("GEOIP,lan,X,no-resolve")->Match(m, helper).matched);
  EXPECT_FALSE(MustParse("IP-CIDR,10.0.0.0/8,X,src")->Match(m, helper).matched);
  EXPECT_FALSE(MustParse("SRC-IP-SUFFIX,0.0.0.1/8,X")->Match(m, helper).matched);
  // The param has to survive the trip through the logic parser to the member rule.
  EXPECT_FALSE(MustParse("AND,((IP-CIDR,10.0.0.0/8,no-resolve)),DIRECT")->Match(m, helper).matched);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(MustParse("GEOIP,lan,X")->Match(m, helper).matched);
  EXPECT_EQ(calls, 1);
}

TEST(RuleMatch, PortInboundNetworkDscp) {
  auto dport = [](uint16_t p) { return [p](Metadata& m) { m.DstPort = p; }; };
  auto type = [](int64_t t) { return [t](Metadata& m) { m.Type = t; }; };
  // A range includes both ends and may be written backwards, so "8080-8000" takes 8040. "socks"
  // stands for both SOCKS4 and SOCKS5. Names in an IN-NAME list lose the spaces around them but
  // keep their letter case, so "Api" fails. An unset user does not match IN-USER, and an extra
  // no-resolve on a port rule does no harm.
  RunMatches({
      {"DST-PORT,80/443/8000-8080,X", dport(80), true},
      {"DST-PORT,80/443/8000-8080,X", dport(443), true},
      {"DST-PORT,80/443/8000-8080,X", dport(8000), true},
      {"DST-PORT,80/443/8000-8080,X", dport(8080), true},
      {"DST-PORT,80/443/8000-8080,X", dport(8081), false},
      {"DST-PORT,80/443/8000-8080,X", dport(81), false},
      {"DST-PORT,8080-8000,X", dport(8040), true},
      {"DST-PORT,443,X,no-resolve", dport(443), true},
      {"SRC-PORT,5000-6000,X", [](Metadata& m) { m.SrcPort = 5500; }, true},
      {"SRC-PORT,5000-6000,X", dport(5500), false},
      {"IN-PORT,7890,X", [](Metadata& m) { m.InPort = 7890; }, true},
      {"DSCP,46,X", [](Metadata& m) { m.DSCP = 46; }, true},
      {"DSCP,46,X", [](Metadata& m) { m.DSCP = 45; }, false},
      {"DSCP,*,X", nullptr, true},
      {"IN-TYPE,socks/http,X", type(constant::Type::SOCKS4), true},
      {"IN-TYPE,socks/http,X", type(constant::Type::SOCKS5), true},
      {"IN-TYPE,socks/http,X", type(constant::Type::HTTP), true},
      {"IN-TYPE,socks/http,X", type(constant::Type::TUN), false},
      {"IN-TYPE,Inner,X", type(constant::Type::INNER), true},
      {"IN-NAME, mixed-in / api ,X", [](Metadata& m) { m.InName = "mixed-in"; }, true},
      {"IN-NAME, mixed-in / api ,X", [](Metadata& m) { m.InName = "api"; }, true},
      {"IN-NAME, mixed-in / api ,X", [](Metadata& m) { m.InName = "Api"; }, false},
      {"IN-USER,alice,X", [](Metadata& m) { m.InUser = "alice"; }, true},
      {"IN-USER,alice,X", nullptr, false},
      {"NETWORK,udp,X", [](Metadata& m) { m.NetWork = constant::NetWork::UDP; }, true},
      {"NETWORK,udp,X", nullptr, false},
      {"NETWORK,TCP,X", nullptr, true},
      {"MATCH,X", nullptr, true},
  });
}

TEST(RuleMatch, ProcessRulesLookUpTheOwnerFirst) {
  struct Case {
    std::string line;
    bool want;
  };
  // Names, paths and patterns ignore letter case, but a plain name must be equal as a whole:
  // "chrome" does not match "chrome.exe". A regex may match anywhere unless anchored, so "^hrome"
  // fails at the start of the name.
  const Case cases[] = {
      {"PROCESS-NAME,Chrome.EXE,X", true},
      {"PROCESS-NAME,chrome,X", false},
      {"PROCESS-PATH,C:\\Program Files\\CHROME.exe,X", true},
      {"PROCESS-PATH-WILDCARD,C:\\program files\\*,X", true},
      {"PROCESS-PATH-WILDCARD,D:\\*,X", false},
      {"PROCESS-NAME-WILDCARD,chr?me.*,X", true},
      {"PROCESS-NAME-REGEX,^CHROME,X", true},
      {"PROCESS-NAME-REGEX,^hrome,X", false},
      {"PROCESS-PATH-REGEX,program files,X", true},
      {"UID,1000/2000-2999,X", true},
      {"UID,1-999,X", false},
  };
  for (const auto& c : cases) {
    RulePtr r = MustParse(c.line);
    Metadata m;
    int lookups = 0;
    RuleMatchHelper helper;
    // The owner is filled in only when the rule asks for it. A rule that read the fields before
    // calling this would see them empty and fail the rows that expect a match.
    helper.FindProcess = [&] {
      ++lookups;
      m.Process = "chrome.exe";
      m.ProcessPath = "C:\\Program Files\\chrome.exe";
      m.Uid = 1000;
    };
    EXPECT_EQ(r->Match(m, helper).matched, c.want) << c.line;
    // One lookup is expected whether or not the rule matches; none or a repeated one fails the
    // row.
    EXPECT_EQ(lookups, 1) << c.line;
  }
  // Without an owner only patterns that match the empty text match; UID never does.
  Metadata unknown;
  EXPECT_TRUE(MustParse("PROCESS-NAME-WILDCARD,*,X")->Match(unknown, {}).matched);
  EXPECT_TRUE(MustParse("PROCESS-NAME-REGEX,.*,X")->Match(unknown, {}).matched);
  EXPECT_FALSE(MustParse("PROCESS-NAME,x,X")->Match(unknown, {}).matched);
  // 0 is a real user id on Unix, so an owner that was not found must stay distinct from it.
  EXPECT_FALSE(MustParse("UID,0,X")->Match(unknown, {}).matched);
}

// ---- logic rules ----

TEST(LogicRule, MembersAndMatching) {
  // NetWork is left at its default, which the NETWORK rows treat as TCP.
  Metadata tcp443;
  tcp443.DstPort = 443;
  Metadata udp53;
  udp53.NetWork = constant::NetWork::UDP;
  udp53.DstPort = 53;
  struct Case {
    std::string line;
    // The expected result for each of the two connections above.
    bool tcp443, udp53;
  };
  // In the last row the TCP connection on port 443 makes the inner NOT false, so AND is false and
  // the outer NOT matches. The UDP connection fails the NETWORK member, which gives the same end
  // result. In "(NETWORK,udp) x (DST-PORT,53)" the first group closes early, so neither group is a
  // wrapping pair and both become members.
  const Case cases[] = {
      {"AND,((NETWORK,tcp),(DST-PORT,443)),P", true, false},
      {"AND,(DOMAIN,x),P", true, true},  // the only group spans the payload: no members
      {"OR,(DOMAIN,x),P", false, false},
      {"OR,(NETWORK,udp) x (DST-PORT,53),DNS", false, true},
      {"OR,((NETWORK,udp),(DST-PORT,443)),P", true, true},
      {"NOT,((NETWORK,udp)),P", true, false},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.x$),(NETWORK,tcp)),P", false, false},
      {"NOT,((AND,((NETWORK,tcp),(NOT,((DST-PORT,443)))))),P", true, true},
  };
  for (const auto& c : cases) {
    RulePtr r = MustParse(c.line);
    if (!r) continue;
    EXPECT_EQ(r->Match(tcp443, {}).matched, c.tcp443) << c.line;
    EXPECT_EQ(r->Match(udp53, {}).matched, c.udp53) << c.line;
  }
  // The parser returns the base rule type, so the cast is needed to reach Rules(). Two members
  // prove that the "(a|b)" inside the regex was not taken for a member of its own.
  auto regex = std::dynamic_pointer_cast<logic::Logic>(
      MustParse("AND,((DOMAIN-REGEX,^(a|b)\\.x$),(NETWORK,tcp)),P"));
  // A fatal check, because the next line indexes the list.
  ASSERT_EQ(regex->Rules().size(), 2u);
  EXPECT_EQ(regex->Rules()[0]->Payload(), "^(a|b)\\.x$");
  Metadata ax;
  ax.Host = "a.x";
  EXPECT_TRUE(regex->Match(ax, {}).matched);
}

TEST(LogicRule, NestingIsBounded) {
  std::string payload = "(DOMAIN,x)";
  // Each round adds one more AND, so with the one in front the payload asks for 41 open
  // ParsePayload calls, past the limit of 32. The line with 10 rounds needs 11 and parses.
  for (int i = 0; i < 40; ++i) payload = "((AND," + payload + "))";
  EXPECT_EQ(ParseError("AND," + payload + ",P"), "logic rule nested too deep");
  std::string ok = "(DOMAIN,x)";
  for (int i = 0; i < 10; ++i) ok = "((AND," + ok + "))";
  MustParse("AND," + ok + ",P");
  // A long flat list is fine.
  std::string flat = "(";
  for (int i = 0; i < 2000; ++i) flat += "(DST-PORT," + std::to_string(i + 1) + "),";
  // Replaces the trailing comma with the parenthesis that closes the wrapping pair.
  flat.back() = ')';
  auto r = MustParse("OR," + flat + ",P");
  Metadata m;
  // Only the last member accepts port 2000, so the match has to walk the whole list. Depth grows
  // with nesting and not with the number of members.
  m.DstPort = 2000;
  EXPECT_TRUE(r->Match(m, {}).matched);
}

TEST(SubRule, ListsDecideAndPassOn) {
  // The rule holds this map weakly, so the local pointer has to live as long as the matches below.
  auto subs = std::make_shared<common::SubRulesMap>();
  RulePtr rule = MustParse("SUB-RULE,(NETWORK,udp),udp-rules", subs);
  // Lists filled after the rule was parsed are seen.
  (*subs)["udp-rules"] = {MustParse("DST-PORT,53,PASS-RULE"), MustParse("DST-PORT,53,Skipped"),
                          MustParse("SUB-RULE,(DST-PORT,53),inner"),
                          MustParse("DST-PORT,53/123,Last")};
  (*subs)["inner"] = {MustParse("DST-PORT,1,Never")};

  Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstPort = 53;
  RuleMatchHelper helper;
  // Stands in for a target that passes the connection on. PASS-RULE needs no such callback, as its
  // name is checked directly.
  helper.CheckPassRule = [](std::string_view name) { return name == "Skipped"; };
  // The first two rules of the list match port 53 but are passed over, one by its PASS-RULE name
  // and the other by the callback. The walk goes on down to "Last".
  auto got = rule->Match(m, helper);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "Last");
  // Adapter() of the rule is the name of its list; the chosen target appears only in the match
  // result.
  EXPECT_EQ(rule->Adapter(), "udp-rules");

  // UDP still meets the condition, so this reaches the list.
  m.DstPort = 9;
  EXPECT_FALSE(rule->Match(m, helper).matched);  // no rule of the list matches
  m.NetWork = constant::NetWork::TCP;
  m.DstPort = 53;
  EXPECT_FALSE(rule->Match(m, helper).matched);  // the condition fails

  // A list name is not checked while parsing; a name that is not in the map simply gives no match.
  RulePtr missing = MustParse("SUB-RULE,(NETWORK,udp),nowhere", subs);
  m.NetWork = constant::NetWork::UDP;
  EXPECT_FALSE(missing->Match(m, helper).matched);
}

TEST(SubRule, ListsThatNameEachOtherEndWithoutAMatch) {
  auto subs = std::make_shared<common::SubRulesMap>();
  (*subs)["a"] = {MustParse("SUB-RULE,(NETWORK,tcp),b", subs)};
  (*subs)["b"] = {MustParse("SUB-RULE,(NETWORK,tcp),a", subs)};
  // The walk enters a at depth 0, b at 1, then a again, until the call at depth 32 gives no match
  // and each level returns the same. Without that limit this would overflow the stack.
  RulePtr top = MustParse("SUB-RULE,(NETWORK,tcp),a", subs);
  Metadata m;
  EXPECT_FALSE(top->Match(m, {}).matched);
}

// ---- rule wrapper ----

TEST(RuleWrapper, CountsHitsAndMissesAndCanBeSwitchedOff) {
  auto w = wrapper::NewRuleWrapper(MustParse("DST-PORT,443,P"));
  // A default time_point, the clock's epoch, means the rule has not been hit yet.
  EXPECT_EQ(w->HitAt(), std::chrono::system_clock::time_point{});
  Metadata hit;
  hit.DstPort = 443;
  // The port stays unset and so differs from 443.
  Metadata miss;
  EXPECT_TRUE(w->Match(hit, {}).matched);
  EXPECT_FALSE(w->Match(miss, {}).matched);
  EXPECT_TRUE(w->Match(hit, {}).matched);
  EXPECT_EQ(w->HitCount(), 2u);
  EXPECT_EQ(w->MissCount(), 1u);
  EXPECT_GT(w->HitAt(), std::chrono::system_clock::time_point{});
  // A disabled rule answers with no match and an empty adapter and leaves both counters alone, so
  // they still read 2 and 1. Enabling it again continues from the old values.
  w->SetDisabled(true);
  auto off = w->Match(hit, {});
  EXPECT_FALSE(off.matched);
  EXPECT_EQ(off.adapter, "");
  EXPECT_EQ(w->HitCount(), 2u);
  EXPECT_EQ(w->MissCount(), 1u);
  w->SetDisabled(false);
  EXPECT_TRUE(w->Match(hit, {}).matched);
  EXPECT_EQ(w->HitCount(), 3u);
  EXPECT_EQ(w->Payload(), "443");
  EXPECT_EQ(w->RuleType().String(), "DstPort");
  EXPECT_EQ(w->Adapter(), "P");

  wrapper::AtomicTime t;
  EXPECT_EQ(t.Load(), std::chrono::system_clock::time_point{});
}

TEST(RuleWrapper, ConcurrentMatchesCountEveryEvaluation) {
  auto w = wrapper::NewRuleWrapper(MustParse("DST-PORT,443,P"));
  std::vector<std::thread> threads;
  // Threads 1 and 3 use port 443 and threads 0 and 2 use port 80, so 1000 rounds each give 2000
  // hits and 2000 misses. An increment lost between threads would leave a total short.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own Metadata, because Match takes it by mutable reference.
      Metadata m;
      m.DstPort = t % 2 ? 443 : 80;
      for (int i = 0; i < 1000; ++i) w->Match(m, {});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(w->HitCount(), 2000u);
  EXPECT_EQ(w->MissCount(), 2000u);
}

// ---- RULE-SET and the geo kinds over installed fakes ----

class FakeRuleProvider final : public constant::provider::RuleProvider {
 public:
  explicit FakeRuleProvider(std::string name) : name_(std::move(name)) {}
  constant::provider::RuleBehavior Behavior() const override { return {}; }
  int64_t Count() const override { return 1; }
  Error Initial() override { return {}; }
  // An address set holding 10.0.0.0/8 that records what it was asked.
  bool Match(Metadata& m, const RuleMatchHelper& helper) override {
    // Records whether the rule passed a resolver on or removed it. Each call overwrites the two
    // records, so tests read them right after the match they are about.
    sawResolver = static_cast<bool>(helper.ResolveIP);
    sawPort = m.DstPort;
    if (helper.ResolveIP) helper.ResolveIP();
    // Looks at the destination only, so a "src" rule can match only if the rule swaps the sides
    // first.
    return m.DstIP.IsValid() && net::Prefix::Parse("10.0.0.0/8")->Contains(m.DstIP);
  }
  std::string Name() const override { return name_; }
  std::any Strategy() const override { return {}; }
  constant::provider::ProviderType Type() const override { return {}; }
  Error Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override { return {}; }

  bool sawResolver = false;
  uint16_t sawPort = 0;

 private:
  std::string name_;
};

class FakeProviderTunnel final : public constant::provider::Tunnel {
 public:
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override {
    return {};
  }
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override {
    return providers;
  }
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override {
    // There is no callback object to return a reference to, so an unexpected call ends the test
    // run at once.
    std::abort();
  }
  // Public so that a test can fill in providers by name.
  std::map<std::string, constant::provider::RuleProviderPtr> providers;
};

TEST(RuleSetRule, MatchesTheProviderWithSidesSwappedForSrc) {
  auto tunnel = std::make_shared<FakeProviderTunnel>();
  auto lan = std::make_shared<FakeRuleProvider>("lan-set");
  tunnel->providers["lan-set"] = lan;
  provider::SetTunnel(tunnel);

  Metadata m;
  m.SrcIP = Ip("10.1.1.1");
  m.SrcPort = 5555;
  m.DstIP = Ip("8.8.8.8");
  m.DstPort = 53;
  RuleMatchHelper helper;
  // Does nothing when called, but a helper holding it counts as having a resolver, which is what
  // the fake records.
  helper.ResolveIP = [] {};

  auto src = MustParse("RULE-SET,lan-set,DIRECT,src");
  EXPECT_TRUE(src->Match(m, helper).matched);
  // With "src" the provider sees no resolver and gets the source port as its destination port.
  EXPECT_FALSE(lan->sawResolver);
  EXPECT_EQ(lan->sawPort, 5555);
  EXPECT_EQ(m.SrcIP, Ip("10.1.1.1"));  // sides restored
  EXPECT_EQ(m.DstPort, 53);

  auto dst = MustParse("RULE-SET,lan-set,DIRECT");
  EXPECT_FALSE(dst->Match(m, helper).matched);
  EXPECT_TRUE(lan->sawResolver);
  // The previous match left sawResolver true, so the check below proves that no-resolve withholds
  // the resolver.
  EXPECT_FALSE(MustParse("RULE-SET,lan-set,DIRECT,no-resolve")->Match(m, helper).matched);
  EXPECT_FALSE(lan->sawResolver);

  // An unknown provider name is accepted while parsing and gives no match later.
  EXPECT_FALSE(MustParse("RULE-SET,missing,DIRECT")->Match(m, helper).matched);
  auto rs = std::dynamic_pointer_cast<provider::RuleSet>(dst);
  EXPECT_TRUE(rs->MatchIp(Ip("10.2.3.4")));
  EXPECT_FALSE(rs->MatchIp(Ip("11.2.3.4")));
  // Clears the process-wide slot for other tests. The check after it shows that a rule asks the
  // installed tunnel at each call and keeps no answer from before.
  provider::SetTunnel(nullptr);
  EXPECT_FALSE(rs->MatchIp(Ip("10.2.3.4")));
}

class FakeGeo final : public geodata::Backend {
 public:
  class Site final : public geodata::SiteMatcher {
   public:
    bool MatchDomain(std::string_view d) const override { return d.ends_with("cn"); }
    // The two matchers give different counts, 7 and 3, so a test can tell where GetRecodeSize got
    // its number.
    int64_t Count() const override { return 7; }
  };
  class Country final : public geodata::IPMatcher {
   public:
    bool MatchIp(const net::IP& ip) const override { return ip.Is4() && ip.As4()[0] == 1; }
    int64_t Count() const override { return 3; }
  };
  Error InitGeoSite() override { return {}; }
  Error InitGeoIP() override { return {}; }
  Error InitASN() override { return {}; }
  bool GeodataMode() const override { return geodataMode; }
  Result<geodata::SiteMatcherPtr> LoadGeoSiteMatcher(std::string_view code) override {
    // Only the lower-case code is known; any other takes the error path, whose text the rule is
    // expected to wrap.
    if (code != "cn") return Error::New("no such list");
    return geodata::SiteMatcherPtr(std::make_shared<Site>());
  }
  Result<geodata::IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) override {
    ++matcherLoads;
    if (code != "cn") return Error::New("no such country");
    return geodata::IPMatcherPtr(std::make_shared<Country>());
  }
  std::vector<std::string> LookupCode(const net::IP& ip) override {
    ++lookups;
    if (ip.Is4() && ip.As4()[0] == 1) return {"cn"};
    return {};
  }
  // Gives the same answer for every address, so in the tests only the number written in the rule
  // decides the match.
  std::pair<std::string, std::string> LookupASN(const net::IP& ip) override {
    return {"13335", "Cloudflare"};
  }

  bool geodataMode = false;
  int lookups = 0;
  int matcherLoads = 0;
};

TEST(GeoRules, MmdbModeLooksUpOncePerConnection) {
  auto geo = std::make_shared<FakeGeo>();
  geodata::SetBackend(geo);
  // The backend has to be installed before this line is parsed; ErrorTexts shows the same kind of
  // line failing without one.
  auto cn = MustParse("GEOIP,CN,Proxy");
  auto us = MustParse("GEOIP,us,Proxy");
  Metadata m;
  m.DstIP = Ip("8.8.8.8");
  EXPECT_FALSE(cn->Match(m, {}).matched);
  EXPECT_FALSE(us->Match(m, {}).matched);
  // The second rule uses the answer the first one stored in the Metadata. An empty list is stored
  // as well, so a lookup without a result is not repeated.
  EXPECT_EQ(geo->lookups, 1);
  ASSERT_TRUE(m.DstGeoIP.has_value());
  EXPECT_TRUE(m.DstGeoIP->empty());
  Metadata inside;
  inside.DstIP = Ip("1.2.3.4");
  EXPECT_TRUE(cn->Match(inside, {}).matched);

  auto fallback = std::dynamic_pointer_cast<common::GEOIP>(cn)->DnsFallbackFilter();
  EXPECT_FALSE(fallback->MatchIp(Ip("192.168.1.1")));
  EXPECT_FALSE(fallback->MatchIp(Ip("1.2.3.4")));
  EXPECT_TRUE(fallback->MatchIp(Ip("8.8.8.8")));
  EXPECT_FALSE(fallback->MatchIp(net::IP()));

  auto asn = MustParse("IP-ASN,13335,X");
  Metadata a;
  a.DstIP = Ip("1.1.1.1");
  EXPECT_TRUE(asn->Match(a, {}).matched);
  EXPECT_EQ(a.DstIPASN, "13335 Cloudflare");
  Metadata b;
  b.SrcIP = Ip("1.1.1.1");
  // The source address is used here, and the lookup still gives 13335, so 64512 cannot match.
  EXPECT_FALSE(MustParse("IP-ASN,64512,X,src")->Match(b, {}).matched);
  EXPECT_EQ(b.SrcIPASN, "13335 Cloudflare");  // stored even without a match

  auto site = MustParse("GEOSITE,cn,X");
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleGroup>(site)->GetRecodeSize(), 7);
  Metadata s;
  s.Host = "www.qq.cn";
  EXPECT_TRUE(site->Match(s, {}).matched);
  // The sniffed name replaces Host for GEOSITE too, and "example.com" is not in the list.
  s.SniffHost = "example.com";
  EXPECT_FALSE(site->Match(s, {}).matched);
  EXPECT_EQ(ParseError("GEOSITE,nowhere,X"), "load GeoSite data error, no such list");
  // Left installed, the fake would change the results of tests that expect no backend.
  geodata::SetBackend(nullptr);
}

TEST(GeoRules, GeodataModeRemembersPositiveAnswers) {
  auto geo = std::make_shared<FakeGeo>();
  geo->geodataMode = true;
  geodata::SetBackend(geo);
  auto cn = MustParse("GEOIP,cn,Proxy");
  // The count is available before any match, so the country list was already loaded while parsing.
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleGroup>(cn)->GetRecodeSize(), 3);
  EXPECT_EQ(ParseError("GEOIP,zz,Proxy"), "[GeoIP] no such country");
  Metadata m;
  m.DstIP = Ip("1.2.3.4");
  // Taken after the parsing above, which loads matchers as well, so only loads made by Match
  // count.
  const int before = geo->matcherLoads;
  EXPECT_TRUE(cn->Match(m, {}).matched);
  EXPECT_TRUE(cn->Match(m, {}).matched);
  // The first match loads the list once and stores "cn" in the Metadata; the second is answered
  // from there.
  EXPECT_EQ(geo->matcherLoads, before + 1);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  geodata::SetBackend(nullptr);
}

}  // namespace
}  // namespace torvane::rules::parser_test
