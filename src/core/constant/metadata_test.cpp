/*
 * Pins down the exact JSON text of the flow record and the results of its text, setter, copy and
 * swap operations. Several tests change one record step by step, so a step relies on what the
 * previous ones left in it and cannot be moved freely. Refused input is checked by comparing the
 * whole JSON form before and after the call.
 */
#include "core/constant/metadata.h"

#include <gtest/gtest.h>

#include "core/constant/version.h"

namespace torvane::constant::metadata_test {
namespace {

// For literals that are known to parse; the result is taken without a check.
net::IP MustIP(std::string_view s) { return net::IP::Parse(s).value(); }

TEST(Metadata, JsonFormOfEmptyRecord) {
  Metadata m;
  // The whole text is compared, so adding, renaming or reordering a key in ToJson shows up here.
  // Unset lists must print as null and invalid addresses as empty strings.
  EXPECT_EQ(
      m.MarshalJSON(),
      R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
      R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
      R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
      R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
      R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
}

TEST(Metadata, JsonFormOfFilledRecord) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::SOCKS5;
  m.SrcIP = MustIP("192.168.1.2");
  // The zone after the percent sign must survive into the JSON text.
  m.DstIP = MustIP("fe80::1%eth0");
  m.SrcGeoIP = std::vector<std::string>{"LAN"};
  // Set but empty: this has to print as [], where the unset list of the empty record prints as
  // null.
  m.DstGeoIP = std::vector<std::string>{};
  m.DstIPASN = "AS13335 <Cloud>";
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InIP = MustIP("127.0.0.1");
  m.InPort = 7890;
  m.InName = "mixed";
  m.InUser = "alice";
  m.Host = "example.com";
  m.DNSMode = DNSMode::DNSFakeIP;
  m.Uid = 1000;
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.RemoteDst = "93.184.216.34";
  m.DSCP = 46;
  // Filled to prove that the raw address does not appear in the expected text.
  m.RawSrcAddr = net::Addr::TCP(net::AddrPort(MustIP("192.168.1.2"), 50000));
  m.SniffHost = "www.example.com";
  EXPECT_EQ(
      m.MarshalJSON(),
      R"({"network":"udp","type":"Socks5","sourceIP":"192.168.1.2","destinationIP":"fe80::1%eth0",)"
      R"("sourceGeoIP":["LAN"],"destinationGeoIP":[],"sourceIPASN":"",)"
      R"("destinationIPASN":"AS13335 \u003cCloud\u003e","sourcePort":"50000","destinationPort":"443",)"
      R"("inboundIP":"127.0.0.1","inboundPort":"7890","inboundName":"mixed","inboundUser":"alice",)"
      R"("host":"example.com","dnsMode":"fake-ip","uid":1000,"process":"curl",)"
      R"("processPath":"/usr/bin/curl","specialProxy":"","specialRules":"",)"
      R"("remoteDestination":"93.184.216.34","dscp":46,"sniffHost":"www.example.com"})");
}

TEST(Metadata, TextOperations) {
  Metadata empty;
  EXPECT_EQ(empty.String(), "<nil>");
  EXPECT_EQ(empty.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(empty.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(empty.Valid());
  EXPECT_FALSE(empty.SourceValid());
  EXPECT_EQ(empty.AddrType(), AddrType::DomainName);

  Metadata named;
  named.Host = "example.com";
  // With both a host and an address present, the host must win in the three results below.
  named.DstIP = MustIP("1.2.3.4");
  named.DstPort = 443;
  EXPECT_EQ(named.String(), "example.com");
  EXPECT_EQ(named.RemoteAddress(), "example.com:443");
  EXPECT_EQ(named.AddrType(), AddrType::DomainName);

  Metadata v6;
  v6.DstIP = MustIP("2001:db8::1");
  v6.DstPort = 53;
  EXPECT_EQ(v6.RemoteAddress(), "[2001:db8::1]:53");
  EXPECT_EQ(v6.AddrType(), AddrType::IPv6);
  v6.DstIP = MustIP("::ffff:1.2.3.4");  // mapped counts as IPv6 until unmapped
  EXPECT_EQ(v6.AddrType(), AddrType::IPv6);
  EXPECT_EQ(v6.AddrPort(), net::AddrPort(MustIP("1.2.3.4"), 53));
  // The address is valid, but the network is still the default tcp, so there is no UDP address
  // yet.
  EXPECT_FALSE(v6.UDPAddr().has_value());
  v6.NetWork = NetWork::UDP;
  ASSERT_TRUE(v6.UDPAddr().has_value());
  EXPECT_EQ(v6.UDPAddr()->String(), "1.2.3.4:53");

  Metadata sniffed;
  sniffed.Host = "a.example";
  EXPECT_EQ(sniffed.RuleHost(), "a.example");
  // The sniffed name takes over although Host is still set.
  sniffed.SniffHost = "b.example";
  EXPECT_EQ(sniffed.RuleHost(), "b.example");
}

TEST(Metadata, SourceDetail) {
  Metadata m;
  m.SrcIP = MustIP("10.0.0.2");
  m.SrcPort = 4000;
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:4000");
  // From here the process and uid are switched on and off in turn, to cover each combination of
  // the two.
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:4000(curl)");
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:4000(curl, uid=1000)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "10.0.0.2:4000(uid=1000)");
  m.Process = "curl";
  // Address, process and uid are all still set, which proves that INNER overrides them.
  m.Type = Type::INNER;
  EXPECT_EQ(m.SourceDetail(), CoreName);
}

TEST(Metadata, SetRemoteAddress) {
  Metadata m;
  m.Host = "old.example";
  // The mapped address must be stored unmapped, or the kind below would be IPv6. The old host has
  // to go as well, since it would win over the address.
  ASSERT_TRUE(m.SetRemoteAddress("[::ffff:1.2.3.4]:80").ok());
  EXPECT_EQ(m.Host, "");
  EXPECT_EQ(m.DstIP, MustIP("1.2.3.4"));
  EXPECT_EQ(m.DstPort, 80);
  EXPECT_EQ(m.AddrType(), AddrType::IPv4);

  // 99999 is above 65535, so the port becomes 0 and the call still succeeds. The address from the
  // step before must be cleared.
  ASSERT_TRUE(m.SetRemoteAddress("example.com:99999").ok());
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DstPort, 0);

  ASSERT_TRUE(m.SetRemoteAddress("example.org:443").ok());
  // Taken from a record with a host and a port, so that even a partly applied change would differ
  // from it.
  const Metadata before = m;
  // Refused because there is no port to split off.
  EXPECT_FALSE(m.SetRemoteAddress("example.net").ok());
  EXPECT_EQ(m.MarshalJSON(), before.MarshalJSON());
  // A name that the resolver would cut at its NUL byte is refused, changing nothing.
  EXPECT_FALSE(m.SetRemoteAddress(std::string_view("localhost\0.example:80", 21)).ok());
  // This one splits well, but the space makes the host name check fail.
  EXPECT_FALSE(m.SetRemoteAddress("a b:80").ok());
  EXPECT_EQ(m.MarshalJSON(), before.MarshalJSON());
}

TEST(Metadata, SetRemoteAddr) {
  Metadata m;
  m.Host = "kept.example";
  // The address is unmapped on the way in, while the host set above stays and still decides
  // String.
  ASSERT_TRUE(m.SetRemoteAddr(net::Addr::TCP(net::AddrPort(MustIP("::ffff:5.6.7.8"), 8080))).ok());
  EXPECT_EQ(m.Host, "kept.example");
  EXPECT_EQ(m.DstIP, MustIP("5.6.7.8"));
  EXPECT_EQ(m.DstPort, 8080);
  EXPECT_EQ(m.String(), "kept.example");

  // An address that carries a host name goes through its text.
  Metadata n;
  ASSERT_TRUE(n.SetRemoteAddr(net::Addr("tcp", std::string("name.example:25"))).ok());
  EXPECT_EQ(n.Host, "name.example");
  EXPECT_EQ(n.DstPort, 25);

  // No address changes nothing.
  ASSERT_TRUE(n.SetRemoteAddr(net::Addr()).ok());
  EXPECT_EQ(n.Host, "name.example");
}

TEST(Metadata, PureCloneAndSwap) {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.com";
  m->DstIP = MustIP("1.2.3.4");
  m->DNSMode = DNSMode::DNSFakeIP;
  // Compares pointers: a fake-ip flow must come back as the same object, not as an equal copy.
  EXPECT_EQ(Pure(m), m);

  m->DNSMode = DNSMode::DNSMapping;
  MetadataPtr pure = Pure(m);
  EXPECT_NE(pure, m);
  EXPECT_EQ(pure->Host, "");
  EXPECT_EQ(pure->DstIP, m->DstIP);
  // The host was removed from the copy alone.
  EXPECT_EQ(m->Host, "example.com");

  m->DstIP = net::IP();  // nothing to dial by address
  EXPECT_EQ(Pure(m), m);

  MetadataPtr clone = m->Clone();
  clone->Host = "other";
  EXPECT_EQ(m->Host, "example.com");

  // ASN and geo-IP are given to the source only, so after the swap they must appear on the
  // destination and the source's list must be unset.
  Metadata s;
  s.SrcIP = MustIP("10.0.0.1");
  s.SrcPort = 1;
  s.SrcIPASN = "AS1";
  s.SrcGeoIP = std::vector<std::string>{"LAN"};
  s.DstIP = MustIP("8.8.8.8");
  s.DstPort = 53;
  s.Host = "dns.google";
  s.SwapSrcDst();
  EXPECT_EQ(s.SrcIP, MustIP("8.8.8.8"));
  EXPECT_EQ(s.SrcPort, 53);
  EXPECT_EQ(s.DstIPASN, "AS1");
  EXPECT_FALSE(s.SrcGeoIP.has_value());
  ASSERT_TRUE(s.DstGeoIP.has_value());
  EXPECT_EQ(s.DstGeoIP->front(), "LAN");
  EXPECT_EQ(s.Host, "dns.google");
}

}  // namespace
}  // namespace torvane::constant::metadata_test
