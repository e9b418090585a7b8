#include "core/listener/bridge/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "core/common/net/deadline/pipe.h"
#include "core/constant/metadata.h"
#include "testing/stub_conn.h"

namespace torvane::listener::bridge::bridge_test {
namespace {

// Records what it is handed; keeps packets so replies can be tried after the flow ended.
class RecordingTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    metas.push_back(*m);
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    metas.push_back(*m);
    packets.push_back(p);
  }
  constant::NatTable& NatTable() override { std::abort(); }
  std::vector<constant::Metadata> metas;
  std::vector<constant::UDPPacketPtr> packets;
};

// A packet flow that hands out the queued datagrams, then ends with the given error.
class ScriptedFlow final : public torvane::testing::StubPacketConn {
 public:
  ScriptedFlow(std::deque<std::pair<std::string, net::Addr>> in, Error end)
      : in_(std::move(in)), end_(end) {}
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    if (in_.empty()) return {0, end_};
    auto [data, addr] = in_.front();
    in_.pop_front();
    from = addr;
    // As a socket: what does not fit is cut off and reported.
    const size_t n = std::min(data.size(), p.size());
    std::copy_n(data.begin(), n, p.begin());
    return {n, n < data.size() ? errors::ShortBuffer : Error()};
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    ++writes;
    return {p.size(), Error()};
  }
  net::Addr LocalAddr() const override {
    return net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:9"));
  }
  int writes = 0;

 private:
  std::deque<std::pair<std::string, net::Addr>> in_;
  Error end_;
};

TEST(Bridge, StreamMetadataAndUser) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto h = *ListenerHandler::New(
      {tunnel, constant::Type::VMESS, {adapter::inbound::WithInName("vm")}, {}, {}});
  InboundContext byName{"", {net::IP::V4(10, 0, 0, 1), "", 5000}, {{}, "example.com", 443}};
  InboundContext byIP{"", {net::IP::V4(10, 0, 0, 1), "", 5000}, {net::IP::V4(1, 2, 3, 4), "", 80}};
  ContextPtr ctx =
      WithUser(WithAdditions(Background(), {adapter::inbound::WithInUser("other")}), "alice");
  EXPECT_FALSE(h->NewConnection(ctx, net::deadline::Pipe().first, byName));
  EXPECT_FALSE(h->NewConnection(Background(), net::deadline::Pipe().first, byIP));
  ASSERT_EQ(tunnel->metas.size(), 2u);
  EXPECT_EQ(tunnel->metas[0].Host, "example.com");
  EXPECT_FALSE(tunnel->metas[0].RawDstAddr.IsValid());
  EXPECT_EQ(tunnel->metas[0].InUser, "alice");
  EXPECT_EQ(tunnel->metas[0].InName, "vm");
  EXPECT_EQ(tunnel->metas[1].DstIP.String(), "1.2.3.4");
  EXPECT_TRUE(tunnel->metas[1].RawDstAddr.IsValid());
  EXPECT_EQ(tunnel->metas[1].SrcPort, 5000);

  // A protocol server's name that readers would split differently gives no destination.
  InboundContext split{
      "", {net::IP::V4(10, 0, 0, 1), "", 5000}, {{}, std::string("localhost\0.example", 18), 80}};
  (void)h->NewConnection(Background(), net::deadline::Pipe().first, split);
  ASSERT_EQ(tunnel->metas.size(), 3u);
  EXPECT_FALSE(tunnel->metas[2].Valid());
}

TEST(Bridge, PacketFlowsKeySessionsAndEnd) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto h = *ListenerHandler::New({tunnel, constant::Type::SHADOWSOCKS, {}, {}, {}});
  InboundContext src{"", {net::IP::V4(10, 0, 0, 1), "", 5000}, {}};
  net::Addr dst = net::Addr::UDP(*net::AddrPort::Parse("8.8.8.8:53"));
  for (int flow = 0; flow < 2; ++flow) {
    auto pc = std::make_shared<ScriptedFlow>(
        std::deque<std::pair<std::string, net::Addr>>{{"a", dst}, {"b", dst}}, errors::Timeout);
    EXPECT_FALSE(h->NewPacketConnection(Background(), pc, src));  // a time-out is an ordinary end
  }
  ASSERT_EQ(tunnel->packets.size(), 4u);
  auto key = [&](int i) { return tunnel->packets[i]->LocalAddr().String(); };
  EXPECT_EQ(key(0), key(1));
  EXPECT_NE(key(0), key(2));
  EXPECT_EQ(key(0).size(), 36u);
  // The flow has ended: replies fail instead of reaching a closed connection.
  EXPECT_TRUE(Is(tunnel->packets[0]->WriteBack({}, dst).err, ErrWriteBackClosed));
  EXPECT_EQ(tunnel->metas[0].DstPort, 53);

  // A datagram too long for the loop's buffer is dropped; the flow and the datagrams around it
  // go on, each handed in its own length.
  std::string big(70000, 'x'), mid(9000, 'm');
  auto mixed = std::make_shared<ScriptedFlow>(
      std::deque<std::pair<std::string, net::Addr>>{{"a", dst}, {big, dst}, {mid, dst}, {"c", dst}},
      errors::Timeout);
  EXPECT_FALSE(h->NewPacketConnection(Background(), mixed, src));
  ASSERT_EQ(tunnel->packets.size(), 7u);
  EXPECT_EQ(tunnel->packets[4]->Data().size(), 1u);
  EXPECT_EQ(std::string(tunnel->packets[5]->Data().begin(), tunnel->packets[5]->Data().end()), mid);
  EXPECT_EQ(tunnel->packets[6]->Data().size(), 1u);
  EXPECT_EQ(key(4), key(6));

  auto failing = std::make_shared<ScriptedFlow>(std::deque<std::pair<std::string, net::Addr>>{},
                                                Error::New("broken"));
  EXPECT_EQ(h->NewPacketConnection(Background(), failing, src).Text(), "broken");
}

TEST(Bridge, SpecialLayersAndDialer) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto h = *ListenerHandler::New({tunnel, constant::Type::TROJAN, {}, {}, {}});
  EXPECT_FALSE(h->IsSpecialFqdn("layer.test"));
  InboundContext ordinary{"", {}, {{}, "layer.test", 1}};
  EXPECT_TRUE(Is(h->ParseSpecialFqdn(Background(), net::deadline::Pipe().first, ordinary),
                 ErrNotSpecialFqdn));
  // Every layer is one a server of this binary registers, and the registry outlives the test:
  // the test's names and handlers are taken back at the end, and the layer's own handler (the
  // VMess server's, when one was made earlier) serves its name again.
  auto served = [](std::shared_ptr<std::atomic<int>> count) {
    return
        [count](const ContextPtr&, net::ConnPtr, const InboundContext&, const ListenerHandlerPtr&) {
          ++*count;
          return Error();
        };
  };
  auto first = std::make_shared<std::atomic<int>>(0),
       second = std::make_shared<std::atomic<int>>(0);
  {
    // Puts the layer's own handler back when the block ends, also when a check ends it early.
    struct TakeBack {
      SpecialLayerHandler own;
      ~TakeBack() { UnregisterSpecialLayer("first.layer.test", std::move(own)); }
    } take_back{RegisterSpecialLayer(SpecialLayer::VmessMux, "first.layer.test", served(first))};
    auto replaced = RegisterSpecialLayer(SpecialLayer::VmessMux, "layer.test", served(second));
    EXPECT_TRUE(h->IsSpecialFqdn("layer.test"));
    EXPECT_FALSE(h->NewConnection(Background(), net::deadline::Pipe().first, ordinary));
    EXPECT_EQ(second->load(), 1);
    EXPECT_TRUE(tunnel->metas.empty());

    // One handler serves a layer: the second registration replaced the first and handed it back.
    ASSERT_TRUE(replaced);
    UnregisterSpecialLayer("layer.test", replaced);
    EXPECT_FALSE(h->IsSpecialFqdn("layer.test"));
    EXPECT_FALSE(h->NewConnection(Background(), net::deadline::Pipe().first, ordinary));
    EXPECT_EQ(tunnel->metas.size(), 1u);  // an ordinary destination again
    InboundContext first_name{"", {}, {{}, "first.layer.test", 1}};
    EXPECT_FALSE(h->NewConnection(Background(), net::deadline::Pipe().first, first_name));
    EXPECT_EQ(first->load(), 1);
    EXPECT_EQ(second->load(), 1);
  }
  EXPECT_FALSE(h->IsSpecialFqdn("first.layer.test"));
  UnregisterSpecialLayer("never.registered.test", nullptr);  // nothing to take back

  Dialer d(tunnel, "p");
  EXPECT_EQ(d.DialContext(Background(), "udp", {{}, "a", 1}).error().Text(),
            "unsupported network udp");
  EXPECT_TRUE(Is(d.ListenPacket(Background(), {}).error(), ErrUnsupportedListenPacket));
  EXPECT_TRUE(ShouldIgnorePacketError(errors::NetClosing));
  EXPECT_FALSE(ShouldIgnorePacketError(Error::New("x")));
}

}  // namespace
}  // namespace torvane::listener::bridge::bridge_test
