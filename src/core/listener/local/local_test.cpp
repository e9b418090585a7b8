// The limits that the local listeners' accept loop applies: the inbound handshake deadline and
// the admission gate.
#include "core/listener/local/local.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/forward/forward.h"
#include "core/listener/http_peers_test.h"
#include "core/listener/inbound/admission.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/redir/redir.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::local::local_test {
namespace {

namespace s5 = transport::socks5;
using testing::Bytes;
using testing::Connect;

uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

class ListenerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::inbound::SetAllowedIPs(
        {*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
    tunnel_ = std::make_shared<testing::DirectTunnel>();
    listener_ = *mixed::New("127.0.0.1:0", tunnel_);
    port_ = PortOf(listener_->Address());
    origin_ = *net::Listen("tcp", "127.0.0.1:0");
    origin_loop_ = std::thread([this] {
      while (auto c = origin_->Accept()) {
        // Echoes each connection until it ends.
        std::thread([c = *c] {
          uint8_t buf[1024];
          for (;;) {
            auto r = c->Read(buf);
            if (r.n > 0) c->Write({buf, r.n});
            if (r.err) break;
          }
          c->Close();
        }).detach();
      }
    });
  }
  void TearDown() override {
    SetInboundHandshakeTimeout(kInboundHandshakeTimeout);
    adapter::inbound::SetMaxOpenConnections(0);
    listener_->Close();
    origin_->Close();
    origin_loop_.join();
  }

  // A SOCKS5 tunnel to the echo origin through the mixed port; null when refused.
  net::ConnPtr Tunnel() {
    auto c = Connect(port_);
    if (!c) return nullptr;
    auto bound = s5::ClientHandshake(*c, s5::ParseAddr(origin_->Address().String()),
                                     s5::kCmdConnect, nullptr);
    return bound.ok() ? c : nullptr;
  }
  // The admission gate counts every inbound connection of the process. Connections that
  // earlier tests left to end are still counted until their tasks see the close: at the
  // handshake deadline (10 s) for one still in its handshake, at the relay's half-close
  // deadline (60 s) for a tunnel one side of which has ended; the protocol servers' tests
  // leave some open longer still. So these tests run in a process of their own (the build's
  // ALONE filter), and a test that sets a limit still waits for its neighbours' leftovers
  // first: with two of them open, a limit of one would leave its own first client waiting at
  // the gate for good.
  static void WaitUntilNoneOpen() {
    for (TimePoint until = Now() + std::chrono::seconds(90);
         Now() < until && adapter::inbound::OpenInboundConnections() > 0;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static bool Echoes(net::Conn& c) {
    if (c.Write(Bytes("ping")).err) return false;
    std::string pending;
    return testing::ReadUntil(c, "ping", pending) == "ping";
  }

  std::shared_ptr<testing::DirectTunnel> tunnel_;
  socks::ListenerPtr listener_;
  uint16_t port_ = 0;
  net::ListenerPtr origin_;
  std::thread origin_loop_;
};

// A client that trickles its handshake is closed once the handshake time is up, on the SOCKS and
// the HTTP road alike; a client whose handshake is done keeps its tunnel past that time.
TEST_F(ListenerLimitsTest, HandshakeDeadlineClosesSlowClientsOnly) {
  SetInboundHandshakeTimeout(std::chrono::milliseconds(400));
  // An incomplete SOCKS5 greeting (two methods announced, one sent) and an HTTP request head
  // without its end, each sent a byte every 150 ms.
  for (std::string_view greeting : {std::string_view("\x05\x02\x00", 3),
                                    std::string_view("CONNECT 127.0.0.1:1 HTTP/1.1\r\n")}) {
    auto slow = Connect(port_);
    ASSERT_TRUE(slow);
    const TimePoint start = Now();
    bool closed = false;
    uint8_t b[64];
    for (size_t i = 0; i < greeting.size() && !closed; ++i) {
      closed = static_cast<bool>(slow->Write(Bytes(greeting.substr(i, 1))).err);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      slow->SetReadDeadline(Now() + std::chrono::milliseconds(1));
      auto r = slow->Read(b);
      closed = closed || (r.err && !r.err.Timeout());
    }
    if (!closed) {  // the greeting is out: the core must still end the wait
      slow->SetReadDeadline(Now() + std::chrono::seconds(3));
      auto r = slow->Read(b);
      closed = r.err && !r.err.Timeout();
    }
    EXPECT_TRUE(closed) << "a client still in its handshake was not closed";
    EXPECT_LT(Now() - start, std::chrono::seconds(2));
  }
  // Tunnels whose handshake is done, SOCKS5 and HTTP CONNECT, outlive the handshake time.
  auto socks = Tunnel();
  ASSERT_TRUE(socks);
  auto connect = Connect(port_);
  ASSERT_TRUE(connect);
  const std::string target = origin_->Address().String();
  ASSERT_FALSE(
      connect->Write(Bytes("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")).err);
  std::string pending;
  EXPECT_TRUE(testing::ReadUntil(*connect, "\r\n\r\n", pending).starts_with("HTTP/1.1 200"));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(Echoes(*socks)) << "a finished SOCKS5 handshake must lift the deadline";
  EXPECT_TRUE(Echoes(*connect)) << "a finished CONNECT must lift the deadline";
}

// Each later request head of a kept-alive HTTP connection has the handshake time too: a client
// that trickles its second head is closed, one that sends it in time is served again.
TEST_F(ListenerLimitsTest, KeptAliveHttpHeadsHaveTheDeadlineToo) {
  SetInboundHandshakeTimeout(std::chrono::milliseconds(400));
  // A relative target is answered here (400) and, asked for, keeps the connection.
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: keep-alive\r\n\r\n";
  auto c = Connect(port_);
  ASSERT_TRUE(c);
  std::string pending;
  for (int i = 0; i < 2; ++i) {  // the second after an idle pause shorter than the deadline
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_FALSE(c->Write(Bytes(head)).err);
    std::string reply = testing::ReadUntil(*c, "\r\n\r\n", pending);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    ASSERT_NE(reply.find("Connection: keep-alive"), std::string::npos) << reply;
  }
  // The third head, a byte every 150 ms: closed well before it is done.
  const TimePoint start = Now();
  bool closed = false;
  uint8_t b[64];
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    closed = static_cast<bool>(c->Write(Bytes(head.substr(i, 1))).err);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c->SetReadDeadline(Now() + std::chrono::milliseconds(1));
    auto r = c->Read(b);
    closed = closed || (r.err && !r.err.Timeout());
  }
  EXPECT_TRUE(closed) << "a kept-alive client trickling its next head was not closed";
  EXPECT_LT(Now() - start, std::chrono::seconds(3));
}

// A tunnel that holds the worker thread running it for a while before it serves a connection,
// as a core running late under load does: the tasks queued behind it start late.
class LateTunnel final : public constant::Tunnel {
 public:
  explicit LateTunnel(constant::TunnelPtr inner) : inner_(std::move(inner)) {}
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    inner_->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    inner_->HandleUDPPacket(std::move(packet), std::move(m));
  }
  constant::NatTable& NatTable() override { return inner_->NatTable(); }

 private:
  constant::TunnelPtr inner_;
};

// The handshake time counts from the start of a connection's task, not from its accept: clients
// that sent their requests at once and were accepted together are all served, although the
// core, its workers held up, starts the last of their tasks long after it accepted them (under
// load, thousands of tunnels opened at once were closed unanswered that way).
TEST_F(ListenerLimitsTest, HandshakeTimeCountsFromTheTaskNotTheAccept) {
  SetInboundHandshakeTimeout(std::chrono::milliseconds(300));
  auto late = mixed::New("127.0.0.1:0", std::make_shared<LateTunnel>(tunnel_));
  ASSERT_TRUE(late.ok()) << late.error().Text();
  const uint16_t port = PortOf((*late)->Address());
  const std::string target = origin_->Address().String();
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  // One open tunnel keeps the gate shut: the clients wait in the backlog with their requests
  // sent, and are accepted together once it opens. The limit is set one above the connections
  // earlier tests left to end (see WaitUntilNoneOpen), which may take a minute and more; one
  // that ends meanwhile lets one client in early, and the others still wait together.
  adapter::inbound::SetMaxOpenConnections(adapter::inbound::OpenInboundConnections() + 1);
  auto held = Connect(port);
  ASSERT_TRUE(held);
  ASSERT_FALSE(held->Write(Bytes(request)).err);
  std::string pending;
  ASSERT_TRUE(testing::ReadUntil(*held, "\r\n\r\n", pending, std::chrono::seconds(20))
                  .starts_with("HTTP/1.1 200"));
  // Four waves of tasks for the workers, each wave held up as long as the handshake time.
  std::vector<net::ConnPtr> clients;
  for (size_t i = 0; i < 4 * runtime::WorkerCount(); ++i) {
    auto c = Connect(port);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write(Bytes(request)).err);
    clients.push_back(c);
  }
  adapter::inbound::SetMaxOpenConnections(0);
  size_t served = 0;
  for (auto& c : clients) {
    std::string rest;
    const bool answered = testing::ReadUntil(*c, "\r\n\r\n", rest, std::chrono::seconds(20))
                              .starts_with("HTTP/1.1 200");
    served += answered && Echoes(*c);
    c->Close();
  }
  EXPECT_EQ(served, clients.size());
  held->Close();
  (*late)->Close();
}

// Past max-open-connections the listener stops accepting, logs it once, and serves the waiting
// client as soon as one connection ends.
TEST_F(ListenerLimitsTest, AcceptsPauseAtTheConnectionLimitAndResume) {
  WaitUntilNoneOpen();
  ASSERT_EQ(adapter::inbound::OpenInboundConnections(), 0);
  auto sub = *log::Subscribe();
  adapter::inbound::SetMaxOpenConnections(2);
  auto first = Tunnel(), second = Tunnel();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(Echoes(*first));
  // Two more clients connect (the backlog takes them) but get no answer while two are open,
  // however long they wait (longer than the gate's own wake-up interval).
  auto third = std::async(std::launch::async, [this] { return Tunnel(); });
  auto fourth = std::async(std::launch::async, [this] { return Tunnel(); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  EXPECT_EQ(fourth.wait_for(Duration(0)), std::future_status::timeout);
  // One connection ends: exactly one waiting client gets in.
  first->Close();
  auto ready = [](std::future<net::ConnPtr>& f) {
    return f.wait_for(Duration(0)) == std::future_status::ready;
  };
  for (TimePoint until = Now() + std::chrono::seconds(5);
       Now() < until && !ready(third) && !ready(fourth);)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_NE(ready(third), ready(fourth));
  auto& in = ready(third) ? third : fourth;
  auto& out = ready(third) ? fourth : third;
  net::ConnPtr admitted = in.get();
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(Echoes(*admitted));
  second->Close();
  ASSERT_EQ(out.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  net::ConnPtr last = out.get();
  ASSERT_TRUE(last);
  EXPECT_TRUE(Echoes(*last));
  // With every tunnel closed there is room to spare: accepting resumes for good.
  admitted->Close();
  last->Close();
  for (TimePoint until = Now() + std::chrono::seconds(5);
       Now() < until && adapter::inbound::OpenInboundConnections() > 0;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(adapter::inbound::OpenInboundConnections(), 0);
  auto fresh = Tunnel();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Echoes(*fresh));

  int pauses = 0, resumes = 0;
  while (auto ev = sub->RecvUntil(After(std::chrono::milliseconds(200)))) {
    pauses += ev->Payload.find("accepts pause") != std::string::npos;
    resumes += ev->Payload.find("accepting connections again") != std::string::npos;
  }
  log::UnSubscribe(sub);
  // One line for the pause, however long, however many clients wait and however often one
  // gets in as another ends; one when accepting resumes with room to spare.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(resumes, 1);
}

// A connection whose task cannot start (no memory for its stack) is closed at once, with a
// warning, and the listener goes on; one whose relay cannot start its second direction is closed
// on both sides instead of being relayed one way.
TEST_F(ListenerLimitsTest, ConnectionsWhoseTasksCannotStartAreClosedCleanly) {
  auto sub = *log::Subscribe();
  runtime::inject::FailNextSpawns(1, "mixed");
  auto refused = Connect(port_);
  ASSERT_TRUE(refused);
  refused->SetReadDeadline(Now() + std::chrono::seconds(5));
  uint8_t b[16];
  auto r = refused->Read(b);
  EXPECT_TRUE(r.n == 0 && r.err && !r.err.Timeout()) << r.err.Text();

  runtime::inject::FailNextSpawns(1, "relay");
  auto half = Tunnel();  // the handshake is done before the relay starts
  ASSERT_TRUE(half);
  half->Write(Bytes("ping"));
  half->SetReadDeadline(Now() + std::chrono::seconds(5));
  r = half->Read(b);
  EXPECT_TRUE(r.n == 0 && r.err && !r.err.Timeout()) << r.n << " " << r.err.Text();

  auto fine = Tunnel();
  ASSERT_TRUE(fine);
  EXPECT_TRUE(Echoes(*fine));
  fine->Close();
  int task_lines = 0;
  while (auto ev = sub->RecvUntil(After(std::chrono::milliseconds(200))))
    task_lines += ev->Payload.find("cannot start task mixed") != std::string::npos;
  log::UnSubscribe(sub);
  EXPECT_EQ(task_lines, 1);
}

// The listeners without a handshake of their own wait at the same gate: while the one connection
// allowed is open, a client of a forward, redir or tproxy listener is left in the backlog; once
// it ends, the client is served (the forward echoes; redir and tproxy close a connection that
// was not redirected to them).
TEST_F(ListenerLimitsTest, ForwardRedirAndTproxyListenersWaitAtTheGate) {
  struct Case {
    std::string name;
    std::function<std::pair<std::string, std::function<void()>>()> start;  // address, close
    bool echoes;
  };
  const std::string origin = origin_->Address().String();
  std::vector<Case> cases = {
      {"forward",
       [&] {
         auto l = *forward::New("127.0.0.1:0", origin, "", tunnel_, {});
         return std::pair{l->Address(), std::function<void()>([l] { l->Close(); })};
       },
       true},
      {"redir",
       [&] {
         auto l = *redir::New("127.0.0.1:0", tunnel_);
         return std::pair{l->Address(), std::function<void()>([l] { l->Close(); })};
       },
       false},
      {"tproxy",
       [&] {
         auto l = tproxy::New("127.0.0.1:0", tunnel_);
         if (!l.ok()) return std::pair{std::string(), std::function<void()>()};
         return std::pair{(*l)->Address(), std::function<void()>([l = *l] { l->Close(); })};
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitUntilNoneOpen();  // those of the cases before too
    ASSERT_EQ(adapter::inbound::OpenInboundConnections(), 0);
    adapter::inbound::SetMaxOpenConnections(1);
    auto holder = Tunnel();
    ASSERT_TRUE(holder);
    // Started at the limit, the listener's accept loop waits at the gate from the first accept.
    auto [address, close] = c.start();
    if (address.empty()) {
      ADD_FAILURE() << "cannot open a tproxy listener (IP_TRANSPARENT needs CAP_NET_ADMIN)";
      adapter::inbound::SetMaxOpenConnections(0);
      continue;
    }
    auto client = Connect(PortOf(address));
    ASSERT_TRUE(client);
    client->Write(Bytes("ping"));
    uint8_t b[16];
    client->SetReadDeadline(Now() + std::chrono::milliseconds(1500));
    auto r = client->Read(b);
    EXPECT_TRUE(r.err && r.err.Timeout())
        << "served past the limit: " << r.n << " bytes, " << r.err.Text();
    holder->Close();
    // Generous: on a loaded machine the accept loop may wait long for a worker.
    client->SetReadDeadline(Now() + std::chrono::seconds(30));
    std::string got;
    for (;;) {
      r = client->Read(b);
      got.append(reinterpret_cast<const char*>(b), r.n);
      if (r.err || got == "ping") break;
    }
    if (c.echoes) {
      EXPECT_EQ(got, "ping") << r.err.Text();
    } else {
      EXPECT_TRUE(got.empty() && r.err && !r.err.Timeout()) << got << " " << r.err.Text();
    }
    client->Close();
    close();
    adapter::inbound::SetMaxOpenConnections(0);
  }
}

}  // namespace
}  // namespace torvane::listener::local::local_test
