/*
 * Pins the address types through their public interface: text forms, error texts, classification,
 * stepping, ordering and hashing. The larger tests run a table of literals through one function
 * and stream the input into the failure message, so that a broken row can be identified. Error
 * texts are compared whole, so rewording a parser message breaks a row here. The parse tables
 * check the result with ASSERT before they touch its value or error, because going on after a
 * wrong outcome would read the side that is not there.
 */
#include "core/common/net/addr.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace torvane::net::addr_test {
namespace {

TEST(IPTest, ParseAndPrintRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      // One zero group is not compressed; the longest run wins, the first on a tie.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%12", "fe80::1%12"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip.ok()) << c.in << ": " << ip.error().Text();
    EXPECT_EQ(ip->String(), c.out) << c.in;
    // Parsing the printed text rather than the input again shows that the canonical form loses
    // nothing, the zone included.
    auto again = IP::Parse(ip->String());
    ASSERT_TRUE(again.ok()) << c.out;
    EXPECT_EQ(*again, *ip) << c.out;
  }
}

// Each message quotes the whole input and, in some cases, the rest of the text from the point of
// failure. In 1..3.4 the second field is empty, so the rest is .3.4. The text abc has no dot,
// colon or percent sign and gets the general message, while example.com has a dot and fails on its
// first letter. 1:2:3:4::5:6:7:8 already has eight groups, which leaves nothing for the :: to
// stand for.
TEST(IPTest, ParseRejects) {
  struct Case {
    const char* in;
    const char* text;
  };
  const Case cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1.2.3.04", "ParseAddr(\"1.2.3.04\"): IPv4 field has octet with leading zero"},
      {"1..3.4", "ParseAddr(\"1..3.4\"): IPv4 field must have at least one digit (at \".3.4\")"},
      {"1.2.3.", "ParseAddr(\"1.2.3.\"): IPv4 field must have at least one digit"},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"example.com", "ParseAddr(\"example.com\"): unexpected character (at \"example.com\")"},
      {"abc", "ParseAddr(\"abc\"): unable to parse IP"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): IPv6 address too long (at \":9\")"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::", "ParseAddr(\"12345::\"): IPv6 field has value >=2^16 (at \"12345::\")"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")"},
      {"1:2:3:4:5:6:7:8::", "ParseAddr(\"1:2:3:4:5:6:7:8::\"): IPv6 address too long (at \"::\")"},
      {"1:2:3:4::5:6:7:8",
       "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one field of zeros"},
      {"::ffff:1.2.3.256", "ParseAddr(\"::ffff:1.2.3.256\"): IPv4 field has value >255"},
      {"[::1]",
       "ParseAddr(\"[::1]\"): each colon-separated field must have at least one digit (at "
       "\"[::1]\")"},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    // The streamed part is evaluated only when the assertion fails, which means the parse
    // succeeded, so there is a value to print.
    ASSERT_FALSE(ip.ok()) << c.in << " parsed as " << ip->String();
    EXPECT_EQ(ip.error().Text(), c.text) << c.in;
  }
}

// Covers the two views of an IPv4 address, four bytes of its own or the tail of a mapped IPv6
// address, and the conversions between them.
TEST(IPTest, MappedUnmapAndForms) {
  auto mapped = *IP::Parse("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IP::V4(10, 1, 2, 3));
  EXPECT_EQ(IP::V4(10, 1, 2, 3).Unmap(), IP::V4(10, 1, 2, 3));
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  // As16 widens IPv4 to the mapped form, so the byte arrays match even though the two IP values
  // compare unequal below.
  EXPECT_EQ(IP::V4(10, 1, 2, 3).As16(), mapped.As16());
  EXPECT_NE(IP::V4(10, 1, 2, 3), mapped);  // the families differ until unmapped
  EXPECT_EQ(IP::V4(1, 2, 3, 4).Bytes().size(), 4u);
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_EQ(IP().String(), "invalid IP");
  // Five bytes are neither an IPv4 nor an IPv6 length, so the result is the invalid IP rather than
  // a truncated or padded one.
  EXPECT_FALSE(IP::FromBytes(std::vector<uint8_t>(5)).IsValid());
  EXPECT_EQ(IP::FromBytes(std::vector<uint8_t>{8, 8, 4, 4}).String(), "8.8.4.4");
  auto z = IP::Parse("fe80::1")->WithZone("en0");
  EXPECT_EQ(z.String(), "fe80::1%en0");
  // A zone has meaning only on IPv6; on an IPv4 address it is dropped and the text stays the same.
  EXPECT_EQ(IP::V4(1, 2, 3, 4).WithZone("x").String(), "1.2.3.4");
}

TEST(IPTest, Classification) {
  struct Case {
    const char* ip;
    // The rows fill these flags by position, so their order must match both the columns of the
    // table and the checks in the loop.
    bool unspecified, loopback, priv, multicast, llu, llm, global;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false, false, false},
      {"::", true, false, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, false, false},
      {"::1", false, true, false, false, false, false, false},
      {"::ffff:127.0.0.1", false, true, false, false, false, false, false},
      {"10.0.0.1", false, false, true, false, false, false, true},
      {"172.16.0.1", false, false, true, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, false, true},
      {"192.168.1.1", false, false, true, false, false, false, true},
      {"fd00::1", false, false, true, false, false, false, true},
      {"224.0.0.251", false, false, false, true, false, true, false},
      {"239.1.1.1", false, false, false, true, false, false, false},
      {"ff02::1", false, false, false, true, false, true, false},
      {"ff05::1", false, false, false, true, false, false, false},
      {"169.254.1.1", false, false, false, false, true, false, false},
      {"fe80::1", false, false, false, false, true, false, false},
      {"255.255.255.255", false, false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    IP ip = *IP::Parse(c.ip);
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.llu) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalMulticast(), c.llm) << c.ip;
    EXPECT_EQ(ip.IsGlobalUnicast(), c.global) << c.ip;
  }
  EXPECT_FALSE(IP().IsUnspecified());
  EXPECT_FALSE(IP().IsGlobalUnicast());
}

TEST(IPTest, NextPrevCarryAndOverflow) {
  EXPECT_EQ(IP::Parse("1.2.3.255")->Next().String(), "1.2.4.0");
  EXPECT_EQ(IP::Parse("1.2.4.0")->Prev().String(), "1.2.3.255");
  EXPECT_FALSE(IP::Parse("255.255.255.255")->Next().IsValid());
  EXPECT_FALSE(IP::Parse("0.0.0.0")->Prev().IsValid());
  // The low 16 bits are all ones, so the carry crosses a group boundary and sets the next group to
  // 1.
  EXPECT_EQ(IP::Parse("::ffff")->Next().String(), "::1:0");
  EXPECT_FALSE(IP::Parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->Next().IsValid());
  EXPECT_FALSE(IP::Parse("::")->Prev().IsValid());
  // Only the number changes; the zone is carried over to the neighbour.
  EXPECT_EQ(IP::Parse("fe80::1%eth0")->Next().String(), "fe80::2%eth0");
}

TEST(IPTest, OrderAndHash) {
  IP invalid;
  IP v4a = IP::V4(1, 2, 3, 4), v4b = IP::V4(1, 2, 3, 5);
  IP v6 = *IP::Parse("::1"), v6z = *IP::Parse("::1%a");
  EXPECT_LT(invalid, v4a);
  EXPECT_LT(v4a, v4b);
  EXPECT_LT(v4b, v6);  // every IPv4 before every IPv6
  // The family decides before the bytes do: compared by bytes alone, 255 would sort after 0 and
  // the order would be reversed.
  EXPECT_LT(*IP::Parse("255.255.255.255"), *IP::Parse("::"));
  // The bytes are equal here, so the zone decides, and an empty zone sorts before a named one.
  EXPECT_LT(v6, v6z);
  // v4a is listed twice, so five entries leave four. ::1 and ::1%a both stay because the zone is
  // part of equality.
  std::unordered_set<IP> set{v4a, v4b, v6, v6z, v4a};
  EXPECT_EQ(set.size(), 4u);
  // The port takes part in equality too: ports 1 and 2 on one address are two entries, and the
  // repeated port 1 adds none.
  std::unordered_set<AddrPort> aps{AddrPort(v4a, 1), AddrPort(v4a, 2), AddrPort(v4a, 1)};
  EXPECT_EQ(aps.size(), 2u);
}

// The port must be a decimal number that fits 16 bits, so 65535 passes and 65536 fails. Brackets
// are required around IPv6 and refused around IPv4. In host:80 the port is fine, so the error is
// the one from the address parser.
TEST(AddrPortTest, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: must fail with `err`
    const char* err;
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", nullptr},
      {"[::1]:443", "[::1]:443", nullptr},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53", nullptr},
      {"[::ffff:1.2.3.4]:0", "[::ffff:1.2.3.4]:0", nullptr},
      {"1.2.3.4:65535", "1.2.3.4:65535", nullptr},
      {"1.2.3.4", nullptr, "invalid ip:port \"1.2.3.4\", not an ip:port"},
      {"1.2.3.4:65536", nullptr, "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
      {"1.2.3.4:", nullptr, "invalid port \"\" parsing \"1.2.3.4:\""},
      {"1.2.3.4:-1", nullptr, "invalid port \"-1\" parsing \"1.2.3.4:-1\""},
      {"::1:80", nullptr,
       "invalid ip:port \"::1:80\", square brackets are required for IPv6 addresses"},
      {"[1.2.3.4]:80", nullptr,
       "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses"},
      {"host:80", nullptr, "ParseAddr(\"host\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::Parse(c.in);
    if (c.out) {
      ASSERT_TRUE(ap.ok()) << c.in << ": " << ap.error().Text();
      EXPECT_EQ(ap->String(), c.out);
    } else {
      ASSERT_FALSE(ap.ok()) << c.in;
      EXPECT_EQ(ap.error().Text(), c.err) << c.in;
    }
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_EQ(Addr::TCP(*AddrPort::Parse("1.2.3.4:5")).String(), "1.2.3.4:5");
  // Addr checks the validity of its address before printing, so the text is empty here and not the
  // "invalid AddrPort" seen above.
  EXPECT_EQ(Addr::TCP(AddrPort()).String(), "");
  EXPECT_EQ(Addr::Unix("/run/x.sock").String(), "/run/x.sock");
}

TEST(PrefixTest, ParseContainsMask) {
  auto p = Prefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->String(), "10.1.2.3/8");  // kept as written
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(IP::V4(10, 255, 0, 1)));
  EXPECT_FALSE(p->Contains(IP::V4(11, 0, 0, 1)));
  EXPECT_FALSE(p->Contains(*IP::Parse("::ffff:10.0.0.1")));  // other family

  // 33 bits are the first two groups plus the top bit of the third. That bit is clear in 7fff and
  // set in 8000, so the first address is inside and the second outside.
  auto q = *Prefix::Parse("2001:db8::/33");
  EXPECT_TRUE(q.Contains(*IP::Parse("2001:db8:7fff::1")));
  EXPECT_FALSE(q.Contains(*IP::Parse("2001:db8:8000::1")));
  EXPECT_TRUE(q.Contains(*IP::Parse("2001:db8::1%eth0")));  // zones do not matter
  // 35 bits leave three bits of the third group: ffff keeps its top 111 and becomes e000.
  EXPECT_EQ(Prefix::Parse("2001:db8:ffff::/35")->Masked().String(), "2001:db8:e000::/35");
  // With a length of zero no bit is compared, so every IPv4 address matches.
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(IP::V4(1, 2, 3, 4)));
  EXPECT_TRUE(Prefix::Parse("1.2.3.4/32")->Contains(IP::V4(1, 2, 3, 4)));
  EXPECT_FALSE(Prefix::Parse("1.2.3.4/32")->Contains(IP::V4(1, 2, 3, 5)));

  // In order: no length, a length above 32, one above 128, an empty one, a leading zero, a
  // non-digit, a zone in the address, and an address that does not parse.
  const char* bad[] = {"10.0.0.0",    "10.0.0.0/33", "::/129",         "10.0.0.0/",
                       "10.0.0.0/08", "10.0.0.0/a",  "fe80::%eth0/64", "x/8"};
  for (const char* b : bad) EXPECT_FALSE(Prefix::Parse(b).ok()) << b;
  EXPECT_EQ(Prefix::Parse("10.0.0.0/33").error().Text(),
            "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range");
  EXPECT_FALSE(Prefix().IsValid());
}

// Splitting looks only at brackets and colons, and does not validate either half: a service name
// such as https, an empty host and an empty port are accepted.
TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // the text after "address <in>: "
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", nullptr},
      {"example.com:https", "example.com", "https", nullptr},
      {"[::1]:53", "::1", "53", nullptr},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"[]:80", "", "80", nullptr},
      {"1.2.3.4", nullptr, nullptr, "missing port in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "missing port in address"},
      {"::1:80", nullptr, nullptr, "too many colons in address"},
      {"[::1]:80:90", nullptr, nullptr, "too many colons in address"},
      {"[::1:80", nullptr, nullptr, "missing ']' in address"},
      {"a[b]:80", nullptr, nullptr, "unexpected '[' in address"},
      {"[a[b]:80", nullptr, nullptr, "unexpected '[' in address"},
      {"ab]:80", nullptr, nullptr, "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), std::string("address ") + c.in + ": " + c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
  // Joining restores the brackets that splitting removes, so an IPv6 host survives both steps.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

}  // namespace
}  // namespace torvane::net::addr_test
