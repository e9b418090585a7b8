#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/component/iface/iface.h"
#include "core/dns/dhcp/dhcp.h"
#include "core/dns/system_client.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::dns::dhcp_client_test {
namespace {

using torvane::testing::HaveProgram;
torvane::testing::CommandResult Sh(const std::string& c) { return torvane::testing::Run(c); }

TEST(DHCPCodecTest, DiscoverAndOfferReading) {
  const uint8_t mac[] = {2, 0, 0, 0, 0, 7};
  auto d = dhcp::BuildDiscover(mac, 0x01020304);
  ASSERT_TRUE(d.ok());
  auto r = dhcp::ParseReply(*d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, 1);
  EXPECT_EQ(r->xid, 0x01020304u);
  EXPECT_EQ(r->message_type, dhcp::kDiscover);
  EXPECT_EQ((*d)[10], 0x80) << "broadcast flag";
  EXPECT_FALSE(dhcp::BuildDiscover(std::vector<uint8_t>(17), 1).ok());

  // An offer with two DNS options (joined) and a hostile one running past the end.
  std::vector<uint8_t> offer(*d);
  offer.resize(240);
  offer[0] = 2;
  for (uint8_t b : {53, 1, 2, 6, 4, 10, 0, 0, 1, 6, 6, 10, 0, 0, 2, 9, 9, 255}) offer.push_back(b);
  r = dhcp::ParseReply(offer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message_type, dhcp::kOffer);
  auto servers = dhcp::DNSServers(r->dns);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].String(), "10.0.0.1");
  EXPECT_EQ(servers[1].String(), "10.0.0.2");  // the trailing 2 bytes are dropped

  std::vector<uint8_t> cut(offer.begin(), offer.begin() + 246);
  cut.push_back(200);  // option 6 claims 200 bytes
  EXPECT_FALSE(dhcp::ParseReply(std::vector<uint8_t>(cut.begin(), cut.end())));
  EXPECT_FALSE(dhcp::ParseReply(std::vector<uint8_t>(239, 0)));
}

// A dnsmasq DHCP server in a network namespace at the far end of a veth pair whose near end
// stays here with an address of the same subnet, so that the client's DISCOVER goes out of it.
class DHCPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!HaveProgram("ip") || !HaveProgram("dnsmasq"))
      TORVANE_SKIP_WITHOUT_PEER() << "needs ip and dnsmasq";
    const int id = getpid() % 10000;
    ns = "tvdhcp" + std::to_string(id);
    near = "tvd" + std::to_string(id) + "c";
    const std::string far = "tvd" + std::to_string(id) + "s";
    net = "10.201." + std::to_string(id % 250) + ".";
    ASSERT_EQ(Sh("ip netns add " + ns + " && ip link add " + near + " type veth peer name " + far +
                 " && ip link set " + far + " netns " + ns + " && ip addr add " + net +
                 "2/24 dev " + near + " && ip link set " + near + " up && ip -n " + ns +
                 " addr add " + net + "1/24 dev " + far + " && ip -n " + ns + " link set " + far +
                 " up && ip -n " + ns + " link set lo up")
                  .status,
              0);
    ready = true;
    iface::FlushCache();
    farIface = far;
  }
  void StartServer(const std::string& dns_option) {
    const std::string d = dir.Path();
    ASSERT_EQ(Sh("ip netns exec " + ns + " dnsmasq --pid-file=" + d +
                 "/dnsmasq.pid --no-resolv --no-hosts --bind-interfaces --interface=" + farIface +
                 " --except-interface=lo --dhcp-range=" + net + "50," + net +
                 "60 --dhcp-leasefile=" + d + "/leases --dhcp-option=" + dns_option +
                 " --no-ping --address=/dhcp.test/5.6.7.8 --log-facility=" + d + "/log")
                  .status,
              0);
    ASSERT_TRUE(torvane::testing::Eventually(
        [&] { return Sh("ip netns exec " + ns + " ss -Hlun | grep -q ':67 '").status == 0; }));
  }
  void TearDown() override {
    if (!ready) return;
    Sh("test -f " + dir.Path() + "/dnsmasq.pid && kill $(cat " + dir.Path() + "/dnsmasq.pid)");
    Sh("ip link del " + near + "; ip netns del " + ns);
    iface::FlushCache();
  }
  torvane::testing::TempDir dir;
  std::string ns, near, farIface, net;
  bool ready = false;
};

TEST_F(DHCPClientTest, AsksTheServersTheOfferNames) {
  StartServer("6," + net + "1");
  auto c = NewDHCPClient(near);
  EXPECT_EQ(c->Address(), "");
  auto r = c->Exchange(Background(), Message::NewQuery("dhcp.test", kTypeA, 31));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Id(), 31);
  EXPECT_EQ(r->AnswerAddresses().at(0).String(), "5.6.7.8");
  EXPECT_EQ(c->Address(), "udp://" + net + "1:53");
}

TEST_F(DHCPClientTest, ANewAddressStartsANewDiscovery) {
  StartServer("6," + net + "1");
  auto c = NewDHCPClient(near);
  auto query = [&] { return c->Exchange(Background(), Message::NewQuery("dhcp.test", kTypeA)); };
  ASSERT_TRUE(query().ok());
  ASSERT_EQ(c->Address(), "udp://" + net + "1:53");
  // The server now offers two; with the address unchanged the client keeps what it learnt.
  Sh("kill $(cat " + dir.Path() + "/dnsmasq.pid)");
  ASSERT_TRUE(torvane::testing::Eventually(
      [&] { return Sh("ip netns exec " + ns + " ss -Hlun | grep -q ':67 '").status != 0; }));
  StartServer("6," + net + "1," + net + "9");
  ASSERT_TRUE(query().ok());
  EXPECT_EQ(c->Address(), "udp://" + net + "1:53");
  // A new address of the interface: the next exchange (answered by the servers it has) starts a
  // discovery, whose servers take over once it ends.
  ASSERT_EQ(
      Sh("ip addr del " + net + "2/24 dev " + near + " && ip addr add " + net + "3/24 dev " + near)
          .status,
      0);
  const std::string both = "udp://" + net + "1:53,udp://" + net + "9:53";
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] {
        (void)query();
        return c->Address() == both;
      },
      std::chrono::seconds(15)))
      << c->Address();
  EXPECT_TRUE(query().ok());
  // Without an address the exchanges fail; once it is back they work again at once (the error
  // of the interface does not outlive it).
  ASSERT_EQ(Sh("ip addr del " + net + "3/24 dev " + near).status, 0);
  EXPECT_TRUE(torvane::testing::Eventually([&] { return !query().ok(); }));
  ASSERT_EQ(Sh("ip addr add " + net + "3/24 dev " + near).status, 0);
  EXPECT_TRUE(torvane::testing::Eventually([&] { return query().ok(); }));
}

TEST_F(DHCPClientTest, AnOfferWithoutServersIsAnError) {
  StartServer("6");
  auto r = NewDHCPClient(near)->Exchange(Background(), Message::NewQuery("dhcp.test", kTypeA));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "DNS option not found");
}

TEST(DHCPClientErrorsTest, MissingInterface) {
  auto r =
      NewDHCPClient("no-such-if0")->Exchange(Background(), Message::NewQuery("dhcp.test", kTypeA));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "interface not found");
}

}  // namespace
}  // namespace torvane::dns::dhcp_client_test
