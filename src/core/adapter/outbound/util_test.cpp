/*
 * Checks the byte layout of SOCKS destinations, including the longest host name that fits, and the
 * way a server's UDP address is split, parsed and refused.
 */
#include "core/adapter/outbound/util.h"

#include <gtest/gtest.h>

namespace torvane::adapter::outbound::util_test {
namespace {

TEST(SerializesSocksAddr, Forms) {
  constant::Metadata name;
  name.Host = "abc";
  name.DstPort = 443;
  // The second 3 is the length of "abc", and port 443 is 0x01BB, sent high byte first.
  EXPECT_EQ(*SerializesSocksAddr(name), (std::vector<uint8_t>{3, 3, 'a', 'b', 'c', 0x01, 0xBB}));

  constant::Metadata v4;
  v4.DstIP = net::IP::V4(1, 2, 3, 4);
  v4.DstPort = 80;
  EXPECT_EQ(*SerializesSocksAddr(v4), (std::vector<uint8_t>{1, 1, 2, 3, 4, 0, 80}));

  constant::Metadata mapped;
  mapped.DstIP = *net::IP::Parse("::ffff:1.2.3.4");
  auto m = *SerializesSocksAddr(mapped);
  // 1 type byte, 16 address bytes and 2 port bytes make 19: the mapped address keeps its IPv6 form
  // instead of shrinking to 4 bytes.
  ASSERT_EQ(m.size(), 19u);
  EXPECT_EQ(m[0], 4);

  constant::Metadata none;
  none.DstPort = 1;
  EXPECT_EQ(*SerializesSocksAddr(none), (std::vector<uint8_t>{3, 0, 0, 1}));
}

TEST(SerializesSocksAddr, RefusesNamesLongerThan255Bytes) {
  constant::Metadata m;
  m.Host = std::string(255, 'a');
  EXPECT_EQ(SerializesSocksAddr(m)->size(), 1 + 1 + 255 + 2u);
  m.Host.push_back('a');
  // One more byte makes 256, which a single length byte cannot hold.
  EXPECT_TRUE(Is(SerializesSocksAddr(m).error(), ErrHostTooLong));
}

TEST(ResolveUDPAddr, SplitsAndResolves) {
  EXPECT_EQ(ResolveUDPAddr(Background(), "udp", "127.0.0.1", constant::DNSPrefer::IPv4Prefer)
                .error()
                .Text(),
            "address 127.0.0.1: missing port in address");
  auto ok = ResolveUDPAddr(Background(), "udp", "127.0.0.1:5353", constant::DNSPrefer::IPv4Prefer);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->String(), "127.0.0.1:5353");
  // 70000 is above 65535, the highest port.
  EXPECT_FALSE(
      ResolveUDPAddr(Background(), "udp", "127.0.0.1:70000", constant::DNSPrefer::IPv4Prefer).ok());
}

}  // namespace
}  // namespace torvane::adapter::outbound::util_test
