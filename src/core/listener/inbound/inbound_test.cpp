/*
 * Checks how inbound targets become metadata, how additions edit it, and how the address filters
 * and listen settings answer. The metadata tests use a fresh object per case, while the filter
 * lists and the Tfo flag outlive a single call. The tests that set those therefore depend on the
 * order of their calls and put back values before they end.
 */
#include <gtest/gtest.h>

#include "core/listener/inbound/ipfilter.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inbound/metadata.h"

namespace torvane::adapter::inbound::inbound_test {
namespace {

namespace s5 = transport::socks5;

// The parse result is dereferenced unchecked, so the literal must be a valid address with a port.
net::Addr TCP(std::string_view ap) { return net::Addr::TCP(*net::AddrPort::Parse(ap)); }

TEST(InboundMetadata, SocksTargets) {
  // 255 is the longest name that the one-byte length field can announce.
  std::string long_name(255, 'a');
  std::vector<uint8_t> long_addr{s5::kAtypDomainName, 255};
  long_addr.insert(long_addr.end(), long_name.begin(), long_name.end());
  // The port goes high byte first: 0x1f * 256 + 0x90 = 7936 + 144 = 8080.
  long_addr.push_back(0x1f);
  long_addr.push_back(0x90);
  // A target fills either the host or the IP, and "invalid IP" is how an unset address prints. The
  // name with a NUL inside needs its explicit length of 21 (9 + 1 + 8 + 3), since a plain literal
  // would end at the NUL.
  struct Case {
    s5::Addr target;
    std::string host, ip;
    uint16_t port;
  } cases[] = {
      {s5::ParseAddr("example.com..:443"), "example.com", "invalid IP", 443},
      {s5::ParseAddr("[::ffff:1.2.3.4]:80"), "", "1.2.3.4", 80},
      {s5::ParseAddr("[2001:db8::1]:53"), "", "2001:db8::1", 53},
      {s5::Addr::FromBytes(long_addr), long_name, "invalid IP", 8080},
      {s5::Addr::FromBytes(std::vector<uint8_t>{9, 1, 2}), "", "invalid IP", 0},
      // Names that the rules and the resolver would read differently give no destination.
      {s5::ParseAddr(std::string_view("localhost\0.example:80", 21)), "", "invalid IP", 0},
      {s5::ParseAddr("a b:80"), "", "invalid IP", 0},
      {s5::ParseAddr(".example:80"), "", "invalid IP", 0},
      {s5::ParseAddr("...:80"), "", "invalid IP", 0},
  };
  for (const Case& c : cases) {
    constant::Metadata m;
    ParseSocksAddr(c.target, m);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.String(), c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
}

TEST(InboundMetadata, HTTPTargets) {
  // A missing port becomes 80. A refused host also loses its port, so "a..example:443" expects 0
  // rather than 443, whereas a port out of range keeps the host.
  struct Case {
    std::string host, want_host, want_ip;
    uint16_t port;
  } cases[] = {
      {"example.com", "example.com", "invalid IP", 80},
      {"example.com.:8080", "example.com", "invalid IP", 8080},
      {"[2001:db8::1]:8443", "", "2001:db8::1", 8443},
      {"1.2.3.4", "", "1.2.3.4", 80},
      {"a..example:443", "", "invalid IP", 0},
      {"a\tb:443", "", "invalid IP", 0},
      {":443", "", "invalid IP", 0},
      {"example.com:0", "example.com", "invalid IP", 0},
      {"example.com:65536", "example.com", "invalid IP", 0},  // no port: the listener refuses it
  };
  for (const Case& c : cases) {
    constant::Metadata m;
    ParseHTTPAddr(c.host, m);
    EXPECT_EQ(m.Host, c.want_host) << c.host;
    EXPECT_EQ(m.DstIP.String(), c.want_ip) << c.host;
    EXPECT_EQ(m.DstPort, c.port) << c.host;
  }
}

TEST(InboundAdditions, AppliedInOrderAfterAddresses) {
  constant::Metadata m;
  // The mapped source address must come out as plain IPv4.
  ApplyAdditions(m, {WithInName("a"), WithInName("b"), WithSrcAddr(TCP("[::ffff:10.0.0.1]:5")),
                     WithSpecialRules(""), Placeholder()});
  EXPECT_EQ(m.InName, "b");
  EXPECT_EQ(m.SrcIP.String(), "10.0.0.1");
  EXPECT_EQ(m.SrcPort, 5);
  // An unreadable address changes nothing.
  WithInAddr(net::Addr())(m);
  EXPECT_FALSE(m.InIP.IsValid());
}

TEST(InboundGate, AllowedAndDisallowedPrefixes) {
  SetAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrAllowed(TCP("10.0.0.2:1")));  // an empty allowed list refuses all
  // Both families are listed, so from here on a refusal of a valid address can only come from the
  // disallowed list.
  SetAllowedIPs({*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
  SetDisAllowedIPs({*net::Prefix::Parse("192.168.1.0/24")});
  EXPECT_FALSE(IsRemoteAddrAllowed(TCP("192.168.1.5:1")));
  // A mapped address has to match the IPv4 prefix just as its plain form does.
  EXPECT_FALSE(IsRemoteAddrAllowed(TCP("[::ffff:192.168.1.5]:1")));
  EXPECT_TRUE(IsRemoteAddrAllowed(TCP("10.0.0.2:1")));
  EXPECT_FALSE(IsRemoteAddrAllowed(net::Addr()));
  SetDisAllowedIPs({});
  SetSkipAuthPrefixes({*net::Prefix::Parse("127.0.0.0/8")});
  EXPECT_TRUE(SkipAuthRemoteAddr(TCP("127.0.0.9:1")));
  EXPECT_FALSE(SkipAuthRemoteAddr(net::Addr()));
  SetSkipAuthPrefixes({});
}

TEST(InboundListen, PreResolveAndSettings) {
  EXPECT_EQ(*PreResolve("tcp6", "localhost:7890"), "[::1]:7890");
  EXPECT_EQ(*PreResolve("udp", "localhost:53"), "127.0.0.1:53");
  EXPECT_EQ(PreResolve("tcp", "example.com:80").error().Text(),
            "invalid network address: example.com:80");
  // A network that is not IP based passes its address through unresolved.
  EXPECT_EQ(*PreResolve("unix", "example.com:80"), "example.com:80");
  EXPECT_EQ(*PreResolve("tcp", ":80"), ":80");
  EXPECT_FALSE(Tfo());
  SetTfo(true);
  EXPECT_TRUE(Tfo());
  // Port 0 lets the system pick a free port, so the test cannot collide with one in use.
  auto l = Listen("tcp", "localhost:0");
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ((*l)->Address().AddrPort().Addr().String(), "127.0.0.1");
  (*l)->Close();
  SetTfo(false);
  EXPECT_FALSE(Tfo());
}

}  // namespace
}  // namespace torvane::adapter::inbound::inbound_test
