/*
 * Checks the two decisions of the handler that need no network: which destinations count as
 * hijacked DNS and which echoes are answered locally. The hijack tests feed the output of
 * BuildHijackList to a handler, so parsing and matching are tested together.
 */
#include "core/listener/tun/handler.h"

#include <gtest/gtest.h>

namespace torvane::listener::tun::handler_test {
namespace {

// Both helpers dereference the parse result unchecked, so they are for valid literals only.
net::Prefix P(const char* s) { return *net::Prefix::Parse(s); }
net::AddrPort AP(const char* s) { return *net::AddrPort::Parse(s); }

TEST(TunHijack, ListFromEntriesAndAdapterAddresses) {
  std::vector<std::string> texts;
  // Entries keep their order and come before the adapter's addresses; only the latter appear in
  // texts.
  auto l = BuildHijackList({"any:53", "tcp://192.0.2.1:53", "udp://[::]:5353"},
                           {P("198.18.0.1/30")}, {P("fdfe::1/126")}, &texts);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ(*l, (std::vector<net::AddrPort>{AP("0.0.0.0:53"), AP("192.0.2.1:53"), AP("[::]:5353"),
                                            AP("198.18.0.2:53"), AP("[fdfe::2]:53")}));
  EXPECT_EQ(texts, (std::vector<std::string>{"198.18.0.2", "fdfe::2"}));
  // In turn: no port, nothing left after the scheme, "any" without a port, and a port above 65535.
  for (const char* bad : {"192.0.2.1", "tcp://", "any", "[::1]:99999"}) {
    auto e = BuildHijackList({bad}, {}, {}, nullptr);
    ASSERT_FALSE(e.ok()) << bad;
    // rfind with position 0 tests for a prefix: it gives 0 only if the text starts with it.
    EXPECT_EQ(e.error().Text().rfind("parse dns-hijack url error: ", 0), 0u) << e.error().Text();
  }
}

TEST(TunHijack, WhichDestinationsAreAnswered) {
  struct Case {
    std::vector<std::string> entries;
    const char* dst;
    bool hijacked;
  } cases[] = {
      {{"any:53"}, "203.0.113.9:53", true},
      {{"any:53"}, "[2001:db8::1]:53", true},  // an unspecified entry of either family
      {{"any:53"}, "203.0.113.9:5353", false},
      {{"tcp://192.0.2.1:53"}, "192.0.2.1:53", true},
      {{"tcp://192.0.2.1:53"}, "192.0.2.2:53", false},
      {{"[::]:5353"}, "192.0.2.2:53", true},  // the entry's own port is not compared
      {{"[::]:5353"}, "192.0.2.2:5353", false},
      {{}, "198.18.0.2:53", true},  // the adapter's DNS address
      {{}, "198.18.0.1:53", false},
      {{"192.0.2.1:5353"}, "192.0.2.1:5353", true},
  };
  for (const auto& c : cases) {
    auto l = BuildHijackList(c.entries, {P("198.18.0.1/30")}, {}, nullptr);
    ASSERT_TRUE(l.ok());
    // The null bridge is enough because ShouldHijackDns reads nothing but the list.
    Handler h(nullptr, *l, {}, {}, false);
    EXPECT_EQ(h.ShouldHijackDns(AP(c.dst)), c.hijacked) << c.dst;
  }
}

TEST(TunHijack, EchoAnsweredOnlyForTheAdapterPrefixes) {
  Handler h(nullptr, {}, {P("198.18.0.1/30")}, {P("fdfe::1/126")}, false);
  auto flow = [](const char* dst) { return tunstack::Flow{{}, {*net::IP::Parse(dst), 0}}; };
  EXPECT_TRUE(h.EchoLocally("icmp", flow("198.18.0.2")));
  EXPECT_TRUE(h.EchoLocally("icmpv6", flow("fdfe::3")));
  EXPECT_FALSE(h.EchoLocally("icmp", flow("203.0.113.9")));
  // With no prefixes at all, only the flag can make this echo local.
  Handler all(nullptr, {}, {}, {}, true);
  EXPECT_TRUE(all.EchoLocally("icmp", flow("203.0.113.9")));
}

}  // namespace
}  // namespace torvane::listener::tun::handler_test
