/*
 * Feeds small YAML texts to `UnmarshalRawConfig` and checks the record or the error text that
 * comes back. Good texts mostly pass through `MustRead` and bad ones through `ReadError`, which
 * run the same reader and expect opposite outcomes. Where a whole record matters, it is encoded
 * back into a node tree and compared with a tree built from `DefaultRawConfig`. The tests need no
 * order among themselves, but one of them switches the geodata mode in force, which lives outside
 * its records, and sets it to false again at its end.
 */
#include "core/config/raw_config.h"

#include <gtest/gtest.h>

#include "core/common/encoding/structure/net_codecs.h"
#include "core/common/encoding/yaml/yaml.h"

namespace torvane::config::raw_config_test {
namespace {

// A failed read is recorded without stopping the test; the caller then goes on with a plain
// `RawConfig()`, so later expectations may fail as well. The first failure, which carries the
// reader's error and the text, is the one to look at.
RawConfig MustRead(std::string_view text) {
  auto r = UnmarshalRawConfig(text);
  EXPECT_TRUE(r.ok()) << r.error().Text() << "\n" << text;
  return r.ok() ? std::move(*r) : RawConfig();
}

// Returns an empty string when the text is unexpectedly accepted, so `error()` is not asked of a
// good result and the caller's comparison with a message fails too.
std::string ReadError(std::string_view text) {
  auto r = UnmarshalRawConfig(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().Text();
}

// The whole record as a tree, for comparing records field by field.
Node Tree(const RawConfig& raw) { return structure::Encode(raw, "yaml"); }

// Prefixes are compared in their printed form and in list order, so a failure shows readable
// addresses.
std::vector<std::string> Texts(const std::vector<net::Prefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.String());
  return out;
}

TEST(RawConfig, EmptyTextGivesTheDefaults) {
  // Four ways to say nothing: no bytes, a comment, a document marker without content, and an
  // explicit null. None of them may count as a type error for the top-level record.
  for (std::string_view text : {"", "# nothing but a comment\n", "---\n", "~\n"}) {
    RawConfig raw = MustRead(text);
    EXPECT_EQ(Tree(raw), Tree(DefaultRawConfig())) << text;
  }
  // The loop above compares defaults with defaults and would still pass if one of them changed.
  // The literal values from here on pin them, so a deliberate change of a default has to be made
  // here as well.
  RawConfig d = DefaultRawConfig();
  // The suffix is the core version, so this literal has to move with it.
  EXPECT_EQ(d.GlobalUA, "torvane.selvane/1.10.0");
  EXPECT_EQ(Texts(d.LanAllowedIPs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(d.BindAddress, "*");
  EXPECT_EQ(d.Mode.value, "rule");
  EXPECT_EQ(d.LogLevel.String(), "info");
  EXPECT_EQ(d.FindProcessMode.value, "strict");
  EXPECT_TRUE(d.IPv6);
  EXPECT_TRUE(d.ETagSupport);
  EXPECT_EQ(d.GeoUpdateInterval, 24);
  EXPECT_EQ(d.GeodataLoader, "memconservative");
  EXPECT_EQ(d.ExternalControllerCors.AllowOrigins, std::vector<std::string>{"*"});
  EXPECT_TRUE(d.ExternalControllerCors.AllowPrivateNetwork);
  EXPECT_EQ(d.NTP.Port, 123);
  EXPECT_EQ(d.NTP.Interval, 30);
  EXPECT_EQ(d.IPTables.InboundInterface, "lo");
  EXPECT_TRUE(d.IPTables.DnsRedirect);
  EXPECT_TRUE(d.Experimental.QUICDisableECN);
  EXPECT_FALSE(d.Experimental.QUICDisableGSO);
  EXPECT_TRUE(d.Profile.StoreSelected);
  EXPECT_EQ(d.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ(d.TuicServer.AuthenticationTimeout, 1000);
  EXPECT_EQ(d.TuicServer.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(d.TuicServer.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(d.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(Texts(d.Tun.Inet6Address), std::vector<std::string>{"fdfe:dcba:9876::1/126"});
  EXPECT_TRUE(d.Tun.AutoRoute && d.Tun.AutoDetectInterface && d.Tun.RecvMsgX && !d.Tun.SendMsgX);
  // The header gives `Stack` no initializer; the value comes from the default of its own type.
  EXPECT_EQ(d.Tun.Stack, constant::TUNStack::TunLwIP);
  EXPECT_TRUE(d.Sniffer.OverrideDest && d.Sniffer.ForceDnsMapping && d.Sniffer.ParsePureIp);
  EXPECT_EQ(d.DNS.NameServer.size(), 2u);
  // `rfind` with position 0 can match only at the start, so a result of 0 means "starts with".
  // Only the schemes are pinned here, not the full server addresses.
  EXPECT_EQ(d.DNS.NameServer[0].rfind("https://", 0), 0u);
  EXPECT_EQ(d.DNS.NameServer[1].rfind("tls://", 0), 0u);
  EXPECT_EQ(d.DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ(d.DNS.FakeIPFilter.size(), 3u);
  EXPECT_EQ(d.DNS.IPv6Timeout, 100u);
  EXPECT_TRUE(d.DNS.UseHosts && d.DNS.UseSystemHosts);
  EXPECT_EQ(d.DNS.EnhancedMode.String(), "redir-host");
  EXPECT_EQ(d.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(d.DNS.FakeIPFilterMode.String(), "blacklist");
  EXPECT_EQ(d.DNS.FakeIPTTL, 1);
  EXPECT_TRUE(d.DNS.FallbackFilter.GeoIP);
  EXPECT_EQ(d.DNS.FallbackFilter.GeoIPCode, "CN");
}

TEST(RawConfig, PartialSectionsKeepTheOtherDefaults) {
  RawConfig raw = MustRead(
      "mixed-port: 7890\n"
      "dns:\n"
      "  enable: true\n"
      "tun:\n"
      "  enable: true\n"
      "sniffer:\n"
      "  sniff:\n"
      "    TLS: {ports: [443, 8443]}\n"
      "    http: {ports: ['80', 8080-8090], override-destination: false}\n"
      "lan-allowed-ips: [10.0.0.0/8]\n");
  // The expected record starts from the defaults and changes just what the text names, so a
  // default lost anywhere in `dns`, `tun` or `sniffer` shows up as a difference between the trees.
  RawConfig want = DefaultRawConfig();
  want.MixedPort = 7890;
  want.DNS.Enable = true;
  want.Tun.Enable = true;
  // A list is replaced, not extended: the two default prefixes are gone and one remains.
  want.LanAllowedIPs = {net::Prefix::Parse("10.0.0.0/8").value()};
  // Ports are text fields, so the unquoted numbers 443 and 8443 arrive as strings, the same as the
  // quoted '80' and the range 8080-8090.
  want.Sniffer.Sniff["TLS"].Ports = {"443", "8443"};
  want.Sniffer.Sniff["http"].Ports = {"80", "8080-8090"};
  want.Sniffer.Sniff["http"].OverrideDest = false;
  EXPECT_EQ(Tree(raw), Tree(want)) << yaml::Emit(Tree(raw));
  // An omitted override has to stay absent instead of turning into false, because absence means
  // that the value of the whole section applies.
  EXPECT_FALSE(raw.Sniffer.Sniff["TLS"].OverrideDest.has_value());
}

TEST(RawConfig, EnumeratedWordsIgnoreCaseAndRefuseOthers) {
  RawConfig raw = MustRead(
      "mode: Global\nlog-level: WARNING\nfind-process-mode: Off\n"
      "tun: {stack: SYSTEM}\ndns: {enhanced-mode: FAKE-IP, fake-ip-filter-mode: Rule}\n");
  // Words are stored in lower case whatever the spelling in the text: "Global" becomes "global".
  // Code that compares the stored word can rely on that.
  EXPECT_EQ(raw.Mode.value, "global");
  EXPECT_EQ(raw.LogLevel.String(), "warning");
  EXPECT_EQ(raw.FindProcessMode.value, "off");
  EXPECT_EQ(raw.Tun.Stack, constant::TUNStack::TunSystem);
  EXPECT_EQ(raw.DNS.EnhancedMode.String(), "fake-ip");
  EXPECT_EQ(raw.DNS.FakeIPFilterMode.String(), "rule");

  struct Case {
    std::string text, want;
  };
  // These messages carry no line number, and "invalid mode" is shared by three keys: `mode`,
  // `enhanced-mode` and `fake-ip-filter-mode`. A number is refused like an unknown word.
  const Case cases[] = {
      {"mode: auto\n", "invalid mode"},
      {"mode: 1\n", "invalid mode"},
      {"log-level: loud\n", "invalid log-level"},
      {"find-process-mode: sometimes\n", "invalid find process mode"},
      {"tun: {stack: gvisor2}\n", "invalid tun stack"},
      {"dns: {enhanced-mode: hosts}\n", "invalid mode"},
      {"dns: {fake-ip-filter-mode: grey}\n", "invalid mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.text), c.want) << c.text;
}

TEST(RawConfig, BadValuesAreErrorsWithTheirLines) {
  struct Case {
    std::string text, want;
  };
  // Integers are range-checked before they are narrowed: 65979 cut to 16 bits would pass as 443,
  // and -1 as a uint32 would be 4294967295. A repeated key is an error naming both lines, not a
  // case of the last one winning. Errors inside option mappings end with the path of the key, such
  // as `proxy-providers.p`.
  const Case cases[] = {
      {"port: abc\n", "yaml: line 1: cannot read the text \"abc\" into int64"},
      {"allow-lan: 'yes'\n", "yaml: line 1: cannot read the text \"yes\" into bool"},
      {"tun:\n  mtu: -1\n", "yaml: line 2: cannot read \"-1\" into uint32: out of range"},
      {"tun:\n  exclude-src-port: [80, 65979]\n",
       "yaml: line 2: cannot read \"65979\" into uint16: out of range"},
      {"rules: DOMAIN,a,DIRECT\n",
       "yaml: line 1: cannot read the text \"DOMAIN,a,DIRECT\" into []string"},
      {"dns: [1]\n", "yaml: line 1: cannot read a sequence into struct"},
      {"just a text\n", "yaml: line 1: cannot read the text \"just a text\" into struct"},
      {"proxies: [name]\n",
       "yaml: line 1: cannot read \"name\" into map[string]interface {} (proxies)"},
      {"proxy-providers: {p: [1]}\n",
       "yaml: line 1: cannot read a sequence into map[string]interface {} (proxy-providers.p)"},
      {"port: 1\nsocks-port: 2\nport: 3\n",
       "yaml: line 3: mapping key \"port\" already defined at line 1"},
      {"dns:\n  enable: true\n  enable: false\n",
       "yaml: line 3: mapping key \"enable\" already defined at line 2"},
      {"rules: [\n", "yaml: line"},
      {"dns: {nameserver-policy: [a]}\n", "pipeline must contain YAML mapping, has 2"},
      {"dns: {nameserver-policy: x}\n", "pipeline must contain YAML mapping, has 8"},
  };
  for (const auto& c : cases) {
    std::string err = ReadError(c.text);
    // Only as many characters as the wanted text has are compared, so a case may give just the
    // start of a message, as the unclosed list does with "yaml: line". An empty error from an
    // accepted text still fails.
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << c.text << " gave: " << err;
  }
  // Every type error of the text is reported, each with its line.
  EXPECT_EQ(ReadError("port: a\nipv6: 3\nmixed-port: [1]\n"),
            "yaml: line 1: cannot read the text \"a\" into int64\n"
            "yaml: line 2: cannot read \"3\" into bool\n"
            "yaml: line 3: cannot read a sequence into int64");
  // An address prefix that does not parse fails with the parser's own error.
  auto bad = net::Prefix::Parse("10.0.0/8");
  // Has to stop the test, since the next line reads the error of `bad`. Taking the message from
  // the parser keeps its wording out of this test.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ReadError("lan-allowed-ips: [10.0.0/8]\n"), bad.error().Text());
}

TEST(RawConfig, ValuesReadAsWritten) {
  // The text also holds `unknown-key`, which has to be skipped silently; an error for it would
  // fail the read here.
  RawConfig raw = MustRead(
      "secret: 0123\n"
      "bind-address: 192.168.1.1\n"
      "allow-lan: yes\n"
      "ipv6: off\n"
      "port: 0x1F90\n"
      "mixed-port: 7_890\n"
      "unknown-key: {anything: [1, 2]}\n"
      "authentication: ['user:pass', 'bare']\n"
      "tun:\n"
      "  dns-hijack: ~\n"
      "  include-uid: [1000, 0x3e9]\n"
      "  loopback-address: [10.7.0.1, 'fd00::1']\n"
      "dns: ~\n"
      "hosts: {'*.lan': 1.2.3.4, multi: [1.1.1.1, 2.2.2.2]}\n"
      "sub-rules: {sub1: ['DOMAIN,a.com,DIRECT']}\n"
      "tuic-server: {users: {00000000-0000-0000-0000-000000000000: pw}}\n");
  EXPECT_EQ(raw.Secret, "0123") << "a text field keeps the scalar as written";
  EXPECT_EQ(raw.BindAddress, "192.168.1.1");
  EXPECT_TRUE(raw.AllowLan) << "plain YAML 1.1 booleans read into boolean fields";
  EXPECT_FALSE(raw.IPv6);
  // 0x1F90 is 4096 + 3840 + 144 = 8080. The next check shows underscores dropped from digits,
  // 7_890 being 7890.
  EXPECT_EQ(raw.Port, 8080);
  EXPECT_EQ(raw.MixedPort, 7890);
  EXPECT_EQ(raw.Authentication, (std::vector<std::string>{"user:pass", "bare"}));
  EXPECT_TRUE(raw.Tun.DNSHijack.empty()) << "null clears a list";
  // Number forms may be mixed within a list: 0x3e9 is 768 + 224 + 9 = 1001.
  EXPECT_EQ(raw.Tun.IncludeUID, (std::vector<uint32_t>{1000, 1001}));
  // Stops the test on a wrong size, because the next line indexes the second element.
  ASSERT_EQ(raw.Tun.LoopbackAddress.size(), 2u);
  EXPECT_EQ(raw.Tun.LoopbackAddress[1].String(), "fd00::1");
  // Null acts differently by kind: `dns-hijack: ~` above emptied a list, while `dns: ~` leaves the
  // section as it was. The subtrees are compared so that each encoded field of the section counts.
  EXPECT_EQ(Tree(raw).Find("dns")->operator==(*Tree(DefaultRawConfig()).Find("dns")), true)
      << "a null section keeps its defaults";
  // Host values stay nodes, so a single address and a list of addresses fit in the same map.
  EXPECT_EQ(raw.Hosts.at("*.lan").Text(), "1.2.3.4");
  EXPECT_EQ(raw.Hosts.at("multi").size(), 2u);
  EXPECT_EQ(raw.SubRules.at("sub1").size(), 1u);
  EXPECT_EQ(raw.TuicServer.Users.at("00000000-0000-0000-0000-000000000000"), "pw");
}

TEST(RawConfig, AnchorsAndMergeKeysAsInRealFiles) {
  RawConfig raw = MustRead(R"(
x-base: &base
  type: ss
  cipher: aes-128-gcm
  password: secret
  udp: true
x-members: &members [hk, jp]
proxies:
  - <<: *base
    name: hk
    server: hk.example.com
    port: 8388
  - <<: *base
    name: jp
    server: jp.example.com
    port: 8389
    udp: false
proxy-groups:
  - {name: auto, type: url-test, proxies: *members, url: 'http://www.gstatic.com/generate_204'}
  - name: select
    type: select
    proxies: [auto, *members]
rules:
  - DOMAIN-SUFFIX,example.com,auto
  - MATCH,select
)");
  // `x-base` and `x-members` are unknown keys and leave nothing in the record, yet the anchors
  // defined under them still have to resolve in the entries below.
  ASSERT_EQ(raw.Proxy.size(), 2u);
  const Node& hk = raw.Proxy[0];
  EXPECT_EQ(hk.Find("type")->Text(), "ss");
  EXPECT_EQ(hk.Find("password")->Text(), "secret");
  EXPECT_EQ(hk.Find("port")->AsInt(), 8388);
  EXPECT_FALSE(raw.Proxy[1].Find("udp")->AsBool())
      << "the entry's own key wins over the merged one";
  EXPECT_TRUE(hk.Find("udp")->AsBool());
  ASSERT_EQ(raw.ProxyGroup.size(), 2u);
  EXPECT_EQ(raw.ProxyGroup[0].Find("proxies")->size(), 2u);
  // An alias inside a list is not flattened: `[auto, *members]` has two items, and the second is
  // itself the list of hk and jp. Code that reads group members has to expect such nesting.
  EXPECT_EQ(raw.ProxyGroup[1].Find("proxies")->operator[](1).size(), 2u);
  EXPECT_EQ(raw.Rule.size(), 2u);
}

TEST(RawConfig, NameServerPoliciesKeepDocumentOrder) {
  RawConfig raw = MustRead(
      "dns:\n"
      "  nameserver-policy:\n"
      "    'geosite:cn': [223.5.5.5]\n"
      "    '+.example.com': 1.1.1.1\n"
      "    'rule-set:ads': rcode://success\n");
  std::vector<std::string> keys;
  // Walks the entries from the first one inserted until `Next` gives null. A sorted map would put
  // "+.example.com" first, since '+' sorts before letters, so the expected order can tell the two
  // apart.
  for (auto* p = raw.DNS.NameServerPolicy.Oldest(); p; p = p->Next()) keys.push_back(p->Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"geosite:cn", "+.example.com", "rule-set:ads"}));
  // Policy values are kept as nodes in the shape they were written, here a list and for the other
  // two keys a single text.
  EXPECT_TRUE(raw.DNS.NameServerPolicy.Value("geosite:cn").IsSequence());
}

TEST(RawConfig, Tunnels) {
  // A tunnel may be written as comma-separated text or as a mapping, and one list may mix both.
  RawConfig raw = MustRead(
      "tunnels:\n"
      "  - tcp/udp,127.0.0.1:6553,114.114.114.114:53,proxy\n"
      "  - ' tcp , 127.0.0.1:6666 , rds.example.com:3306 '\n"
      "  - {network: [tcp], address: '127.0.0.1:7777', target: 'a.example:80', proxy: p}\n");
  ASSERT_EQ(raw.Tunnels.size(), 3u);
  EXPECT_EQ(raw.Tunnels[0],
            (Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "114.114.114.114:53", "proxy"}));
  // Blanks around the comma-separated parts are trimmed, and a missing fourth part leaves the
  // proxy name empty.
  EXPECT_EQ(raw.Tunnels[1], (Tunnel{{"tcp"}, "127.0.0.1:6666", "rds.example.com:3306", ""}));
  EXPECT_EQ(raw.Tunnels[2], (Tunnel{{"tcp"}, "127.0.0.1:7777", "a.example:80", "p"}));
  // The text form needs at least network, address and target. Its errors quote the faulty piece
  // without a line, while the mapping form at the end adds the line.
  EXPECT_EQ(ReadError("tunnels: ['tcp,127.0.0.1:1']\n"), "invalid tunnel config tcp,127.0.0.1:1");
  EXPECT_EQ(ReadError("tunnels: ['tcp/icmp,127.0.0.1:1,a:2']\n"), "invalid tunnel network icmp");
  EXPECT_EQ(ReadError("tunnels: ['tcp,127.0.0.1,a:2']\n"),
            "invalid tunnel target or address 127.0.0.1");
  EXPECT_EQ(ReadError("tunnels: ['tcp,127.0.0.1:1,a']\n"), "invalid tunnel target or address a");
  EXPECT_EQ(ReadError("tunnels: ['tcp,127.0.0.1:1,a:70000']\n"),
            "invalid tunnel port in a:70000 (1-65535)");
  EXPECT_EQ(ReadError("tunnels: [{network: [tcp], address: '127.0.0.1:0', target: 'a:1'}]\n"),
            "yaml: line 1: invalid tunnel port in 127.0.0.1:0 (1-65535)");
}

// A port outside its range would be cut to 16 bits (70000 listens on 4464) or lose the listener;
// it is refused with its line and value.
TEST(RawConfig, PortsOutOfRangeAreRefused) {
  struct Case {
    const char* yaml;
    const char* error;  // nullptr: accepted
  };
  // Whether 0 is allowed depends on the key: it turns an inbound port off, but is refused for
  // `ntp.port` and inside a controller address. An empty controller address is accepted. The 70000
  // case puts its key on the second line to show that the reported line is that of the key, not of
  // the document's start.
  const Case cases[] = {
      {"mixed-port: 0\n", nullptr},
      {"mixed-port: 65535\n", nullptr},
      {"rules: []\nmixed-port: 70000\n",
       "yaml: line 2: invalid port 70000 for mixed-port (0 turns it off, else 1-65535)"},
      {"socks-port: -1\n",
       "yaml: line 1: invalid port -1 for socks-port (0 turns it off, else 1-65535)"},
      {"port: 65536\n", "yaml: line 1: invalid port 65536 for port (0 turns it off, else 1-65535)"},
      {"external-controller: 127.0.0.1:9090\n", nullptr},
      {"external-controller: ''\n", nullptr},
      {"external-controller: 127.0.0.1:70000\n",
       "yaml: line 1: invalid port in external-controller \"127.0.0.1:70000\" (1-65535)"},
      {"external-controller-tls: 127.0.0.1:0\n",
       "yaml: line 1: invalid port in external-controller-tls \"127.0.0.1:0\" (1-65535)"},
      {"ntp:\n  enable: true\n  port: 0\n", "yaml: line 3: invalid port 0 for ntp.port (1-65535)"},
      {"dns:\n  listen: 0.0.0.0:65536\n",
       "yaml: line 2: invalid port in dns.listen \"0.0.0.0:65536\" (1-65535)"},
  };
  for (const Case& c : cases) {
    // Calls the reader directly because the table mixes accepted and refused texts, which the
    // helpers above keep apart.
    auto r = UnmarshalRawConfig(c.yaml);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.yaml << (r.ok() ? "" : r.error().Text());
    } else {
      // Ends the whole test at the first bad port that gets through, because the next line needs
      // an error to read.
      ASSERT_FALSE(r.ok()) << c.yaml;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(RawConfig, ArmoredTextsAreRefusedBeforeYaml) {
  // The body has an unclosed bracket, so a YAML parse would fail with its own message. Getting the
  // decrypt prefix instead shows that the armour check comes first.
  std::string armored =
      "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl: [unbalanced\n-----END AGE ENCRYPTED FILE-----\n";
  auto r = UnmarshalRawConfig(armored);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("decrypt config error: ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(r.error().Unwrap()) << "the decryption error stays reachable";
  // The header alone is armoured too; a text that only mentions it later is plain YAML.
  EXPECT_FALSE(UnmarshalRawConfig("-----BEGIN AGE ENCRYPTED FILE-----").ok());
  // The same marker inside a quoted value is ordinary text, so the check has to look at the start
  // of the document and not search through it.
  EXPECT_TRUE(UnmarshalRawConfig("secret: '-----BEGIN AGE ENCRYPTED FILE-----'\n").ok());
}

TEST(RawConfig, GeodataModeDefaultFollowsTheModeInForce) {
  // Sets the mode for the running core, not for a single record, so it reaches each default record
  // made until it is set again.
  SetGeodataMode(true);
  EXPECT_TRUE(MustRead("port: 1\n").GeodataMode);
  // The key in the text wins over the mode in force, which is still true at this point.
  EXPECT_FALSE(MustRead("geodata-mode: false\n").GeodataMode);
  // Serves the last check and also puts the starting value back. The checks above do not stop the
  // test when they fail, so this line is still reached and later tests do not inherit true.
  SetGeodataMode(false);
  EXPECT_FALSE(MustRead("").GeodataMode);
}

TEST(RawConfig, RecordsDoNotShareLists) {
  RawConfig a = DefaultRawConfig();
  RawConfig b = DefaultRawConfig();
  a.LanAllowedIPs.clear();
  a.DNS.NameServer.push_back("8.8.8.8");
  // The edits to `a` covered a top-level list and one nested in a section; `b` has to keep both of
  // its default pairs.
  EXPECT_EQ(b.LanAllowedIPs.size(), 2u);
  EXPECT_EQ(b.DNS.NameServer.size(), 2u);
  RawConfig c = MustRead("proxies: &p [{name: a}]\nproxy-groups: [{name: g, proxies: [a]}]\n");
  // Copying a record has to separate its nodes too. The host edits records before they are parsed,
  // and a change in a copy must not show in the record it was taken from.
  RawConfig d = c;
  d.Proxy[0].Set("name", Node::String("changed"));
  EXPECT_EQ(c.Proxy[0].Find("name")->Text(), "a");
}

}  // namespace
}  // namespace torvane::config::raw_config_test
