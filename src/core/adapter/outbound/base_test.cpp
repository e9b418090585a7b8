/*
 * Checks the defaults of Base without a server: the dial options derived from its settings, the
 * unsupported operations, the JSON form and the UDP destination lookup. Settings builds the record
 * that the tests start from.
 */
#include "core/adapter/outbound/base.h"

#include <gtest/gtest.h>

#include "core/common/encoding/json.h"

namespace torvane::adapter::outbound::base_test {
namespace {

BaseOption Settings(std::string iface, int32_t mark, std::string_view ip_version, bool tfo,
                    bool mptcp) {
  BaseOption o;
  o.Name = "node";
  o.Addr = "example.com:443";
  o.Type = constant::AdapterType::Socks5;
  o.Interface = std::move(iface);
  o.RoutingMark = mark;
  // UnmarshalText returns an Error that converts to true on failure, so this expects success, even
  // for the unknown text "foo" used below.
  EXPECT_FALSE(o.Prefer.UnmarshalText(ip_version));
  o.TFO = tfo;
  o.MPTCP = mptcp;
  return o;
}

TEST(Base, DialOptionsFollowTheSettings) {
  // Here count is the number of options produced, while network and prefer hold 4, 6 or 0 for no
  // restriction. The "eth0" row gives 3 from interface, mark and single stack; the "ipv4-prefer"
  // row gives 3 from preference, TFO and MPTCP.
  struct Case {
    const char* iface;
    int32_t mark;
    const char* ip_version;
    bool tfo, mptcp;
    size_t count;
    int network, prefer;
  } cases[] = {
      {"", 0, "dual", false, false, 0, 0, 0},
      {"eth0", 7, "ipv4", false, false, 3, 4, 0},
      {"", 0, "ipv6", false, false, 1, 6, 0},
      {"", 0, "IPV6-PREFER", false, false, 1, 0, 6},
      {"", 0, "ipv4-prefer", true, true, 3, 0, 4},
      {"", 0, "foo", false, false, 0, 0, 0},  // unknown texts mean dual stack
  };
  for (const auto& c : cases) {
    Base b(Settings(c.iface, c.mark, c.ip_version, c.tfo, c.mptcp));
    auto options = b.DialOptions();
    EXPECT_EQ(options.size(), c.count) << c.ip_version;
    // Applying the options to a record checks their effect, which the count alone would not show.
    dialer::option rec = dialer::ApplyOptions(options);
    EXPECT_EQ(rec.interfaceName, c.iface);
    EXPECT_EQ(rec.routingMark, c.mark);
    EXPECT_EQ(rec.network, c.network) << c.ip_version;
    EXPECT_EQ(rec.prefer, c.prefer) << c.ip_version;
    EXPECT_EQ(rec.tfo, c.tfo);
    EXPECT_EQ(rec.mpTcp, c.mptcp);
  }
}

TEST(Base, DefaultsAndJson) {
  Base b(Settings("", 0, "dual", false, false));
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(Is(b.DialContext(Background(), m).error(), ErrNoSupport));
  EXPECT_TRUE(Is(b.ListenPacketContext(Background(), m).error(), ErrNoSupport));
  EXPECT_EQ(b.ListenPacketContext(Background(), m).error().Text(), "no support");

  BaseOption direct;
  direct.Type = constant::AdapterType::Direct;
  Base d(direct);
  Json j = d.MarshalJSON();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "id");
  // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(j["type"], "Direct");
  // Equal settings still give different identifiers, since each construction draws its own.
  EXPECT_NE(Base(direct).Id(), d.Id());
}

TEST(Base, ResolveUDPKeepsAKnownAddress) {
  Base b(Settings("", 0, "dual", false, false));
  constant::Metadata m;
  // The .invalid domain is reserved and does not resolve, so success here shows that the known
  // address bypassed the lookup.
  m.Host = "name.invalid";
  m.DstIP = net::IP::V4(10, 0, 0, 1);
  EXPECT_FALSE(b.ResolveUDP(Background(), m));
  EXPECT_EQ(m.DstIP, net::IP::V4(10, 0, 0, 1));

  // DstIP starts unset here, so this case takes the resolving branch, and a literal address has to
  // come back as itself.
  constant::Metadata literal;
  literal.Host = "127.0.0.2";
  EXPECT_FALSE(b.ResolveUDP(Background(), literal));
  EXPECT_EQ(literal.DstIP, net::IP::V4(127, 0, 0, 2));
}

}  // namespace
}  // namespace torvane::adapter::outbound::base_test
