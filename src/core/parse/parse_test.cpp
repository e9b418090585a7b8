/*
 * Runs configuration texts through Parse and checks either the error wording or fields of the
 * resulting config; a few section parsers are also called directly. ParseError folds both outcomes
 * of a run into one string, which lets the error tables compare plain text. The tests of group
 * order and of the global selector install their own SectionBuilders before parsing and clear them
 * afterwards, because those hooks are shared by the whole process. The last test parses on two
 * threads while a third watches the live settings.
 */
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/adapter/outbound/reject.h"
#include "core/adapter/proxy.h"
#include "core/common/utils/ranges.h"
#include "core/component/dialer/dialer.h"
#include "core/constant/path.h"
#include "core/constant/rule.h"
#include "core/constant/sniffer/type.h"
#include "core/parse/config.h"
#include "core/rules/provider/rule_set.h"
#include "core/tunnel/tunnel.h"

namespace torvane::config::parse_test {
namespace {

// Gives the error text of a failed parse. A text that parses yields "<parsed>", so a case that
// unexpectedly succeeds shows up as an ordinary mismatch.
std::string ParseError(const std::string& text) {
  auto cfg = Parse(text);
  return cfg.ok() ? std::string("<parsed>") : cfg.error().Text();
}

// One row of an error table: name labels the failure message, text is the input and error the
// expected wording. RuleModeErrors puts just the filter list in text and treats error as a prefix.
struct ErrorCase {
  const char* name;
  const char* text;
  const char* error;
};

// Compares the complete error text for each row, so index, quoting and wording are all pinned.
// Changing a message in the parser means changing its row here.
TEST(ParsePipeline, ErrorTexts) {
  // In the first loop row C lists A but nothing lists C, so the sort removes C first; DIRECT is
  // then peeled off as a member that leads nowhere, and A and B remain to be named. The sniffer
  // row with both a bad port and an unknown name expects the port error, which pins the order of
  // those two checks.
  const ErrorCase cases[] = {
      {"unknown mode", "mode: sideways\n", "invalid mode"},
      {"proxy named like a built-in", "proxies:\n- {name: DIRECT, type: direct}\n",
       "proxy DIRECT is the duplicate name"},
      {"duplicate proxy", "proxies:\n- {name: p, type: direct}\n- {name: p, type: reject}\n",
       "proxy p is the duplicate name"},
      {"proxy that does not build", "proxies:\n- {name: p, type: nosuch}\n",
       "proxy 0: unsupport proxy type: nosuch"},
      {"group without name", "proxy-groups:\n- {type: select, proxies: [DIRECT]}\n",
       "proxy group 0: missing name"},
      {"duplicate group", "proxy-groups:\n- {name: g, type: select}\n- {name: g, type: select}\n",
       "ProxyGroup g: duplicate group name"},
      {"group loop, bystander left out",
       "proxy-groups:\n- {name: C, type: select, proxies: [A]}\n- {name: A, type: select, proxies: "
       "[B]}\n"
       "- {name: B, type: select, proxies: [A, DIRECT]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"group listing itself", "proxy-groups:\n- {name: S, type: select, proxies: [S]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [S]"},
      {"unknown group kind", "proxy-groups:\n- {name: g, type: nosuch, proxies: [DIRECT]}\n",
       "proxy group[0]: unsupported type: nosuch"},
      {"provider named default", "proxy-providers:\n  default: {type: file, path: x.yaml}\n",
       "can not defined a provider called `default`"},
      {"dialer proxy missing",
       "proxies:\n- {name: p, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: q}\n",
       "proxy [p] dialer-proxy [q] not found"},
      {"dialer proxy cycle",
       "proxies:\n- {name: p, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: p}\n",
       "proxy [p] has circular dialer-proxy dependency"},
      {"rule naming a missing proxy", "rules:\n- MATCH,DIRECT\n- DOMAIN,a.com,nope\n",
       "rules[1] [DOMAIN,a.com,nope] error: proxy [nope] not found"},
      {"rule without target", "rules:\n- DOMAIN,a.com\n",
       "rules[0] [DOMAIN,a.com] error: format invalid"},
      {"match without target", "rules:\n- MATCH\n", "rules[0] [MATCH] error: format invalid"},
      {"unknown rule type", "rules:\n- FOO,x,DIRECT\n",
       "rules[0] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
      {"rule set not configured", "super-rules:\n- RULE-SET,ads,REJECT\n",
       "super-rules[0] [RULE-SET,ads,REJECT] error: rule set [ads] not found"},
      {"sub-rule target unknown", "rules:\n- SUB-RULE,(DOMAIN,a.com),nope\n",
       "rules[0] [SUB-RULE,(DOMAIN,a.com),nope] error: sub-rule [nope] not found"},
      {"sub-rule line position",
       "sub-rules:\n  s: ['DOMAIN,a.com,DIRECT', 'DOMAIN,b.com,DIRECT', 'DOMAIN,c.com,DIRECT', "
       "'DOMAIN,d.com,DIRECT', 'MATCH,nope']\n",
       "sub-rules[s][4] [MATCH,nope] error: proxy [nope] not found"},
      {"sub-rules referring to each other",
       "sub-rules:\n  a: ['SUB-RULE,(DOMAIN,x.com),b']\n  b: ['SUB-RULE,(DOMAIN,y.com),a']\n",
       "sub-rule error: circular references [a->b->a]"},
      {"sub-rule naming a proxy", "sub-rules:\n  a: ['SUB-RULE,(DOMAIN,x.com),DIRECT']\n",
       "sub-rule[0:a] error: [DIRECT] not found"},
      {"hosts alias cycle",
       "hosts:\n  a.example.com: b.example.com\n  b.example.com: a.example.com\n",
       "b.example.com, there is a cycle in domain name mapping"},
      {"hosts alias through a wildcard",
       "hosts:\n  '*.w.com': c.example.com\n  c.example.com: x.w.com\n",
       "c.example.com, there is a cycle in domain name mapping"},
      {"hosts list with a name", "hosts:\n  x.com: [1.1.1.1, 2.2.2.2, foo.com]\n",
       "[1.1.1.1 2.2.2.2 foo.com] is not a valid value"},
      {"hosts single-label alias", "hosts:\n  x.com: foo\n", "foo is not a valid value"},
      {"hosts mapping value", "hosts:\n  x.com: {a: 1}\n",
       "value format error, must be string or array"},
      {"forward naming a missing proxy", "tunnels:\n- tcp,127.0.0.1:6553,1.1.1.1:53,nope\n",
       "tunnel proxy nope not found"},
      {"sniffer kind unknown", "sniffer:\n  sniff: {ssh: {ports: [22]}}\n",
       "not find the sniffer[ssh]"},
      {"sniffer old form kind unknown", "sniffer:\n  sniffing: [tls, ssh]\n",
       "not find the sniffer[ssh]"},
      {"sniffer bad port before names", "sniffer:\n  sniffing: [ssh]\n  port-whitelist: [http]\n",
       "invalid range: http"},
      {"sniffer bad skip list", "sniffer:\n  skip-dst-address: [10.0.0.1]\n",
       "error in skip-dst-address, error:netip.ParsePrefix(\"10.0.0.1\"): no '/'"},
      {"external UI name climbing out", "external-ui-name: ../ui\n",
       "external UI name is not local: ../ui"},
      {"listener of an unknown kind", "listeners:\n- {name: l, type: nosuch, port: 1}\n",
       "listener 0: unsupport proxy type: nosuch"},
      {"duplicate listener",
       "listeners:\n- {name: l, type: http, port: 17001, listen: 127.0.0.1}\n"
       "- {name: l, type: socks, port: 17002, listen: 127.0.0.1}\n",
       "listener l is the duplicate name"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const ErrorCase& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.name;
}

// Checks the group prefix and the word "type" and leaves the rest of the decoder's wording open.
TEST(ParsePipeline, GroupWithoutTypeReportsTheDecoder) {
  std::string err = ParseError("proxy-groups:\n- {name: g, proxies: [DIRECT]}\n");
  // rfind with position 0 can match at the very start alone, so this is a starts-with test.
  EXPECT_EQ(err.rfind("ProxyGroup g: ", 0), 0u) << err;
  EXPECT_NE(err.find("type"), std::string::npos) << err;
}

// One configuration that touches many sections, to check that they work together: rules, sub-rules
// and a tunnel name the proxies, one proxy dials through another, and the TUN address follows the
// DNS fake-IP range.
TEST(ParsePipeline, WholeConfiguration) {
  // The regex rule has two backslashes in this raw string; YAML double quotes turn them into one
  // before the rule is parsed.
  const char* text = R"(
mode: global
ipv6: false
authentication: ["alice:pw", "bare", "bob:a:b"]
proxies:
- {name: up, type: socks5, server: 127.0.0.1, port: 1080}
- {name: via, type: http, server: 127.0.0.1, port: 3128, dialer-proxy: up}
sub-rules:
  s: ["DOMAIN,x.com,up", "MATCH,DIRECT"]
super-rules: ["DOMAIN,blocked.com,REJECT"]
rules:
- "DOMAIN-REGEX, ^a{1,3}\\.com$ ,via"
- match,up
- SUB-RULE,(DOMAIN,y.com),s
dns: {fake-ip-range: 10.0.0.5/8, fake-ip-range6: "fc00::/18"}
hosts:
  localhost: 10.1.1.1
  one.com: [1.2.3.4]
  two.com: 1.2.3.4
  alias.com: target.example.com.
tunnels: ["tcp/udp,127.0.0.1:6553,1.1.1.1:53,via"]
)";
  auto cfg = Parse(text);
  // ASSERT stops the test here because everything below dereferences cfg.
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->General->Mode, tunnel::TunnelMode::Global);
  // The six built-ins have to be in the table beside the two configured proxies.
  for (const char* name :
       {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE", "up", "via"})
    EXPECT_EQ(cfg->Proxies.count(name), 1u) << name;
  EXPECT_EQ(cfg->Proxies.at("PASS")->Type(), constant::AdapterType::Pass);

  // Three entries give two users: "bare" has no colon and is dropped, and "bob:a:b" splits at its
  // first colon, which leaves a:b as the password.
  ASSERT_EQ(cfg->Users.size(), 2u);
  EXPECT_EQ(cfg->Users[0].User, "alice");
  EXPECT_EQ(cfg->Users[0].Pass, "pw");
  EXPECT_EQ(cfg->Users[1].User, "bob");
  EXPECT_EQ(cfg->Users[1].Pass, "a:b");

  ASSERT_EQ(cfg->Rules.size(), 3u);
  // The comma inside {1,3} stays part of the payload instead of splitting the line, and the spaces
  // around the payload are trimmed.
  EXPECT_EQ(cfg->Rules[0]->Payload(), "^a{1,3}\\.com$");
  EXPECT_EQ(cfg->Rules[0]->Adapter(), "via");
  // This rule was written as match in lower case and is still accepted.
  EXPECT_EQ(cfg->Rules[1]->Adapter(), "up");
  // Entries of the rules section come wrapped in RuleWrapper, while the super-rules and sub-rules
  // checked below are stored bare; the casts tell the two apart.
  for (const auto& r : cfg->Rules)
    EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>(r), nullptr);
  ASSERT_EQ(cfg->SuperRules.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(cfg->SuperRules[0]), nullptr);
  ASSERT_EQ(cfg->SubRules->at("s").size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(cfg->SubRules->at("s")[0]), nullptr);

  const auto* local = cfg->Hosts->Search("localhost");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->Data().IPs.at(0).String(), "10.1.1.1");
  // A list holding one address and the same address as a plain string give equal host data.
  EXPECT_EQ(cfg->Hosts->Search("one.com")->Data(), cfg->Hosts->Search("two.com")->Data());
  // The trailing dot of the configured alias is removed.
  EXPECT_EQ(cfg->Hosts->Search("alias.com")->Data().Domain, "target.example.com");

  // IPv6 off drops the IPv6 fake-IP range and the TUN IPv6 address.
  EXPECT_TRUE(cfg->DNS.FakeIPRange6.empty());
  EXPECT_TRUE(cfg->General->Tun.Raw.Inet6Address.empty());
  ASSERT_EQ(cfg->General->Tun.Inet4Address.size(), 1u);
  EXPECT_EQ(cfg->General->Tun.Inet4Address[0].String(), "10.0.0.5/30");
  // The tcp/udp line counts as one tunnel, not as one per network.
  ASSERT_EQ(cfg->Tunnels.size(), 1u);
}

// When the sniff map is present it decides which sniffers exist. The old-form sniffing list names
// an unknown kind, yet the parse succeeds, whereas the same kind of mistake without a sniff map is
// an error in ErrorTexts.
TEST(ParsePipeline, SnifferSection) {
  auto cfg = Parse(
      "sniffer:\n  enable: true\n  override-destination: true\n  sniffing: [nosuch]\n"
      "  sniff:\n    tls: {ports: [443, 8443]}\n    http: {ports: ['80', 8000-8080], "
      "override-destination: false}\n"
      "  skip-domain: ['+.apple.com']\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  const SnifferSettings& s = cfg->Sniffer;
  EXPECT_TRUE(s.Enable);
  ASSERT_EQ(s.Sniffers.size(), 2u);
  const SnifferConfig& tls = s.Sniffers.at(constant::sniffer::Type::TLS);
  // TLS gives no override-destination and takes the section's true; HTTP sets its own false, which
  // wins over the section.
  EXPECT_TRUE(tls.OverrideDest);
  // Each single port becomes its own range in document order, so index 1 starts at 8443.
  ASSERT_EQ(tls.Ports.size(), 2u);
  EXPECT_EQ(tls.Ports[1].Start(), 8443);
  EXPECT_FALSE(s.Sniffers.at(constant::sniffer::Type::HTTP).OverrideDest);
  ASSERT_EQ(s.SkipDomain.size(), 1u);
  EXPECT_TRUE(s.SkipDomain[0]->MatchDomain("www.apple.com"));
}

// Builds a fake-IP configuration around the given filter mode and filter. Both are pasted in as
// YAML, so the filter is written as a flow list such as ['a.test']. It supplies one rule set of
// each behavior for the RULE-SET entries, and three fallback servers of which two have host names
// and one is a bare address.
std::string FakeIPConfig(const std::string& mode, const std::string& filter) {
  return "rule-providers:\n"
         "  ips: {type: inline, behavior: ipcidr, payload: ['192.0.2.0/24']}\n"
         "  names: {type: inline, behavior: domain, payload: ['+.set.test']}\n"
         "  mixed: {type: inline, behavior: classical, payload: ['DOMAIN,mixed.test']}\n"
         "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
         "  nameserver: [udp://127.0.0.1:53]\n"
         "  fallback: ['tls://dns.fallback.test:853', 'https://doh.fallback.test/dns-query',"
         " 'udp://192.0.2.53']\n"
         "  fake-ip-filter-mode: " +
         mode + "\n  fake-ip-filter: " + filter + "\n";
}

// In rule mode each filter entry is a rule whose last field is an action, fake-ip or real-ip, in
// place of a proxy. These rows cover entries refused for their action, their rule type, their rule
// set or a payload that does not build.
TEST(FakeIPFilter, RuleModeErrors) {
  // The quoted entry keeps its spelling while the action is lower-cased, so DIRECT is reported as
  // 'direct'. The index counts filter entries: the valid MATCH at 0 puts the bad entry at 1.
  const ErrorCase cases[] = {
      {"plain name, no action", "['a.test']",
       "dns.fake-ip-filter[0] [a.test] error: invalid action '', must be 'fake-ip' or 'real-ip'"},
      {"domain without action", "['DOMAIN,a.test']",
       "dns.fake-ip-filter[0] [DOMAIN,a.test] error: invalid action '', must be 'fake-ip' or "
       "'real-ip'"},
      {"unknown action", "['MATCH,fake-ip', 'DOMAIN,a.test,DIRECT']",
       "dns.fake-ip-filter[1] [DOMAIN,a.test,DIRECT] error: invalid action 'direct', must be "
       "'fake-ip' or 'real-ip'"},
      {"address rule", "['IP-CIDR,10.0.0.0/8,real-ip']",
       "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,real-ip] error: rule type 'IP-CIDR' not "
       "supported, only domain-based rules allowed"},
      {"missing rule set", "['RULE-SET,nosuch,real-ip']",
       "dns.fake-ip-filter[0] [RULE-SET,nosuch,real-ip] error: rule-set 'nosuch' not found"},
      {"address rule set", "['RULE-SET,ips,real-ip']",
       "dns.fake-ip-filter[0] [RULE-SET,ips,real-ip] error: rule-set behavior is IPCIDR, must be "
       "domain or classical"},
      {"rule that does not build", "['DOMAIN-REGEX,(,real-ip']",
       "dns.fake-ip-filter[0] [DOMAIN-REGEX,(,real-ip] error: "},
  };
  for (const auto& c : cases) {
    const std::string err = ParseError(FakeIPConfig("rule", c.text));
    // Just the start is compared, because the DOMAIN-REGEX row leaves the builder's own message
    // after "error: " open.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.name << ": " << err;
  }
  // The default filter (plain names) is refused in rule mode at its first entry.
  EXPECT_NE(ParseError("dns: {enable: true, enhanced-mode: fake-ip, fake-ip-filter-mode: rule, "
                       "nameserver: ['udp://127.0.0.1:53']}\n")
                .find("dns.fake-ip-filter[0]"),
            std::string::npos);
}

// A name the skipper skips gets no fake address and is resolved for real, so true in the tables
// means real resolution.
TEST(FakeIPFilter, WhichNamesAreResolvedForReal) {
  struct Case {
    const char* name;
    const char* mode;
    const char* filter;
    // Pairs of a host and the answer expected from ShouldSkipped.
    std::vector<std::pair<const char*, bool>> skipped;
  };
  // In the first case a.real.test reaches the suffix rule and is real, keep.real.test stops at the
  // first rule and stays fake, fake.real.test meets the suffix rule before the keyword rule and is
  // real, and other.test matches nothing and stays fake. RULE and Real-IP also show that mode and
  // action ignore case. The blacklist case expects the fallback servers' host names to be skipped
  // although its filter lists just +.lan.test, and the whitelist case turns the meaning of the
  // list around.
  const Case cases[] = {
      // The rule sets are accepted here; they match once the executor installs the providers.
      {"rules, first match decides",
       "RULE",
       "['DOMAIN,keep.real.test,fake-ip', 'DOMAIN-SUFFIX,real.test,Real-IP', "
       "'RULE-SET,names,real-ip', 'RULE-SET,mixed,real-ip', 'DOMAIN-KEYWORD,fake,fake-ip']",
       {{"a.real.test", true},
        {"keep.real.test", false},
        {"other.test", false},
        {"fake.real.test", true}}},
      {"rules ending in a catch-all",
       "rule",
       "['DOMAIN-SUFFIX,fake.test,fake-ip', 'MATCH,real-ip']",
       {{"a.fake.test", false}, {"other.test", true}}},
      {"rule mode without rules", "rule", "[]", {{"a.test", false}}},
      {"blacklist with the fallback servers' names",
       "blacklist",
       "['+.lan.test']",
       {{"x.lan.test", true},
        {"dns.fallback.test", true},
        {"doh.fallback.test", true},
        {"other.test", false}}},
      {"whitelist", "whitelist", "['+.lan.test']", {{"x.lan.test", false}, {"other.test", true}}},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(FakeIPConfig(c.mode, c.filter));
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Text();
    // A skipper is expected even for the empty rule list, where a name with nothing to match keeps
    // its fake address.
    ASSERT_TRUE(cfg->FakeIP.Skipper) << c.name;
    for (const auto& [host, want] : c.skipped)
      EXPECT_EQ(cfg->FakeIP.Skipper->ShouldSkipped(host), want) << c.name << ": " << host;
  }
}

// With the variable set, the IPv6 check passes without depending on the machine's own support, so
// the test gives the same result on hosts that have no IPv6.
TEST(ParsePipeline, IPv6CheckSkippedByEnvironment) {
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  EXPECT_TRUE(VerifyIP6());
  auto cfg = Parse("ipv6: true\ndns: {fake-ip-range6: 'fc00::/18'}\n");
  ::unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  // The variable is removed before the first ASSERT, so a failed parse cannot leave it set for
  // later tests.
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // Counterpart of the IPv6 checks in WholeConfiguration: with IPv6 on, the range is kept as
  // written and the TUN keeps its IPv6 address.
  EXPECT_EQ(cfg->DNS.FakeIPRange6, "fc00::/18");
  ASSERT_EQ(cfg->General->Tun.Raw.Inet6Address.size(), 1u);
  EXPECT_EQ(cfg->General->Tun.Raw.Inet6Address[0].String(), "fdfe:dcba:9876::1/126");
}

// Checks the JSON form of the general settings. Enum values come out as lower-case words whatever
// their spelling in the input, so Direct is shown as direct.
TEST(ParsePipeline, GeneralJson) {
  auto cfg = Parse("mode: Direct\nfind-process-mode: off\nlan-allowed-ips: [10.0.0.0/8]\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  Json j = GeneralJson(*cfg->General);
  EXPECT_EQ(j["mode"], "direct");
  // The unquoted off in the text comes back as the word, not as a boolean.
  EXPECT_EQ(j["find-process-mode"], "off");
  // The text does not set a log level, so this is the default.
  EXPECT_EQ(j["log-level"], "info");
  EXPECT_EQ(j["lan-allowed-ips"], Json::array({"10.0.0.0/8"}));
  const Json& tun = j["tun"];
  EXPECT_EQ(tun["enable"], false);    // always shown
  EXPECT_FALSE(tun.contains("mtu"));  // zero: left out
  // There is no dns section here, so the address comes from the default fake-IP range, again with
  // a /30 length.
  EXPECT_EQ(tun["inet4-address"], Json::array({"198.18.0.1/30"}));
  EXPECT_EQ(tun["dns-hijack"], Json::array({"0.0.0.0:53"}));
  // Collects the keys in the order the JSON object yields them, so that positions can be compared.
  std::vector<std::string> keys;
  for (const auto& [k, v] : tun.items()) keys.push_back(k);
  auto at = [&](const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  EXPECT_LT(at("inet4-address"), at("inet6-address"));
}

// The listener table is keyed by the name each listener reports, so a lookup by the configured
// name has to return that same listener.
TEST(ParsePipeline, ListenersByName) {
  auto cfg = Parse(
      "listeners:\n- {name: in-http, type: http, port: 17003, listen: 127.0.0.1}\n"
      "- {name: in-mixed, type: mixed, port: 17004, listen: 127.0.0.1}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  ASSERT_EQ(cfg->Listeners.size(), 2u);
  EXPECT_EQ(cfg->Listeners.at("in-mixed")->Name(), "in-mixed");
}

// A text with a single setting shows what Parse fills in by itself: the TUN address, the built-in
// proxies and the localhost entry.
TEST(ParsePipeline, DefaultsAndBuiltinHosts) {
  auto cfg = Parse("port: 7890\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->General->Port, 7890);
  EXPECT_EQ(cfg->General->Tun.Inet4Address.at(0).String(), "198.18.0.1/30");
  EXPECT_EQ(cfg->Proxies.size(), 7u);  // the six built-ins and GLOBAL
  EXPECT_EQ(cfg->Hosts->Search("localhost")->Data().IPs.at(0).String(), "127.0.0.1");
  EXPECT_TRUE(cfg->Rules.empty());
}

// Groups are built after the groups they list, whatever the document order; positions in the
// error are those of the build order.
TEST(ParsePipeline, GroupsInDependencyOrder) {
  // Names in the order in which the hook below was called.
  std::vector<std::string> built;
  SectionBuilders b;
  // Takes the place of the real group builder. It fails when a listed member is not yet in the
  // proxy table, so a wrong build order ends the parse with an error.
  b.ParseProxyGroup = [&](const yaml::Node& mapping, ProxyTable& proxies, ProviderTable&,
                          const std::vector<std::string>& proxyNames,
                          const std::vector<std::string>&) -> Result<constant::ProxyAdapterPtr> {
    std::string name = mapping.Find("name")->Text();
    if (const auto* members = mapping.Find("proxies"))
      for (const auto& m : members->Items())
        if (!proxies.count(m.Text())) return Error::New("missing " + m.Text());
    // The texts list b before a, and the names arrive sorted. Each text parsed while this hook is
    // installed has to define exactly these two proxies, which is why the error texts below repeat
    // them.
    EXPECT_EQ(proxyNames, (std::vector<std::string>{"a", "b"}));
    built.push_back(name);
    if (name == "bad") return Error::New("bad group");
    // A reject outbound is enough for a group here, because the test looks at nothing but its
    // name.
    adapter::outbound::RejectOption opt;
    opt.Name = name;
    return constant::ProxyAdapterPtr(adapter::outbound::NewRejectWithOption(opt));
  };
  SetSectionBuilders(b);
  auto cfg = Parse(
      "proxies:\n- {name: b, type: direct}\n- {name: a, type: direct}\n"
      "proxy-groups:\n- {name: A, type: select, proxies: [B, a]}\n- {name: B, type: select, "
      "proxies: [C]}\n"
      "- {name: C, type: select, proxies: [b]}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // A lists B and B lists C, so C is built first and A last, the reverse of the document.
  EXPECT_EQ(built, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(cfg->Proxies.count("A"), 1u);

  // A lists bad, so bad is built first and reported at index 0 although it stands second in the
  // document.
  EXPECT_EQ(ParseError("proxies:\n- {name: b, type: direct}\n- {name: a, type: direct}\n"
                       "proxy-groups:\n- {name: A, type: select, proxies: [bad]}\n- {name: bad, "
                       "type: select}\n"),
            "proxy group[0]: bad group");
  // PASS is a built-in. The clash is found once the group is built, by the name of its outbound,
  // and this message carries no index.
  EXPECT_EQ(ParseError("proxies:\n- {name: b, type: direct}\n- {name: a, type: direct}\n"
                       "proxy-groups:\n- {name: PASS, type: select}\n"),
            "proxy group PASS: the duplicate name");
  // Puts the default builders back for later tests and drops the lambda that refers to built, a
  // local of this one.
  SetSectionBuilders({});
}

// A provider with a fixed name and proxy list, returned by the NewDefaultProvider hook below.
// Updating and health checking do nothing, so it needs neither files nor network.
struct FakeProxyProvider final : constant::provider::ProxyProvider {
  FakeProxyProvider(std::string n, std::vector<constant::ProxyPtr> p)
      : name(std::move(n)), proxies(std::move(p)) {}
  int64_t Count() const override { return static_cast<int64_t>(proxies.size()); }
  void HealthCheck() override {}
  std::string HealthCheckURL() const override { return ""; }
  Error Initial() override { return Error(); }
  std::string Name() const override { return name; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies; }
  void RegisterHealthCheckTask(std::string_view, const utils::IntRanges<uint16_t>&,
                               std::string_view, uint64_t) override {}
  void Touch() override {}
  constant::provider::ProviderType Type() const override { return {}; }
  Error Update() override { return Error(); }
  constant::provider::VehicleType VehicleType() const override { return {}; }
  uint32_t Version() const override { return 0; }
  std::string name;
  std::vector<constant::ProxyPtr> proxies;
};

// Makes a reject outbound under the given name, to stand for a group or for the global selector.
constant::ProxyAdapterPtr NamedOutbound(std::string name) {
  adapter::outbound::RejectOption opt;
  opt.Name = std::move(name);
  return adapter::outbound::NewRejectWithOption(opt);
}

// The "default" provider holds DIRECT, REJECT, the proxies and the groups in document order; the
// GLOBAL selector is made over it unless a group takes the name.
TEST(ParsePipeline, GlobalSelectorAndDefaultProvider) {
  // Holds the member names that the NewDefaultProvider hook saw in the latest parse.
  std::vector<std::string> members;
  SectionBuilders b;
  b.ParseProxyGroup = [](const yaml::Node& mapping, ProxyTable&, ProviderTable& providers,
                         const std::vector<std::string>&,
                         const std::vector<std::string>&) -> Result<constant::ProxyAdapterPtr> {
    EXPECT_EQ(providers.count("default"), 0u);  // no group sees the default provider
    return NamedOutbound(mapping.Find("name")->Text());
  };
  b.NewDefaultProvider = [&](const std::vector<constant::ProxyPtr>& proxies)
      -> Result<constant::provider::ProxyProviderPtr> {
    // Two texts are parsed with this hook installed; without clearing, the second check would see
    // the members of both.
    members.clear();
    for (const auto& p : proxies) members.push_back(p->Name());
    return constant::provider::ProxyProviderPtr(
        std::make_shared<FakeProxyProvider>("default", proxies));
  };
  // The selector is handed the COMPATIBLE proxy as its fallback, together with the provider that
  // was just built.
  b.NewGlobalSelector = [](const constant::ProxyPtr& fallback,
                           const constant::provider::ProxyProviderPtr& pd) {
    EXPECT_EQ(fallback->Name(), "COMPATIBLE");
    EXPECT_EQ(pd->Name(), "default");
    return NamedOutbound("GLOBAL");
  };
  SetSectionBuilders(b);
  auto cfg = Parse(
      "proxies:\n- {name: z, type: direct}\n- {name: a, type: direct}\n"
      "proxy-groups:\n- {name: g2, type: select, proxies: [g1]}\n- {name: g1, type: select}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // g1 is built before g2 because g2 lists it, yet the members keep document order. Of the six
  // built-ins just DIRECT and REJECT take part.
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "z", "a", "g2", "g1"}));
  EXPECT_EQ(cfg->Proxies.count("GLOBAL"), 1u);
  EXPECT_EQ(cfg->Providers.count("default"), 1u);

  // A group named GLOBAL takes the selector's place and is a member of "default" itself.
  cfg = Parse("proxy-groups:\n- {name: GLOBAL, type: select, proxies: [DIRECT]}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "GLOBAL"}));
  // NamedOutbound makes reject outbounds, and their type shows through the proxy wrapper.
  EXPECT_EQ(cfg->Proxies.at("GLOBAL")->Type(), constant::AdapterType::Reject);
  // The NewDefaultProvider hook refers to members, so it is removed before that local goes out of
  // scope.
  SetSectionBuilders({});
}

// A rule set that matches nothing. Its behavior is what counts here, since the list parsers use it
// to decide whether the set fits the list.
struct FakeRuleProvider final : constant::provider::RuleProvider {
  explicit FakeRuleProvider(constant::provider::RuleBehavior b) : behavior(b) {}
  constant::provider::RuleBehavior Behavior() const override { return behavior; }
  int64_t Count() const override { return 0; }
  Error Initial() override { return Error(); }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return false; }
  std::string Name() const override { return "fake"; }
  std::any Strategy() const override { return {}; }
  constant::provider::ProviderType Type() const override { return {}; }
  Error Update() override { return Error(); }
  constant::provider::VehicleType VehicleType() const override { return {}; }
  constant::provider::RuleBehavior behavior;
};

TEST(AddressAndDomainLists, EntryForms) {
  using constant::provider::RuleBehavior;
  // One provider of each behavior, to show which kind of list accepts which.
  RuleProviderTable providers{{"dom", std::make_shared<FakeRuleProvider>(RuleBehavior::Domain)},
                              {"ip", std::make_shared<FakeRuleProvider>(RuleBehavior::IPCIDR)},
                              {"all", std::make_shared<FakeRuleProvider>(RuleBehavior::Classical)}};
  // The rule-set prefix is accepted in upper case, takes names separated by commas, and drops what
  // follows a further colon: "RULE-SET:ip,all:ignored" gives ip and all. The two prefixes around
  // it end up in one matcher that comes last.
  auto ips = ParseIPCIDR({"10.0.0.0/8", "RULE-SET:ip,all:ignored", "192.168.0.0/16"}, nullptr, "t",
                         providers);
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  ASSERT_EQ(ips->size(), 3u);  // two rule sets, then the one address set
  EXPECT_TRUE(ips->back()->MatchIp(net::IP::Parse("192.168.1.1").value()));
  EXPECT_FALSE(ips->back()->MatchIp(net::IP::Parse("11.0.0.1").value()));

  // A domain set is refused in an address list, while the classical set was accepted above.
  EXPECT_EQ(ParseIPCIDR({"rule-set:dom"}, nullptr, "t", providers).error().Text(),
            "rule provider type error, except ipcidr,actual Domain");
  // dom fits a domain list and ip does not, so the second name has to be checked as well as the
  // first.
  EXPECT_EQ(ParseDomain({"rule-set:dom,ip"}, nullptr, "t", providers).error().Text(),
            "rule provider type error, except domain,actual IPCIDR");
  EXPECT_EQ(ParseDomain({"rule-set:nope"}, nullptr, "t", providers).error().Text(),
            "not found rule-set: nope");
  EXPECT_FALSE(
      ParseIPCIDR({"geosite:cn"}, nullptr, "t", providers).ok());         // a plain, invalid prefix
  EXPECT_FALSE(ParseIPCIDR({"10.0.0.1"}, nullptr, "t", providers).ok());  // no prefix length

  // In a domain list "geoip:cn" is taken as a plain name. It shares one matcher with the wildcard
  // entry, hence a size of 1 for two entries.
  auto domains = ParseDomain({"+.example.com", "geoip:cn"}, nullptr, "t", providers);
  ASSERT_TRUE(domains.ok()) << domains.error().Text();
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_TRUE(domains->at(0)->MatchDomain("a.example.com"));
  EXPECT_TRUE(domains->at(0)->MatchDomain("geoip:cn"));

  // An empty list succeeds and gives no matcher, rather than one matcher over nothing.
  auto empty = ParseDomain({}, nullptr, "t", providers);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ParsePipeline, ControllerAndHostValues) {
  RawConfig raw = DefaultRawConfig();
  raw.ExternalUIName = "ui";
  // A UI name on its own, without a UI path, is accepted.
  EXPECT_TRUE(ParseController(raw).ok());
  raw.ExternalUI = "/definitely/outside/home";
  auto c = ParseController(raw);
  // The refusal is expected just when paths outside the home directory are not allowed, a setting
  // the test reads but does not change.
  if (!constant::Path().AllowUnsafePath()) {
    ASSERT_FALSE(c.ok());
    // Compares the start of the message and leaves open what follows the path.
    EXPECT_EQ(
        c.error().Text().rfind(
            "path is not subpath of home directory or SAFE_PATHS: /definitely/outside/home", 0),
        0u);
  }
  EXPECT_EQ(NewHostValue({}).error().Text(), "value is empty");
  // An IPv4-mapped IPv6 address is stored in its IPv4 form.
  EXPECT_EQ(NewHostValue({"::ffff:1.2.3.4"})->IPs.at(0).String(), "1.2.3.4");
}

// Parsing never puts a configuration's general settings into force: the live interface, routing
// mark and unified-delay switch stay as they are while parses run, two at once included.
TEST(ParsePipelineConcurrent, LiveSettingsUntouched) {
  // Known live values, each different from what the text below asks for, so that a setting leaking
  // out of Parse becomes visible.
  tunnel::Default()->SetMode(tunnel::TunnelMode::Rule);
  dialer::SetDefaultInterface("live0");
  dialer::SetDefaultRoutingMark(7);
  adapter::SetUnifiedDelay(false);
  const std::string text =
      "mode: global\ninterface-name: eth9\nrouting-mark: 255\nunified-delay: true\n"
      "proxies:\n- {name: p, type: direct}\nrules: ['MATCH,p']\n";
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  // Polls while the parsers run and counts each pass that finds a setting changed. The comparison
  // with zero is made later on the main thread, after the join.
  std::thread watcher([&] {
    while (!done.load()) {
      if (tunnel::Default()->Mode() != tunnel::TunnelMode::Rule ||
          dialer::DefaultInterface() != "live0" || dialer::DefaultRoutingMark() != 7 ||
          adapter::UnifiedDelay())
        changed++;
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> parsers;
  for (int t = 0; t < 2; ++t) {
    parsers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto cfg = Parse(text);
        // Counts a parse only when its result carries the text's own settings, so a failed or
        // mixed-up result lowers the total.
        if (cfg.ok() && cfg->General->Interface == "eth9" &&
            cfg->General->Mode == tunnel::TunnelMode::Global && cfg->Rules.size() == 1)
          ok++;
      }
    });
  }
  for (auto& p : parsers) p.join();
  // The watcher is stopped after both parsers are joined, so it covers their whole run.
  done = true;
  watcher.join();
  // Two threads with 20 parses each.
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(changed.load(), 0);
  // Looks again once the threads have ended, in case a late change fell between two polls.
  EXPECT_EQ(dialer::DefaultInterface(), "live0");
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Rule);
}

}  // namespace
}  // namespace torvane::config::parse_test
