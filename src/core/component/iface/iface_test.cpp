/*
 * Tests interface lookup and address choice against an invented machine, so results do not depend
 * on the host. The fixture installs Machine before a test and goes back to the system's list after
 * it; both steps flush the cache, so no snapshot passes from one test to the next. The last cases
 * go through the dialer, which builds a local address from the same cache.
 */
#include "core/component/iface/iface.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "core/component/dialer/bind.h"

namespace torvane::iface::iface_test {
namespace {

// The byte count matters to the cache: IPv4 text gives four bytes, IPv6 text sixteen. The text
// must be valid, since the parse result is used unchecked.
std::vector<uint8_t> Mask(const char* text) {
  auto ip = net::IP::Parse(text);
  return {ip->Bytes().begin(), ip->Bytes().end()};
}

// eth1 (up): a link-local, a global IPv6 and two IPv4 prefixes, one with a broken mask;
// wg0 (down): an IPv4 address.
Result<std::vector<RawInterface>> Machine() {
  RawInterface eth;
  eth.info.Name = "eth1";
  eth.info.Index = 2;
  eth.info.Flags = IFF_UP;
  eth.addrs = {
      {*net::IP::Parse("fe80::1%eth1"), Mask("ffff:ffff:ffff:ffff::")},
      {*net::IP::Parse("2001:db8::5"), Mask("ffff:ffff:ffff:ffff::")},
      {*net::IP::Parse("169.254.3.3"), Mask("255.255.0.0")},
      {*net::IP::Parse("10.1.2.3"), Mask("255.255.255.0")},
      {*net::IP::Parse("10.9.9.9"), Mask("255.0.255.0")},  // non-contiguous: left out
      {*net::IP::Parse("::ffff:10.7.7.7"), Mask("255.255.255.255")},
  };
  RawInterface wg;
  wg.info.Name = "wg0";
  wg.info.Index = 3;
  // Flags stay 0, which makes the interface down, and the empty mask exercises the address-alone
  // case.
  wg.addrs = {{*net::IP::Parse("10.200.0.1"), {}}};
  return std::vector<RawInterface>{eth, wg};
}

class IfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { SetInterfaceSource(&Machine); }
  void TearDown() override { SetInterfaceSource(nullptr); }
};

TEST_F(IfaceTest, CacheByNameAndByAddress) {
  auto eth = ResolveInterface("eth1");
  ASSERT_TRUE(eth.ok());
  std::vector<std::string> prefixes;
  for (const auto& p : eth->Addresses) prefixes.push_back(p.String());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"fe80::1/64", "2001:db8::5/64", "169.254.3.3/16",
                                                "10.1.2.3/24", "10.7.7.7/32"}));
  EXPECT_TRUE(Is(ResolveInterface("eth7").error(), ErrIfaceNotFound));

  // A down interface is found by name only.
  EXPECT_TRUE(ResolveInterface("wg0").ok());
  EXPECT_TRUE(Is(ResolveInterfaceByAddr(*net::IP::Parse("10.200.0.1")).error(), ErrIfaceNotFound));
  EXPECT_FALSE(*IsLocalIp(*net::IP::Parse("10.200.0.1")));

  EXPECT_TRUE(*IsLocalIp(*net::IP::Parse("10.1.2.3")));
  EXPECT_TRUE(*IsLocalIp(*net::IP::Parse("::ffff:10.1.2.3")));
  EXPECT_FALSE(*IsLocalIp(*net::IP::Parse("10.1.2.4")));
  EXPECT_EQ(ResolveInterfaceByAddr(*net::IP::Parse("10.1.2.200"))->Name, "eth1");  // prefix match
  EXPECT_TRUE(Is(ResolveInterfaceByAddr(*net::IP::Parse("192.0.2.1")).error(), ErrIfaceNotFound));
}

TEST_F(IfaceTest, PickingAnAddress) {
  auto eth = *ResolveInterface("eth1");
  // A destination inside a prefix gets that prefix's address, even a link-local one.
  EXPECT_EQ(eth.PickIPv4Addr(*net::IP::Parse("169.254.9.9"))->Addr().String(), "169.254.3.3");
  EXPECT_EQ(eth.PickIPv6Addr(*net::IP::Parse("fe80::77"))->Addr().String(), "fe80::1");
  // Otherwise the first address of the family that is not link-local.
  EXPECT_EQ(eth.PickIPv4Addr(*net::IP::Parse("8.8.8.8"))->Addr().String(), "10.1.2.3");
  // fe80::1 comes first in the list but is link-local, so the next IPv6 address is taken.
  EXPECT_EQ(eth.PickIPv6Addr(net::IP())->Addr().String(), "2001:db8::5");
  auto wg = *ResolveInterface("wg0");
  // wg0 has only an IPv4 address, so there is no fallback of the wanted family.
  EXPECT_TRUE(Is(wg.PickIPv6Addr(net::IP()).error(), ErrAddrNotFound));

  struct Case {
    const char* network;
    const char* dst;
    const char* want;  // nullptr: "addr not found"
  } cases[] = {
      {"tcp4", "2001:db8::9", "tcp:10.1.2.3:80"},          {"udp6", "", "udp:[2001:db8::5]:80"},
      {"tcp", "2001:db8::9", "tcp:[2001:db8::5]:80"},      {"udp", "", "udp:10.1.2.3:80"},
      {"tcp", "::ffff:169.254.1.1", "tcp:169.254.3.3:80"}, {"ip", "", nullptr},
  };
  for (const Case& c : cases) {
    // Empty text means no destination and becomes an invalid address.
    net::IP dst = *c.dst ? *net::IP::Parse(c.dst) : net::IP();
    auto got = dialer::LookupLocalAddrFromIfaceName("eth1", c.network, dst, 80);
    if (!c.want) {
      EXPECT_TRUE(Is(got.error(), ErrAddrNotFound)) << c.network;
      continue;
    }
    // ASSERT leaves the test on failure, so got is not dereferenced without a value.
    ASSERT_TRUE(got.ok()) << c.network << " " << got.error().Text();
    EXPECT_EQ(got->Network() + ":" + got->String(), c.want) << c.network << " " << c.dst;
  }
}

}  // namespace
}  // namespace torvane::iface::iface_test
