// The "tunnel" and "tun" kinds of the "listeners" list: decoding, listening, closing, and the
// "tunnel" kind carrying dig's queries to dnsmasq over UDP and TCP.
#include "core/listener/kind/tun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/socket.h"
#include "core/component/dialer/dialer.h"
#include "core/dns/dnsmasq_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/netns.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/skip.h"

namespace torvane::listener::kind::tun_test {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid YAML.
yaml::Node Entry(const std::string& text) { return *yaml::Parse(text); }

// The lines logged since the last call.
std::vector<std::string> Lines(log::Subscription& sub) {
  // The marker is logged last, so reading up to it collects what came before without guessing how
  // long to wait. The two seconds apply to each receive and end the loop if the marker does not
  // arrive.
  log::Debugln("kind-test-marker");
  std::vector<std::string> out;
  while (auto e = sub->RecvUntil(Now() + std::chrono::seconds(2))) {
    if (e->Payload == "kind-test-marker") break;
    out.push_back(e->Payload);
  }
  return out;
}

// Counts the lines that contain the text, so a line holding it twice adds one.
int Count(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST(TunnelKind, DecodeErrorsAndDefaults) {
  struct Case {
    std::string entry;
    std::string error;  // "" when the entry builds
  };
  // The first three entries each leave out one required key, and the error must contain that key's
  // name. The failing "tun" entries must name the bad key or the bad value.
  const Case cases[] = {
      {"type: tunnel\nname: t\nport: 1\ntarget: 1.2.3.4:53\n", "network"},
      {"type: tunnel\nname: t\nport: 1\nnetwork: [tcp]\n", "target"},
      {"type: tunnel\nnetwork: [tcp]\ntarget: 1.2.3.4:53\nport: 1\n", "name"},
      {"type: tunnel\nname: t\nport: 1\nnetwork: [tcp, udp]\ntarget: 1.2.3.4:53\n", ""},
      {"type: tun\nname: t\nstack: nonsense\n", "stack"},
      {"type: tun\nname: t\ninet4-address: [not-a-prefix]\n", "not-a-prefix"},
      {"type: tun\nname: t\nstack: system\n", ""},
  };
  for (const auto& c : cases) {
    auto l = ParseListener(Entry(c.entry));
    if (c.error.empty()) {
      EXPECT_TRUE(l.ok()) << c.entry << l.error().Text();
      continue;
    }
    ASSERT_FALSE(l.ok()) << c.entry;
    EXPECT_NE(l.error().Text().find(c.error), std::string::npos) << l.error().Text();
  }
  // A "tun" entry: only the hijack list has a default, and two entries differing in a TUN key
  // are different configurations.
  auto a = ParseListener(Entry("type: tun\nname: t\nstack: system\nenable: false\n"));
  auto b = ParseListener(Entry("type: tun\nname: t\nstack: system\nmtu: 1400\n"));
  auto a2 = ParseListener(Entry("type: tun\nname: t\nstack: system\n"));
  ASSERT_TRUE(a.ok() && b.ok() && a2.ok());
  EXPECT_FALSE((*a)->Config()->Equal(*(*b)->Config()));
  // Writing "enable: false" gives the key the value it has when left out, so both entries
  // serialise to the same text.
  EXPECT_TRUE((*a)->Config()->Equal(*(*a2)->Config()));
}

// Covers a full start and stop on two ports, then a start that fails on the second of them.
TEST(TunnelKind, ListensPerPortAndClosesAll) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.ok());
  uint16_t p1 = testing::ReservePort(), p2 = testing::ReservePort();
  std::string ports = std::to_string(p1) + "," + std::to_string(p2);
  // "port" takes a comma-separated list. The upper-case "TCP" is there to reach the unknown
  // network branch.
  auto l = ParseListener(Entry("type: tunnel\nname: tt\nlisten: 127.0.0.1\nport: " + ports +
                               "\nnetwork: [udp, tcp, TCP]\ntarget: 127.0.0.1:9\n"));
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the start
  // succeeded.
  ASSERT_FALSE((*l)->Listen(tunnel));
  std::string a1 = "127.0.0.1:" + std::to_string(p1), a2 = "127.0.0.1:" + std::to_string(p2);
  // The entry names udp first, yet the TCP forwards lead, because Address walks the TCP vector
  // before the UDP one.
  EXPECT_EQ((*l)->Address(), "tcp://" + a1 + ",tcp://" + a2 + ",udp://" + a1 + ",udp://" + a2);
  auto lines = Lines(*sub);
  // One unknown name times two addresses gives two warnings.
  EXPECT_EQ(Count(lines, "unknown network type: TCP, passed"), 2);
  EXPECT_EQ(Count(lines, "Tunnel[tt](127.0.0.1:9)proxy listening at: " + (*l)->Address()), 1);
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ((*l)->Address(), "");
  EXPECT_FALSE(testing::Connect(p1));

  // The second port is taken: the failed start leaves the first port closed again.
  auto holder = net::Listen("tcp", "127.0.0.1:" + std::to_string(p2));
  ASSERT_TRUE(holder.ok());
  // The ports are tried in list order, so p1 is already open when p2 fails. That gives the
  // clean-up after a failed start something to close.
  auto f = ParseListener(Entry("type: tunnel\nname: tf\nlisten: 127.0.0.1\nport: " + ports +
                               "\nnetwork: [tcp]\ntarget: 127.0.0.1:9\n"));
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE((*f)->Listen(tunnel));
  EXPECT_EQ((*f)->Address(), "");
  EXPECT_FALSE(testing::Connect(p1)) << "nothing of a failed start keeps listening";
  (*holder)->Close();
  log::UnSubscribe(*sub);
}

// Sends real queries through both forwards of one entry to a DNS server on the same host.
TEST(TunnelKind, CarriesDigToDnsmasqOverUdpAndTcp) {
  if (!testing::HaveProgram("dnsmasq") || !testing::HaveProgram("dig"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq or dig missing";
  testing::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(dnsmasq.Start(dns::testing::Dnsmasq(dnsmasq))) << dnsmasq.Output();
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  uint16_t port = testing::ReservePort();
  auto l = ParseListener(
      Entry("type: tunnel\nname: dns\nlisten: 127.0.0.1\nport: " + std::to_string(port) +
            "\nnetwork: [tcp, udp]\ntarget: 127.0.0.1:" + std::to_string(dnsmasq.Port()) + "\n"));
  ASSERT_TRUE(l.ok()) << l.error().Text();
  ASSERT_FALSE((*l)->Listen(tunnel));
  // dig asks over UDP with +notcp and over TCP with +tcp, so each round goes through a different
  // forward on the same port number.
  for (const char* transport : {"+notcp", "+tcp"}) {
    // A single try with a two-second limit makes a broken forward fail quickly, and +short leaves
    // only the record data in the output.
    auto out = testing::RunOutput("dig +time=2 +tries=1 +short " + std::string(transport) +
                                  " @127.0.0.1 -p " + std::to_string(port) + " a.test A");
    EXPECT_EQ(out, "1.2.3.4\n") << transport;
  }
  EXPECT_FALSE((*l)->Close());
}

// Two adapters both ask for auto-detect-interface. The second must be refused without disturbing
// the interface finder that the first one installed.
TEST(TunKind, StartsTheAdapterAndRefusesASecondAutoDetect) {
  if (geteuid() != 0) GTEST_SKIP() << "creating adapters needs CAP_NET_ADMIN";
  // A network namespace of its own keeps the adapters away from the host. An ASSERT inside the
  // lambda leaves only the lambda, so the result checked at the end is a separate matter.
  bool ran = testing::RunInOwnNetns([] {
    auto tunnel = std::make_shared<testing::DirectTunnel>();
    auto sub = log::Subscribe();
    ASSERT_TRUE(sub.ok());
    const std::string common =
        "type: tun\nstack: system\nauto-route: false\nauto-detect-interface: true\n";
    auto first =
        ParseListener(Entry(common + "name: t1\ndevice: tvk1\ninet4-address: [198.18.4.1/30]\n"));
    auto second =
        ParseListener(Entry(common + "name: t2\ndevice: tvk2\ninet4-address: [198.18.8.1/30]\n"));
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_FALSE((*first)->Listen(tunnel));
    // The entry gives no mtu and no IPv6 address, hence the 9000 filled in by the listener and the
    // empty second list.
    EXPECT_EQ((*first)->Address(),
              "tvk1([198.18.4.1/30],[]), mtu: 9000, auto route: false, auto redir: false, "
              "ip stack: System");
    EXPECT_EQ(Count(Lines(*sub), "Tun[t1] proxy listening at: tvk1("), 1);
    Error e = (*second)->Listen(tunnel);
    EXPECT_EQ(e.Text(), "not allowed two tun listener using auto-detect-interface");
    // The refused start must leave no adapter behind. The redirection is needed because ip reports
    // a missing device on stderr.
    EXPECT_NE(testing::RunOutput("ip -o link show tvk2 2>&1").find("does not exist"),
              std::string::npos);
    EXPECT_NE(dialer::GetInterfaceFinder(), nullptr) << "the first keeps the slot";
    // Closing a listener that never started returns no error, and it must not clear the slot the
    // first one holds.
    EXPECT_FALSE((*second)->Close());
    EXPECT_NE(dialer::GetInterfaceFinder(), nullptr);
    EXPECT_FALSE((*first)->Close());
    // Closing the owner is what empties the slot.
    EXPECT_EQ(dialer::GetInterfaceFinder(), nullptr);
    EXPECT_NE(testing::RunOutput("ip -o link show tvk1 2>&1").find("does not exist"),
              std::string::npos);
    log::UnSubscribe(*sub);
  });
  ASSERT_TRUE(ran) << "no network namespace";
}

}  // namespace
}  // namespace torvane::listener::kind::tun_test
