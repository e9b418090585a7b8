/*
 * Checks how DNS server entries become records: the Net and Addr chosen for each accepted form,
 * the handling of fragments and repeats, and the exact error texts. Single entries are parsed with
 * both flags off; the list test turns both on to see their effect.
 */
#include "core/dns/nameserver.h"

#include <gtest/gtest.h>

namespace torvane::dns::nameserver_test {
namespace {

TEST(NameServerTest, Forms) {
  struct Case {
    const char* in;
    const char* net;
    const char* addr;
  } cases[] = {
      {"1.2.3.4", "", "1.2.3.4:53"},
      {"2001:db8::1", "", "[2001:db8::1]:53"},
      {"dns.test:5353", "", "dns.test:5353"},
      {"tcp://1.2.3.4", "tcp", "1.2.3.4:53"},
      {"system", "system", ""},
      {"dhcp://system", "system", ""},
      {"dhcp://eth0", "dhcp", "eth0"},
      {"tls://1.2.3.4:8853", "tls", "1.2.3.4:8853"},
      {"https://dns.test/dns-query", "https", "https://dns.test:443/dns-query"},
      {"http://dns.test/q?x=1#proxy", "https", "http://dns.test:80/q"},
      {"tls://[2001:db8::1]", "tls", "[2001:db8::1]:853"},
      {"rcode://refused", "rcode", "refused"},
      {"tailscale://office", "tailscale", "office"},
      {"ts://office", "tailscale", "office"},
  };
  for (const auto& c : cases) {
    auto r = ParseNameServer({c.in}, false, false);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    // Asserted before indexing, since element 0 exists only when the entry produced a record.
    ASSERT_EQ(r->size(), 1u) << c.in;
    EXPECT_EQ((*r)[0].Net, c.net) << c.in;
    EXPECT_EQ((*r)[0].Addr, c.addr) << c.in;
  }
}

TEST(NameServerTest, FragmentProxyParamsAndDuplicates) {
  auto r = ParseNameServer({"tls://1.1.1.1#proxy&h3=true&ecs=1.2.3.4/24", "8.8.8.8", "8.8.8.8",
                            "8.8.8.8#disable-ipv6=true", "system", "dhcp://system"},
                           true, true);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].ProxyName, "proxy");
  EXPECT_EQ((*r)[0].Params, (Params{{"h3", "true"}, {"ecs", "1.2.3.4/24"}}));
  EXPECT_TRUE((*r)[0].PreferH3);
  // No proxy was named here, so respect_rules supplies "RULES"; the first record kept its own
  // "proxy".
  EXPECT_EQ((*r)[1].ProxyName, "RULES");
  EXPECT_EQ((*r)[2].Params.at("disable-ipv6"), "true");
  EXPECT_EQ((*r)[3].Net, "system");
}

TEST(NameServerTest, Errors) {
  // In the first case entry 0 is valid, yet the whole list fails, and the index in the text points
  // at entry 1.
  struct Case {
    std::vector<std::string> in;
    const char* text;
  } cases[] = {
      {{"1.1.1.1", "rcode://nope"}, "DNS NameServer[1] format error: unsupported RCode type: nope"},
      {{"tailscale://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"ftp://1.2.3.4"}, "DNS NameServer[0] unsupport scheme: ftp"},
  };
  for (const auto& c : cases) {
    auto r = ParseNameServer(c.in, false, false);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A URL host cannot contain a space. The reason comes from the URL library, so only the failure
  // is checked, not its wording.
  EXPECT_FALSE(ParseNameServer({"udp://a b"}, false, false).ok());
}

}  // namespace
}  // namespace torvane::dns::nameserver_test
