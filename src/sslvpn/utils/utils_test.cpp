/*
 * Checks the address, packet and DNS helpers, and beyond them the DTLS datagram sorting, the
 * dead-peer intervals and the smoothed traffic rates. The packet test builds its input with
 * DnsPacket, so its offsets rely on that layout: 20 bytes of IPv4, 8 of UDP, then the DNS message.
 * The rate test passes in its own time points and so needs no waiting.
 */
#include "sslvpn/utils/utils.h"

#include <gtest/gtest.h>

#include "sslvpn/golantrel/lantrel.h"
#include "sslvpn/vpn/dtls.h"
#include "sslvpn/vpn/tunnel.h"

namespace torvane::sslvpn::utils_test {
namespace {

TEST(Utils, NetworksFromAddressAndNetmask) {
  EXPECT_EQ(*utils::IpMask2CIDR("10.1.2.3", "255.255.255.0"), "10.1.2.3/24");
  EXPECT_EQ(*utils::IpMaskToCIDR("0.0.0.0/0.0.0.0"), "0.0.0.0/0");
  // 8 + 8 + 1 leading ones make 17.
  EXPECT_EQ(*utils::IpMaskToCIDR("192.168.0.0/255.255.128.0"), "192.168.0.0/17");
  // Each of these would count as /0 and take every destination.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/255.0.255.0", "10.0.0.0/banana", "nope/255.0.0.0"})
    EXPECT_FALSE(utils::IpMaskToCIDR(bad).ok()) << bad;
  auto p = utils::ParsePrefix4("10.1.2.3/24");
  EXPECT_EQ(p->Address, "10.1.2.0");
  EXPECT_EQ(p->Bits, 24);
  EXPECT_FALSE(utils::ParsePrefix4("10.1.2.3/33").ok());
}

TEST(Utils, MasterSecret) {
  auto a = utils::MakeMasterSecret(), b = utils::MakeMasterSecret();
  ASSERT_EQ(a->size(), 48u);
  EXPECT_EQ((*a)[0], 0xFE);
  EXPECT_EQ((*a)[1], 0xFD);
  // The first two bytes are fixed, so the difference has to come from the 46 random ones.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(utils::Hex(*a).size(), 96u);
  EXPECT_EQ(utils::Hex(*a).substr(0, 4), "fefd");
}

// An IPv4/UDP packet from 10.0.0.53:53 carrying a DNS answer for name with the given A records.
std::vector<uint8_t> DnsPacket(const std::string& name,
                               const std::vector<std::array<uint8_t, 4>>& as) {
  std::vector<uint8_t> dns = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<uint8_t>(as.size()),
                              0,    0,    0,    0};
  size_t start = 0;
  // Writes each label as a length byte and its text: "a.example" becomes 1, "a", 7, "example".
  // After the last label start is one past the size, which ends the loop.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    dns.push_back(static_cast<uint8_t>(dot - start));
    dns.insert(dns.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // The first zero ends the name; type 1 (A) and class 1 (IN) follow.
  dns.insert(dns.end(), {0, 0, 1, 0, 1});
  // Each record takes its name from the question through a pointer to offset 12, just past the DNS
  // header; 60 is the TTL and 4 the data length.
  for (const auto& a : as)
    dns.insert(dns.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]});
  // 0x45 is version 4 with a 20-byte header, 17 is UDP and 0x9c40 is port 40000. The length and
  // checksum fields can stay zero because the readers do not look at them.
  std::vector<uint8_t> p = {0x45, 0,  0,  0, 0, 0, 0, 0,  64,   17,   0, 0, 10, 0,
                            0,    53, 10, 0, 0, 2, 0, 53, 0x9c, 0x40, 0, 0, 0,  0};
  p.insert(p.end(), dns.begin(), dns.end());
  return p;
}

TEST(Utils, PacketAndDnsReading) {
  auto pkt = DnsPacket("a.example", {{{1, 2, 3, 4}}, {{5, 6, 7, 8}}});
  auto ports = utils::ResolvePacket(pkt);
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->Src, "10.0.0.53");
  EXPECT_EQ(ports->SrcPort, 53);
  EXPECT_EQ(ports->DstPort, 40000);
  // The ports need bytes 20 to 23; with 22 bytes the destination port is missing, so there is no
  // result at all.
  EXPECT_FALSE(utils::ResolvePacket(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 22)));
  auto dns = utils::ReadDnsAnswer(pkt);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->Name, "a.example");
  EXPECT_EQ(dns->A, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  // A compression pointer that points at itself ends the reading instead of looping.
  pkt[28 + 12] = 0xC0;
  // 28 skips the IPv4 and UDP headers, so the question's name at DNS offset 12 now points to
  // offset 12. ReadName gives up at the 33rd jump.
  pkt[28 + 13] = 12;
  EXPECT_FALSE(utils::ReadDnsAnswer(pkt));
}

TEST(Dtls, CipherSuiteSessionIdAndDatagrams) {
  EXPECT_EQ(vpn::DtlsCipherSuite("ECDHE-RSA-AES256-GCM-SHA384"), 0xC030);
  EXPECT_EQ(vpn::DtlsCipherSuite("ECDHE-RSA-AES128-GCM-SHA256"), 0xC02F);
  EXPECT_EQ(vpn::DtlsCipherSuite("AES128-GCM-SHA256"), 0x009C);  // what ocserv picks
  EXPECT_EQ(vpn::DtlsCipherSuite(""), 0xC02B);
  // A digit without a partner is dropped; in the next case the first pair that is not hex ends the
  // decoding and the bytes before it stay.
  EXPECT_EQ(vpn::DecodeSessionId("0a1B2"), (std::vector<uint8_t>{0x0a, 0x1b}));
  EXPECT_EQ(vpn::DecodeSessionId("0a1bzz3c"), (std::vector<uint8_t>{0x0a, 0x1b}));
  using A = vpn::DatagramAction;
  EXPECT_EQ(vpn::ClassifyDatagram({}), A::kIgnore);
  // The first byte of each sample is its type; dpd carries two more bytes to show that a payload
  // does not change the choice.
  const uint8_t data[] = {0, 0x45}, dpd[] = {3, 9, 9}, resp[] = {4}, bye[] = {5}, ka[] = {7};
  EXPECT_EQ(vpn::ClassifyDatagram(data), A::kDeliver);
  EXPECT_EQ(vpn::ClassifyDatagram(dpd), A::kAnswerDpd);
  EXPECT_EQ(vpn::ClassifyDatagram(resp), A::kDpdResponse);
  EXPECT_EQ(vpn::ClassifyDatagram(bye), A::kEnd);
  EXPECT_EQ(vpn::ClassifyDatagram(ka), A::kIgnore);
}

TEST(Tunnel, DeadPeerDetectionTimes) {
  using std::chrono::seconds;
  // 30 gives 25, five seconds less, and a second value of 10 lowers that to 10. For 12 the result
  // is 10 rather than 7, so the five-second margin does not hold for small values.
  EXPECT_EQ(vpn::DpdInterval(30, 30), seconds(25));
  EXPECT_EQ(vpn::DpdInterval(30, 10), seconds(10));
  EXPECT_EQ(vpn::DpdInterval(12, 0), seconds(10));
  // No DPD from the gateway: 30 s, not an idle tunnel ended after 5 s.
  EXPECT_EQ(vpn::DetectionSeconds(0), 30);
  EXPECT_EQ(vpn::DpdInterval(0, 0), seconds(25));
}

TEST(Traffic, SmoothedRates) {
  TrafficState s;
  s.last_time = TimePoint{} + std::chrono::seconds(100);
  auto first = SampleCounters(s, 1'000'000, 0, s.last_time + std::chrono::seconds(1));
  // A new sample weighs 35 percent: 1,000,000 bytes in one second on a stored rate of 0 give
  // 350000.
  EXPECT_EQ(first.up, 350000);
  EXPECT_EQ(first.down, 0);
  auto second = SampleCounters(s, 1'000'000, 0, s.last_time + std::chrono::seconds(1));
  // The counter did not move, so the stored rate keeps 65 percent: 350000 * 0.65 = 227500.
  EXPECT_EQ(second.up, 227500);
  auto same_time = SampleCounters(s, 5'000'000, 0, s.last_time);
  EXPECT_EQ(same_time.up, 227500);  // no time passed: the stored rates
  EXPECT_FALSE(SampleTraffic(nullptr, Now()).ok);
}

}  // namespace
}  // namespace torvane::sslvpn::utils_test
