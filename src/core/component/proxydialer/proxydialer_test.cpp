/*
 * Checks that a dial through a proxy arrives there as an inner request carrying the right host,
 * address, port and network. RecordingProxy stands in for the outbound and keeps the latest
 * request, so a test dials first and then reads `last`. Stream dials end in a fake connection,
 * while UDP uses real sockets on the loopback interface. The by-name tests put such a proxy in a
 * TableTunnel's table and reach it through a TunnelLink.
 */
#include "core/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/net/socket.h"
#include "core/component/dialer/fakes_test.h"
#include "core/constant/fakes_test.h"

namespace torvane::proxydialer::proxydialer_test {
namespace {

// An outbound that records what it was asked for and serves it from local sockets: streams
// from a pipe-like fake, packets from a real UDP socket whose ResolveUDP answers "echo.lan".
class RecordingProxy : public constant::fakes::QuietProxy {
 public:
  explicit RecordingProxy(std::string name) : QuietProxy(std::move(name)) {}
  // The latest request of either kind. It is null until the first dial and replaced by the next
  // one, so a test must check it before dialing again.
  constant::MetadataPtr last;

  // Opens nothing: the fake connection only carries the request's destination text, so example.com
  // need not resolve.
  Result<constant::ConnPtr> DialContext(const ContextPtr&,
                                        const constant::MetadataPtr& m) override {
    last = m;
    return constant::ConnPtr(std::make_shared<testing::PlainConn>(
        std::make_shared<testing::FakeConn>(m->RemoteAddress())));
  }
  // `resolvedTo` is copied into the packet connection here, so a test must set it before it dials.
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr&,
                                                      const constant::MetadataPtr& m) override {
    last = m;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
    if (!pc) return pc.error();
    return constant::PacketConnPtr(std::make_shared<Resolving>(*pc, resolvedTo));
  }
  bool SupportUDP() const override { return true; }

  net::AddrPort resolvedTo;

 private:
  // Fills in only the IP of the request and leaves its port as dialed. Names other than "echo.lan"
  // fail with a text that the UDP test expects back word for word.
  class Resolving final : public testing::PlainPacketConn {
   public:
    Resolving(net::PacketConnPtr pc, net::AddrPort to) : PlainPacketConn(std::move(pc)), to_(to) {}
    Error ResolveUDP(const ContextPtr&, constant::Metadata& m) override {
      if (m.Host != "echo.lan") return Error::New("no such host " + m.Host);
      m.DstIP = to_.Addr();
      return {};
    }

   private:
    net::AddrPort to_;
  };
};

// Implements both the tunnel interface and the proxy lookup, which is what a by-name dialer needs.
// The traffic handlers do nothing, and NatTable aborts because it has no table to return a
// reference to.
class TableTunnel final : public constant::Tunnel, public Tunnel {
 public:
  // Public so that a test can swap the whole table, as a new configuration would; the map behind
  // the pointer is const and is not edited in place.
  std::shared_ptr<const ProxyTable> table = std::make_shared<ProxyTable>();
  void HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override {}
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
  constant::ProxyPtr ProxyByName(std::string_view name) const override {
    auto it = table->find(std::string(name));
    return it == table->end() ? nullptr : it->second;
  }
};

// A tunnel without the proxy lookup. It can be linked like another tunnel, but a by-name dial
// through it has to fail.
class PlainTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override {}
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
};

TEST(ProxyDialerTest, StreamDialsBecomeInnerRequestsAndAreTracked) {
  auto proxy = std::make_shared<RecordingProxy>("up");
  int tracked = 0;
  // The callback refers to the local `tracked`, so the trackers are cleared again further down;
  // left installed, they would outlive the variable they count in.
  SetTrackers(
      [&](constant::ConnPtr c, const constant::MetadataPtr&) {
        tracked++;
        return c;
      },
      nullptr);
  auto c = New(proxy, true)->DialContext(Background(), "tcp", "example.com:443");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(proxy->last->Type, constant::Type::INNER);
  EXPECT_EQ(proxy->last->Host, "example.com");
  EXPECT_EQ(proxy->last->DstPort, 443);
  EXPECT_EQ(tracked, 1);
  // With statistic off the tracker is not called, so the count stays at 1. The brackets are
  // removed and the address lands in DstIP.
  ASSERT_TRUE(New(proxy, false)->DialContext(Background(), "tcp", "[2001:db8::1]:80").ok());
  EXPECT_EQ(tracked, 1);
  EXPECT_EQ(proxy->last->DstIP.String(), "2001:db8::1");
  EXPECT_FALSE(New(proxy, false)->DialContext(Background(), "tcp", "no-port").ok());
  SetTrackers(nullptr, nullptr);

  // The network is checked by name: "tcp" is refused with an error that repeats what was asked
  // for.
  auto pc = New(proxy, false)->ListenPacket(Background(), "tcp", "", {});
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Text(), "proxyDialer only support udp network, but got: tcp");
}

TEST(ProxyDialerTest, UdpDialResolvesTheNameThroughThePacketConnection) {
  auto echo = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(echo.ok());
  auto proxy = std::make_shared<RecordingProxy>("up");
  // The echo socket's own address becomes the answer for "echo.lan", so what is written to the
  // dialed connection arrives at a socket this test can read.
  proxy->resolvedTo = (*echo)->LocalAddr().AddrPort();
  std::string port = std::to_string(proxy->resolvedTo.Port());
  // The port has to be the echo socket's real one, because ResolveUDP supplies the IP alone and
  // RemoteAddr is compared with both parts.
  auto c = New(proxy, false)->DialContext(Background(), "udp", "echo.lan:" + port);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(proxy->last->NetWork, constant::NetWork::UDP);
  EXPECT_EQ((*c)->RemoteAddr().AddrPort(), proxy->resolvedTo);
  ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>("hi"), 2}).err);
  uint8_t buf[8];
  net::Addr from;
  auto r = (*echo)->ReadFrom(buf, from);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hi");

  // The failure of ResolveUDP comes out of the dial itself, before there is a connection to write
  // to.
  auto bad = New(proxy, false)->DialContext(Background(), "udp", "unknown.lan:53");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no such host unknown.lan");
}

TEST(ProxyDialerTest, ByNameFollowsTheCurrentTable) {
  auto tunnel = std::make_shared<TableTunnel>();
  // One dialer serves both dials below. The first finds an empty table and the second the new one,
  // which shows that the lookup happens at the dial and not when the dialer is made.
  auto d = NewByName("relay", NewTunnelLink(tunnel));
  auto c = d->DialContext(Background(), "tcp", "example.com:80");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "proxyName[relay] not found");

  auto proxy = std::make_shared<RecordingProxy>("relay");
  tunnel->table =
      std::make_shared<ProxyTable>(ProxyTable{{"relay", proxy}});  // a new configuration
  c = d->DialContext(Background(), "tcp", "example.com:80");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(proxy->last->Host, "example.com");

  // The error names the tunnel's concrete C++ type with its namespaces, so renaming or moving
  // PlainTunnel means changing the expected text too.
  auto plain = std::make_shared<PlainTunnel>();
  auto wrong = NewByName("relay", NewTunnelLink(plain));
  auto e = wrong->DialContext(Background(), "tcp", "example.com:80");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(),
            "tunnel is invalid, must be proxydialer.Tunnel, but got: "
            "torvane::proxydialer::proxydialer_test::(anonymous namespace)::PlainTunnel");
}

// The link holds its tunnel weakly: a dialer made before the link dials nowhere, one linked
// later follows the link, and a tunnel that is gone is an error, not a dangling pointer.
TEST(ProxyDialerTest, ByNameDialsThroughTheLinkedTunnelOnly) {
  auto link = NewTunnelLink();
  auto d = NewByName("relay", link);
  auto unlinked = d->DialContext(Background(), "tcp", "example.com:80");
  ASSERT_FALSE(unlinked.ok());
  EXPECT_EQ(unlinked.error().Text(),
            "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");

  auto proxy = std::make_shared<RecordingProxy>("relay");
  auto tunnel = std::make_shared<TableTunnel>();
  tunnel->table = std::make_shared<ProxyTable>(ProxyTable{{"relay", proxy}});
  // `d` was made before this call and shares the link, so it need not be made again.
  link->Link(tunnel);
  ASSERT_TRUE(d->DialContext(Background(), "tcp", "example.com:80").ok());
  EXPECT_EQ(proxy->last->Host, "example.com");

  // `tunnel` is the last strong pointer left in the test; if the link or the dialer held another
  // after the dial above, `watch` would not expire.
  std::weak_ptr<TableTunnel> watch = tunnel;
  tunnel.reset();
  EXPECT_TRUE(watch.expired()) << "the link must not keep the tunnel alive";
  auto gone = d->DialContext(Background(), "tcp", "example.com:80");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");
}

// Covers the three forms of a destination: an address gains brackets in its text, a name travels
// as Host, and for packets the address wins and the name is left out.
TEST(ProxyDialerTest, DestinationDialerPassesTextAndAddress) {
  auto proxy = std::make_shared<RecordingProxy>("up");
  auto d = NewDestinationDialer(New(proxy, false));
  ASSERT_TRUE(
      d->DialContext(Background(), "tcp", Destination{*net::IP::Parse("2001:db8::7"), "", 853})
          .ok());
  EXPECT_EQ(proxy->last->RemoteAddress(), "[2001:db8::7]:853");
  ASSERT_TRUE(d->DialContext(Background(), "tcp", Destination{{}, "dns.example", 853}).ok());
  EXPECT_EQ(proxy->last->Host, "dns.example");
  auto pc = d->ListenPacket(Background(),
                            Destination{*net::IP::Parse("192.0.2.3"), "ignored.example", 53});
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(proxy->last->DstIP.String(), "192.0.2.3");
  EXPECT_EQ(proxy->last->Host, "");
  (*pc)->Close();
}

}  // namespace
}  // namespace torvane::proxydialer::proxydialer_test
