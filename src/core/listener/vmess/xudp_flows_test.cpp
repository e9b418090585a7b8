// UDP flows with a global id across connections: the served multiplexed sessions with the
// bridge and a direct tunnel behind them, and an XUDP client that loses its connection and comes
// back on another. A UDP server that answers with the address it saw shows whether the tunnel
// kept the flow's outbound socket.
#include "core/listener/vmess/xudp_flows.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/common/net/socket.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/vmess/mux.h"
#include "core/transport/xudp/xudp.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/wait.h"

namespace torvane::listener::vmess::xudp_flows_test {
namespace {

namespace xudp = transport::xudp;
using transport::vmessmux::GlobalId;

// Answers every datagram with the sender's address text.
class WhoAmI {
 public:
  WhoAmI() : pc_(*net::ListenPacket("udp", "127.0.0.1:0")) {
    thread_ = std::thread([this] {
      uint8_t buf[2048];
      for (;;) {
        net::Addr from;
        auto r = pc_->ReadFrom(buf, from);
        if (r.err) return;
        const std::string text = from.String();
        pc_->WriteTo(torvane::testing::Bytes(text), from);
      }
    });
  }
  ~WhoAmI() {
    pc_->Close();
    thread_.join();
  }
  net::Addr Addr() const { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
  std::thread thread_;
};

using torvane::testing::TcpPair;

// The serving side of one client connection: a multiplexed session for user, on its own thread.
class Served {
 public:
  Served(const bridge::ListenerHandlerPtr& handler, const std::string& user) {
    auto pair = TcpPair();
    client = pair.first;
    net::ConnPtr s = pair.second;
    bridge::InboundContext m;
    m.Protocol = "vmess";
    m.Source = {*net::IP::Parse("192.0.2.7"), "", 4000};
    ContextPtr ctx = bridge::WithUser(Background(), user);
    done_ = std::async(std::launch::async,
                       [ctx, s, m, handler] { return ServeMux(ctx, s, m, handler); });
  }
  ~Served() {
    client->Close();
    done_.wait_for(std::chrono::seconds(10));
  }
  net::ConnPtr client;

 private:
  std::future<Error> done_;
};

// Sends one datagram to `to` and returns the answer's text.
std::string Ask(xudp::PacketConn& pc, const net::Addr& to) {
  EXPECT_FALSE(pc.WriteTo(torvane::testing::Bytes("who"), to).err);
  uint8_t buf[2048];
  net::Addr from;
  pc.SetReadDeadline(After(std::chrono::seconds(10)));
  auto r = pc.ReadFrom(buf, from);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::string(reinterpret_cast<const char*>(buf), r.n);
}

class XudpResume : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::ListenerConfig lc;
    lc.Tunnel = tunnel;
    lc.Type = constant::Type::VMESS;
    handler = *bridge::ListenerHandler::New(lc);
    // Long enough for a client to come back on a loaded machine, short enough for the broken
    // flows a test leaves to end before the next one.
    XudpFlows::Process().SetResumeWindow(std::chrono::seconds(2));
  }
  void TearDown() override {
    EXPECT_TRUE(
        torvane::testing::Eventually([this] { return Open() == 0; }, std::chrono::seconds(15)));
    XudpFlows::Process().SetResumeWindow(XudpFlows::kResumeWindow);
    tunnel->CloseSessions();
  }
  // The flows of this test's listener (other tests may leave flows of their own).
  size_t Open() {
    const std::string key = XudpFlowKey(handler.get(), "", {});
    return XudpFlows::Process().OpenFlows(key.substr(0, key.find('/') + 1));
  }
  std::shared_ptr<torvane::testing::DirectTunnel> tunnel =
      std::make_shared<torvane::testing::DirectTunnel>();
  bridge::ListenerHandlerPtr handler;
  WhoAmI server;
};

TEST_F(XudpResume, AFlowComesBackOnANewConnection) {
  const GlobalId id = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string outbound;
  {
    Served first(handler, "alice");
    xudp::PacketConn pc(first.client, server.Addr(), id);
    outbound = Ask(pc, server.Addr());
    ASSERT_FALSE(outbound.empty());
    // The connection breaks: no end of the flow reaches the server.
  }
  Served second(handler, "alice");
  xudp::PacketConn again(second.client, server.Addr(), id);
  EXPECT_EQ(Ask(again, server.Addr()), outbound) << "the flow lost its outbound socket";
  EXPECT_EQ(Open(), 1u);

  // Another user with the same id, or another id, gets a flow of its own.
  Served other_user(handler, "bob");
  xudp::PacketConn bob(other_user.client, server.Addr(), id);
  EXPECT_NE(Ask(bob, server.Addr()), outbound);
  Served other_id(handler, "alice");
  xudp::PacketConn second_source(other_id.client, server.Addr(), {9, 9, 9, 9, 9, 9, 9, 9});
  EXPECT_NE(Ask(second_source, server.Addr()), outbound);
  EXPECT_EQ(Open(), 3u);
}

TEST_F(XudpResume, ANewerSubStreamTakesOverAtOnce) {
  const GlobalId id = {8, 7, 6, 5, 4, 3, 2, 1};
  Served first(handler, "alice");
  xudp::PacketConn pc(first.client, server.Addr(), id);
  const std::string outbound = Ask(pc, server.Addr());
  // While the first connection is still up, a second one names the same source.
  Served second(handler, "alice");
  xudp::PacketConn newer(second.client, server.Addr(), id);
  EXPECT_EQ(Ask(newer, server.Addr()), outbound);
  // The older sub-stream was ended by the server.
  uint8_t buf[64];
  net::Addr from;
  pc.SetReadDeadline(After(std::chrono::seconds(10)));
  auto r = pc.ReadFrom(buf, from);
  EXPECT_TRUE(r.err && !r.err.Timeout()) << r.err.Text();
}

TEST_F(XudpResume, ABrokenFlowEndsAfterTheWindow) {
  XudpFlows::Process().SetResumeWindow(std::chrono::milliseconds(200));
  const GlobalId id = {4, 4, 4, 4, 4, 4, 4, 4};
  std::string outbound;
  {
    Served first(handler, "alice");
    xudp::PacketConn pc(first.client, server.Addr(), id);
    outbound = Ask(pc, server.Addr());
  }
  // Nobody comes back: the flow ends, and a later one starts afresh.
  EXPECT_TRUE(torvane::testing::Eventually([this] { return Open() == 0; }));
  Served later(handler, "alice");
  xudp::PacketConn pc(later.client, server.Addr(), id);
  EXPECT_FALSE(Ask(pc, server.Addr()).empty());
  EXPECT_EQ(Open(), 1u);
}

TEST_F(XudpResume, AClosedFlowEndsAtOnce) {
  // The client's Close ends the flow with an end frame: nothing waits for it to come back.
  XudpFlows::Process().SetResumeWindow(std::chrono::minutes(10));
  Served first(handler, "alice");
  xudp::PacketConn pc(first.client, server.Addr(), {5, 5, 5, 5, 5, 5, 5, 5});
  EXPECT_FALSE(Ask(pc, server.Addr()).empty());
  EXPECT_EQ(Open(), 1u);
  EXPECT_FALSE(pc.Close());
  EXPECT_TRUE(torvane::testing::Eventually([this] { return Open() == 0; }));
  EXPECT_TRUE(pc.WriteTo(torvane::testing::Bytes("late"), server.Addr()).err);
}

// The flow as the tunnel sees it, served straight from a session: answers written while the
// client is away are lost without failing the flow, and the next sub-stream gets the later ones.
TEST(XudpFlow, AnswersWhileTheClientIsAway) {
  XudpFlows::Process().SetResumeWindow(std::chrono::seconds(20));
  const std::string key = "answers-while-away";
  std::promise<net::PacketConnPtr> flow_promise;
  std::promise<void> came_back;  // the flow read "back", which only the second sub-stream sends
  auto serve_session = [&](net::ConnPtr server_end) {
    return std::async(std::launch::async, [&, server_end] {
      return transport::vmessmux::Session::Serve(
          server_end, [](net::ConnPtr c, const transport::vmessmux::Target&) { c->Close(); },
          [&](net::PacketConnPtr pc, const transport::vmessmux::Target&,
              const std::optional<GlobalId>&) {
            XudpFlows::Process().Serve(key, pc, [&](net::PacketConnPtr flow) {
              flow_promise.set_value(flow);
              uint8_t buf[2048];
              net::Addr from;
              for (;;) {
                auto r = flow->ReadFrom(buf, from);
                if (r.err) break;
                if (std::string_view(reinterpret_cast<const char*>(buf), r.n) == "back")
                  came_back.set_value();
              }
            });
            pc->Close();
          });
    });
  };
  const net::Addr peer = net::Addr::UDP(*net::AddrPort::Parse("198.51.100.1:53"));
  const GlobalId id = {3, 1, 4, 1, 5, 9, 2, 6};
  auto first_pair = TcpPair();
  auto first_served = serve_session(first_pair.second);
  auto first = std::make_shared<xudp::PacketConn>(first_pair.first, peer, id);
  ASSERT_FALSE(first->WriteTo(torvane::testing::Bytes("hello"), peer).err);
  auto got = flow_promise.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  net::PacketConnPtr flow = got.get();

  first_pair.first->Close();  // the connection breaks
  ASSERT_EQ(first_served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(flow->WriteTo(torvane::testing::Bytes("lost"), peer).err);

  auto second_pair = TcpPair();
  auto second_served = serve_session(second_pair.second);
  xudp::PacketConn second(second_pair.first, peer, id);
  ASSERT_FALSE(second.WriteTo(torvane::testing::Bytes("back"), peer).err);
  ASSERT_EQ(came_back.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(XudpFlows::Process().OpenFlows(key), 1u);
  ASSERT_FALSE(flow->WriteTo(torvane::testing::Bytes("answer"), peer).err);
  uint8_t buf[64];
  net::Addr from;
  second.SetReadDeadline(After(std::chrono::seconds(10)));
  auto r = second.ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), r.n), "answer");
  EXPECT_FALSE(second.Close());
  EXPECT_TRUE(
      torvane::testing::Eventually([&] { return XudpFlows::Process().OpenFlows(key) == 0; }));
  second_served.wait_for(std::chrono::seconds(10));
  XudpFlows::Process().SetResumeWindow(XudpFlows::kResumeWindow);
}

TEST(XudpFlowKey, SeparatesListenersUsersAndIds) {
  int a = 0, b = 0;
  const GlobalId id = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string base = XudpFlowKey(&a, "alice", id);
  EXPECT_EQ(base, XudpFlowKey(&a, "alice", id));
  EXPECT_NE(base, XudpFlowKey(&b, "alice", id));
  EXPECT_NE(base, XudpFlowKey(&a, "bob", id));
  EXPECT_NE(base, XudpFlowKey(&a, "alice", {1, 2, 3, 4, 5, 6, 7, 9}));
  // A user name cannot make its key look like another user's.
  EXPECT_NE(XudpFlowKey(&a, "a/0102", id), XudpFlowKey(&a, "a", id));
}

}  // namespace
}  // namespace torvane::listener::vmess::xudp_flows_test
