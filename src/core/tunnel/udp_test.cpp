// The tunnel's UDP road with DIRECT and REJECT to loopback UDP peers: sessions per local
// source, replies with the source the client expects, the statistics entry of a session and
// its end, the drops, and the session sender's queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/proxy.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/signal.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/conn_wrapper.h"
#include "core/log/lines_test.h"
#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/tunnel/packet_sender.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"
#include "testing/bytes.h"
#include "testing/stub_conn.h"
#include "testing/wait.h"

namespace torvane::tunnel::udp_test {
namespace {

using constant::Metadata;
using constant::MetadataPtr;
using log::testing::LogLines;

using testing::Bytes;
using testing::Eventually;

// What the tunnel wrote back to one client.
class Replies {
 public:
  struct Reply {
    std::string data;
    net::Addr from;
  };
  void Push(Reply r) {
    std::lock_guard lk(mu_);
    got_.push_back(std::move(r));
    cv_.notify_all();
  }
  // The first n replies, or fewer when they did not come within 5 seconds.
  std::vector<Reply> Wait(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, seconds(5), [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> got_;
};

// A datagram from a client at `from`; its payload disappears when it is dropped, so a use after
// the drop shows as an empty datagram at the peer.
class FakePacket final : public constant::UDPPacket {
 public:
  FakePacket(std::string payload, net::AddrPort from, std::shared_ptr<Replies> replies,
             std::shared_ptr<std::atomic<int>> drops)
      : payload_(std::move(payload)),
        from_(from),
        replies_(std::move(replies)),
        drops_(std::move(drops)) {}
  std::span<const uint8_t> Data() const override { return Bytes(payload_); }
  void Drop() override {
    if (!dropped_.exchange(true)) {
      payload_.clear();
      drops_->fetch_add(1);
    }
  }
  net::Addr LocalAddr() const override { return net::Addr::UDP(from_); }
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override {
    replies_->Push({std::string(b.begin(), b.end()), addr});
    return {b.size(), Error()};
  }

 private:
  std::string payload_;
  std::atomic<bool> dropped_{false};
  net::AddrPort from_;
  std::shared_ptr<Replies> replies_;
  std::shared_ptr<std::atomic<int>> drops_;
};

// A loopback UDP peer that answers each datagram with "re:" and the payload, from its own
// socket or (reflecting) from a second one.
class UDPPeer {
 public:
  explicit UDPPeer(bool answerFromOther = false, const char* ip = "127.0.0.1") {
    in_ = *net::ListenPacket("udp", std::string(ip) + ":0");
    out_ = answerFromOther ? *net::ListenPacket("udp", std::string(ip) + ":0") : in_;
    thread_ = std::thread([this] {
      uint8_t buf[2048];
      for (;;) {
        net::Addr from;
        auto r = in_->ReadFrom(buf, from);
        if (r.err) return;
        received_.fetch_add(1);
        std::string reply = "re:" + std::string(reinterpret_cast<char*>(buf), r.n);
        out_->WriteTo(Bytes(reply), from);
      }
    });
  }
  ~UDPPeer() {
    in_->Close();
    out_->Close();
    thread_.join();
  }
  net::AddrPort Address() const { return in_->LocalAddr().AddrPort(); }
  net::AddrPort AnswerAddress() const { return out_->LocalAddr().AddrPort(); }
  int Received() const { return received_.load(); }

 private:
  net::PacketConnPtr in_, out_;
  std::thread thread_;
  std::atomic<int> received_{0};
};

// A DNS view with one fake-IP record and one hosts entry.
class FakeDns final : public DnsView {
 public:
  bool HasEnhancer() const override { return true; }
  bool MappingEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const net::IP& ip) const override {
    if (ip == *net::IP::Parse("198.18.0.7")) return "echo.test";
    return std::nullopt;
  }
  bool IsFakeIP(const net::IP& ip) const override {
    return net::Prefix::Parse("198.18.0.0/16")->Contains(ip);
  }
  std::optional<HostsEntry> SearchHosts(std::string_view host) const override {
    if (host == "echo.test") return HostsEntry{{*net::IP::Parse("127.0.0.1")}, {}};
    return std::nullopt;
  }
};

class UDPTest : public ::testing::Test {
 protected:
  UDPTest() : tunnel(std::make_shared<Tunnel>(manager)) {
    ProxyMap proxies;
    proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
    tunnel->UpdateProxies(proxies, {});
    tunnel->SetMode(TunnelMode::Rule);
    tunnel->OnRunning();
  }
  ~UDPTest() override {
    // Sessions end before the manager they count into.
    manager.CloseAll();
    EXPECT_TRUE(Eventually([&] { return Nat().Size() == 0; }));
  }

  NatTable& Nat() { return static_cast<NatTable&>(tunnel->NatTable()); }

  struct Client {
    net::AddrPort from;
    std::shared_ptr<Replies> replies = std::make_shared<Replies>();
  };
  Client NewClient(uint16_t port) {
    return {*net::AddrPort::Parse("10.1.1.1:" + std::to_string(port))};
  }

  // Hands one datagram of client to the tunnel, as a listener does.
  void Send(const Client& c, std::string payload, const net::AddrPort& to, std::string host = {}) {
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::SOCKS5;
    m->SrcIP = c.from.Addr();
    m->SrcPort = c.from.Port();
    m->DstIP = to.Addr();
    m->DstPort = to.Port();
    m->Host = std::move(host);
    tunnel->HandleUDPPacket(
        std::make_shared<FakePacket>(std::move(payload), c.from, c.replies, drops), m);
  }

  std::vector<std::shared_ptr<statistic::TrackerInfo>> Sessions() {
    return manager.GetSnapshot().Connections;
  }

  // Freed with the test: a session counts into it only while the NAT table holds the session.
  statistic::Manager manager;
  TunnelPtr tunnel;
  std::shared_ptr<std::atomic<int>> drops = std::make_shared<std::atomic<int>>(0);
};

TEST_F(UDPTest, RoundTripTrackedCountedAndEndedWhenIdle) {
  UDPPeer peer;
  tunnel->SetUDPTimeout(milliseconds(500));
  LogLines logs;
  Client c = NewClient(5000);
  Send(c, "ping", peer.Address());
  auto got = c.replies->Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "re:ping");
  EXPECT_EQ(got[0].from, net::Addr::UDP(peer.Address()));
  auto line = logs.WaitFor("[UDP] ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[UDP] 10.1.1.1:5000 --> " + peer.Address().String() +
                       " doesn't match any rule using DIRECT");

  // One session in the statistics, with its chain and both directions counted.
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(Nat().Contains("10.1.1.1:5000"));
  EXPECT_EQ(sessions[0]->Chain, constant::Chain{"DIRECT"});
  EXPECT_EQ(sessions[0]->Metadata->NetWork, constant::NetWork::UDP);
  // (the reply may overtake the counting and the release of the datagram sent)
  EXPECT_TRUE(Eventually([&] { return sessions[0]->UploadTotal.load() == 4; }));
  EXPECT_TRUE(Eventually([&] { return sessions[0]->DownloadTotal.load() == 7; }));
  EXPECT_TRUE(Eventually([&] { return drops->load() == 1; }));

  // Idle: the session ends, leaves the statistics and the table.
  EXPECT_TRUE(Eventually([&] { return Sessions().empty() && Nat().Size() == 0; }));

  // The next datagram makes a new session.
  Send(c, "again", peer.Address());
  got = c.replies->Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, "re:again");
  auto fresh = Sessions();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0]->UUID, sessions[0]->UUID);
}

TEST_F(UDPTest, ManyDatagramsAndTwoClientsKeptApart) {
  UDPPeer peer;
  Client a = NewClient(6001), b = NewClient(6002);
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    Send(a, "a" + std::to_string(i), peer.Address());
    Send(b, "b" + std::to_string(i), peer.Address());
    ASSERT_EQ(a.replies->Wait(i + 1).size(), size_t(i + 1));
    ASSERT_EQ(b.replies->Wait(i + 1).size(), size_t(i + 1));
  }
  auto ra = a.replies->Wait(kRounds), rb = b.replies->Wait(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(ra[i].data, "re:a" + std::to_string(i));
    EXPECT_EQ(rb[i].data, "re:b" + std::to_string(i));
  }
  EXPECT_EQ(Sessions().size(), 2u);
  EXPECT_EQ(Nat().Size(), 2u);
  EXPECT_EQ(peer.Received(), 2 * kRounds);

  // Closing all connections from the statistics ends both sessions.
  manager.CloseAll();
  EXPECT_TRUE(Eventually([&] { return Nat().Size() == 0; }));
  EXPECT_TRUE(Sessions().empty());
}

TEST_F(UDPTest, ReplySourcesRestoredOnlyForTargetsOfTheSession) {
  tunnel->SetDnsView(std::make_shared<FakeDns>());
  // A fake-IP destination is sent to the address behind its name, and the reply comes back
  // from the fake-IP address the client used.
  UDPPeer peer;
  Client c = NewClient(7000);
  const net::AddrPort fake(*net::IP::Parse("198.18.0.7"), peer.Address().Port());
  Send(c, "fake", fake);
  auto got = c.replies->Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "re:fake");
  EXPECT_EQ(got[0].from, net::Addr::UDP(fake));
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->Metadata->Host, "echo.test");

  // A reply from an address that was never a target keeps that address.
  UDPPeer reflector(true);
  Client r = NewClient(7001);
  Send(r, "x", reflector.Address());
  got = r.replies->Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, net::Addr::UDP(reflector.AnswerAddress()));
}

TEST_F(UDPTest, DroppedBeforeAnySession) {
  UDPPeer peer;
  Client c = NewClient(8000);
  {
    // Neither host nor address.
    LogLines logs;
    Send(c, "nothing", net::AddrPort());
    auto line = logs.WaitFor("[Metadata] not valid: ");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("DstIP:invalid IP"), std::string::npos) << *line;
  }
  {
    // A fake-IP address without its record.
    tunnel->SetDnsView(std::make_shared<FakeDns>());
    LogLines logs;
    Send(c, "lost", net::AddrPort(*net::IP::Parse("198.18.0.8"), peer.Address().Port()));
    auto line = logs.WaitFor("[Metadata PreHandle]");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[Metadata PreHandle] error: fake DNS record 198.18.0.8 missing");
  }
  // Not admitted while suspended.
  tunnel->OnSuspend();
  Send(c, "suspended", peer.Address());
  EXPECT_TRUE(Eventually([&] { return drops->load() == 3; }));
  EXPECT_EQ(Nat().Size(), 0u);
  EXPECT_TRUE(Sessions().empty());
  EXPECT_EQ(peer.Received(), 0);
  EXPECT_EQ(c.replies->Size(), 0u);
}

TEST_F(UDPTest, RejectRuleDropsDatagrams) {
  UDPPeer peer;
  tunnel->UpdateRules(
      {}, {*rules::ParseRuleLine("DST-PORT," + std::to_string(peer.Address().Port()) + ",REJECT")},
      nullptr, {});
  LogLines logs;
  Client c = NewClient(9000);
  Send(c, "blocked", peer.Address());
  auto line = logs.WaitFor("[UDP] ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[UDP] 10.1.1.1:9000 --> " + peer.Address().String() + " match DstPort(" +
                       std::to_string(peer.Address().Port()) + ") using REJECT");
  EXPECT_TRUE(Eventually([&] { return Nat().Size() == 0 && drops->load() == 1; }));
  EXPECT_EQ(peer.Received(), 0);
  EXPECT_EQ(c.replies->Size(), 0u);
}

TEST_F(UDPTest, FailedDialEndsTheSessionAndDropsItsQueue) {
  // No DIRECT: the decision fails, the queued datagrams are dropped and the key is free again.
  tunnel->UpdateProxies({}, {});
  LogLines logs;
  Client c = NewClient(9100);
  Send(c, "one", *net::AddrPort::Parse("127.0.0.1:9"));
  auto line = logs.WaitFor("[UDP] ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[UDP] Parse metadata failed: proxy DIRECT not found");
  EXPECT_TRUE(Eventually([&] { return Nat().Size() == 0 && drops->load() == 1; }));
}

// A DNS view whose reverse lookup holds the worker until released.
class StuckDns final : public DnsView {
 public:
  bool HasEnhancer() const override { return true; }
  bool MappingEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const net::IP&) const override {
    entered.Fire();
    release.Wait();
    return std::nullopt;
  }
  bool IsFakeIP(const net::IP&) const override { return false; }
  std::optional<HostsEntry> SearchHosts(std::string_view) const override { return std::nullopt; }
  mutable Signal entered, release;
};

TEST_F(UDPTest, FullWorkerQueueDropsWithoutWaiting) {
  auto dns = std::make_shared<StuckDns>();
  tunnel->SetDnsView(dns);
  UDPPeer peer;
  Client c = NewClient(9200);
  Send(c, "held", peer.Address());
  ASSERT_TRUE(dns->entered.WaitFor(seconds(5)));
  // One key, one worker: its queue takes 64 more, the next one is dropped at once.
  for (size_t i = 0; i < kUDPWorkerQueueSize; ++i) Send(c, "queued", peer.Address());
  EXPECT_EQ(drops->load(), 0);
  Send(c, "over", peer.Address());
  EXPECT_EQ(drops->load(), 1);
  dns->release.Fire();
  EXPECT_TRUE(Eventually([&] { return peer.Received() == int(kUDPWorkerQueueSize) + 1; }));
}

// The outbound side of an adapter whose replies name no usable source: one reply per datagram
// sent, with `from` as its sender, until closed.
class OddPacketConn final : public torvane::testing::StubPacketConn {
 public:
  explicit OddPacketConn(net::Addr from) : from_(std::move(from)) {}
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pending_ > 0 || closed_; });
    if (closed_) return {0, errors::NetClosing};
    --pending_;
    const std::string_view reply = "pong";
    std::copy(reply.begin(), reply.end(), p.begin());
    from = from_;
    return {reply.size(), Error()};
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    std::lock_guard lk(mu_);
    ++pending_;
    cv_.notify_all();
    return {p.size(), Error()};
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }

 private:
  net::Addr from_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool closed_ = false;
};

class OddAdapter final : public adapter::outbound::Base {
 public:
  OddAdapter(net::Addr from, Error dialErr = {})
      : Base(adapter::outbound::BaseOption{
            .Name = "Odd", .Type = constant::AdapterType::Socks5, .UDP = true}),
        from_(std::move(from)),
        dialErr_(dialErr) {}
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr&,
                                                      const MetadataPtr&) override {
    ++dials;
    if (dialErr_) return dialErr_;
    return adapter::outbound::NewPacketConn(std::make_shared<OddPacketConn>(from_), Self());
  }
  std::atomic<int> dials{0};

 private:
  net::Addr from_;
  Error dialErr_;
};

TEST_F(UDPTest, RepliesWithoutAUDPSourceUseTheDialTarget) {
  const net::AddrPort target = *net::AddrPort::Parse("127.0.0.1:9");
  struct Case {
    net::Addr from;
    std::string warning;
  };
  const Case cases[] = {
      {net::Addr("udp", net::AddrPort()),
       "server return a empty UDP address, use fallback address 127.0.0.1:9 instead, this may be "
       "caused by a "
       "wrongly implemented server"},
      {net::Addr::TCP(*net::AddrPort::Parse("10.9.9.9:53")),
       "server return a tcp address 10.9.9.9:53, not a UDP address, use fallback address "
       "127.0.0.1:9 instead, "
       "this may be caused by a wrongly implemented server"},
      {net::Addr(),
       "server return a <nil> address, use fallback address 127.0.0.1:9 instead, this may be "
       "caused by a wrongly "
       "implemented server"},
  };
  uint16_t port = 9300;
  for (const Case& tc : cases) {
    ProxyMap proxies;
    proxies["DIRECT"] = adapter::NewProxy(std::make_shared<OddAdapter>(tc.from));
    tunnel->UpdateProxies(proxies, {});
    LogLines logs;
    Client c = NewClient(port++);
    Send(c, "ping", target);
    auto got = c.replies->Wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "pong");
    EXPECT_EQ(got[0].from, net::Addr::UDP(target));
    auto line = logs.WaitFor("server return a");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, tc.warning);
  }
}

TEST_F(UDPTest, DialThatMustNotBeRetriedEndsTheSession) {
  auto odd = std::make_shared<OddAdapter>(net::Addr(), resolver::ErrIPNotFound);
  ProxyMap proxies;
  proxies["DIRECT"] = adapter::NewProxy(odd);
  tunnel->UpdateProxies(proxies, {});
  LogLines logs;
  Client c = NewClient(9400);
  Send(c, "ping", *net::AddrPort::Parse("127.0.0.1:9"));
  auto line = logs.WaitFor("[UDP] dial");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[UDP] dial Odd 10.1.1.1:9400 --> 127.0.0.1:9 error: couldn't find ip");
  EXPECT_TRUE(Eventually([&] { return Nat().Size() == 0 && drops->load() == 1; }));
  EXPECT_EQ(odd->dials.load(), 1);
}

// An outbound that knows two names and answers every datagram with "pong" from where it went.
class NamedPacketConn final : public torvane::testing::StubPacketConn {
 public:
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return next_ < sent.size() || closed_; });
    if (closed_) return {0, errors::NetClosing};
    from = net::Addr::UDP(sent[next_++]);
    const std::string_view reply = "pong";
    std::copy(reply.begin(), reply.end(), p.begin());
    return {reply.size(), Error()};
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    std::lock_guard lk(mu_);
    sent.push_back(to.AddrPort());
    cv_.notify_all();
    return {p.size(), Error()};
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }

  std::vector<net::AddrPort> Sent() {
    std::lock_guard lk(mu_);
    return sent;
  }

 private:
  std::vector<net::AddrPort> sent;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  bool closed_ = false;
};

class NamedAdapter final : public adapter::outbound::Base {
 public:
  NamedAdapter()
      : Base(adapter::outbound::BaseOption{
            .Name = "Named", .Type = constant::AdapterType::Socks5, .UDP = true}) {}
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr& ctx,
                                                      const MetadataPtr& m) override {
    if (Error e = ResolveUDP(ctx, *m)) return e;
    conn = std::make_shared<NamedPacketConn>();
    return adapter::outbound::NewPacketConn(conn, Self());
  }
  Error ResolveUDP(const ContextPtr&, Metadata& m) override {
    if (m.DstIP.IsValid()) return Error();
    if (m.Host == "a.test")
      m.DstIP = *net::IP::Parse("10.0.0.1");
    else if (m.Host == "b.test")
      m.DstIP = *net::IP::Parse("10.0.0.2");
    else
      return Errorf("no such host %s", m.Host);
    return Error();
  }
  std::shared_ptr<NamedPacketConn> conn;
};

TEST_F(UDPTest, NamesOfOneSessionGetTheirOwnMappings) {
  auto named = std::make_shared<NamedAdapter>();
  ProxyMap proxies;
  proxies["DIRECT"] = adapter::NewProxy(named);
  tunnel->UpdateProxies(proxies, {});
  Client c = NewClient(9500);
  const net::AddrPort none;
  Send(c, "1", none, "a.test");
  ASSERT_EQ(c.replies->Wait(1).size(), 1u);
  Send(c, "2", none, "b.test");
  ASSERT_EQ(c.replies->Wait(2).size(), 2u);
  {
    LogLines logs;
    Send(c, "3", none, "bad.test");  // given up; the session stays
    auto line = logs.WaitFor("[UDP] Resolve Ip error: ");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[UDP] Resolve Ip error: no such host bad.test");
  }
  Send(c, "4", none, "a.test");
  auto got = c.replies->Wait(3);
  ASSERT_EQ(got.size(), 3u);
  const net::AddrPort a = *net::AddrPort::Parse("10.0.0.1:0"),
                      b = *net::AddrPort::Parse("10.0.0.2:0");
  EXPECT_EQ(named->conn->Sent(), (std::vector<net::AddrPort>{a, b, a}));
  EXPECT_EQ(got[0].from, net::Addr::UDP(a));
  EXPECT_EQ(got[1].from, net::Addr::UDP(b));
  EXPECT_EQ(got[2].from, net::Addr::UDP(a));
  EXPECT_EQ(Nat().Size(), 1u);
  EXPECT_EQ(Sessions().size(), 1u);
}

// An outbound whose dial waits until released.
class HeldAdapter final : public adapter::outbound::Base {
 public:
  HeldAdapter()
      : Base(adapter::outbound::BaseOption{
            .Name = "Held", .Type = constant::AdapterType::Socks5, .UDP = true}) {}
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr&,
                                                      const MetadataPtr&) override {
    conn = std::make_shared<NamedPacketConn>();
    entered.Fire();
    release.Wait();
    return adapter::outbound::NewPacketConn(conn, Self());
  }
  std::shared_ptr<NamedPacketConn> conn;
  Signal entered, release;
};

// Counts the reverse lookups, which the worker makes once per datagram.
class CountingDns final : public DnsView {
 public:
  bool HasEnhancer() const override { return true; }
  bool MappingEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const net::IP&) const override {
    calls.fetch_add(1);
    return std::nullopt;
  }
  bool IsFakeIP(const net::IP&) const override { return false; }
  std::optional<HostsEntry> SearchHosts(std::string_view) const override { return std::nullopt; }
  mutable std::atomic<int> calls{0};
};

TEST_F(UDPTest, DatagramsWaitForTheDialUpTo128) {
  auto held = std::make_shared<HeldAdapter>();
  ProxyMap proxies;
  proxies["DIRECT"] = adapter::NewProxy(held);
  tunnel->UpdateProxies(proxies, {});
  auto dns = std::make_shared<CountingDns>();
  tunnel->SetDnsView(dns);
  Client c = NewClient(9600);
  const net::AddrPort to = *net::AddrPort::Parse("10.0.0.1:53");
  Send(c, "0", to);
  ASSERT_TRUE(held->entered.WaitFor(seconds(5)));  // the session task has looked up once too
  int sent = 1, lookups = 2;
  // In batches that fit the worker's queue, until the session holds 128.
  for (int batch : {63, 64, 1}) {
    for (int i = 0; i < batch; ++i) Send(c, std::to_string(sent++), to);
    lookups += batch;
    ASSERT_TRUE(Eventually([&] { return dns->calls.load() == lookups; }));
  }
  EXPECT_TRUE(Eventually([&] { return drops->load() == 1; }));  // the 129th
  held->release.Fire();
  auto got = c.replies->Wait(128);
  EXPECT_EQ(got.size(), 128u);
  EXPECT_EQ(held->conn->Sent().size(), 128u);
  EXPECT_TRUE(Eventually([&] { return drops->load() == 129; }));
}

TEST(PacketSender, QueueHolds128AndCloseDropsThem) {
  PacketSender sender(nullptr, seconds(60));
  auto replies = std::make_shared<Replies>();
  auto drops = std::make_shared<std::atomic<int>>(0);
  auto m = std::make_shared<Metadata>();
  auto packet = [&] {
    return constant::NewPacketAdapter(
        std::make_shared<FakePacket>("x", *net::AddrPort::Parse("10.0.0.1:1"), replies, drops), m);
  };
  for (size_t i = 0; i < kSessionQueueSize; ++i) sender.Send(packet());
  EXPECT_EQ(drops->load(), 0);
  sender.Send(packet());
  EXPECT_EQ(drops->load(), 1);  // the 129th
  sender.Close();
  EXPECT_EQ(drops->load(), 129);
  sender.Send(packet());  // closed
  EXPECT_EQ(drops->load(), 130);
}

// Records the read deadlines set on a packet connection.
class DeadlineRecorder final : public constant::PacketConnWrapper {
 public:
  using PacketConnWrapper::PacketConnWrapper;
  Error SetReadDeadline(TimePoint t) override {
    set.push_back(t);
    return PacketConnWrapper::SetReadDeadline(t);
  }
  std::vector<TimePoint> set;
};

// Every change of the outbound's read deadline wakes the session's reply task: with the
// sender's record of it, a busy session moves it once in a while, never to less than the idle
// time after the datagram just sent.
TEST(PacketSender, ABusySessionMovesItsReadDeadlineSeldom) {
  auto named = std::make_shared<NamedAdapter>();
  auto replies = std::make_shared<Replies>();
  auto drops = std::make_shared<std::atomic<int>>(0);
  FakePacket packet("x", *net::AddrPort::Parse("10.1.1.1:1"), replies, drops);
  const net::AddrPort target = *net::AddrPort::Parse("10.0.0.1:7");
  for (bool recorded : {false, true}) {
    DeadlineRecorder pc(
        adapter::outbound::NewPacketConn(std::make_shared<NamedPacketConn>(), named));
    TimePoint extended{};
    const TimePoint start = Now();
    for (int i = 0; i < 200; ++i)
      ASSERT_FALSE(
          HandleUDPToRemote(packet, pc, target, seconds(60), recorded ? &extended : nullptr));
    const TimePoint end = Now();
    ASSERT_FALSE(pc.set.empty());
    if (!recorded) {
      EXPECT_EQ(pc.set.size(), 200u);
      continue;
    }
    EXPECT_LT(pc.set.size(), 20u);
    EXPECT_TRUE(std::is_sorted(pc.set.begin(), pc.set.end()));
    EXPECT_GE(pc.set.back(), start + seconds(60));
    EXPECT_LE(pc.set.back(), end + seconds(61));
    EXPECT_EQ(extended, pc.set.back());
    // Due within the idle time (as if set half a minute ago): moved at the next datagram.
    extended = Now() + seconds(30);
    const TimePoint before = Now();
    ASSERT_FALSE(HandleUDPToRemote(packet, pc, target, seconds(60), &extended));
    EXPECT_GE(pc.set.back(), before + seconds(60));
    EXPECT_EQ(extended, pc.set.back());
  }
}

TEST(PacketSender, MappingsAreKeptFirstWins) {
  PacketSender sender(nullptr, seconds(60));
  Metadata origin, target, other;
  origin.DstIP = *net::IP::Parse("198.18.0.1");
  target.DstIP = *net::IP::Parse("10.0.0.1");
  other.DstIP = *net::IP::Parse("10.0.0.2");
  sender.AddMapping(origin, target);
  sender.AddMapping(origin, other);  // the origin is mapped already; only the new target learns it
  EXPECT_EQ(sender.RestoreReadFrom(target.DstIP), origin.DstIP);
  EXPECT_EQ(sender.RestoreReadFrom(other.DstIP), origin.DstIP);
  EXPECT_EQ(sender.RestoreReadFrom(*net::IP::Parse("10.9.9.9")), *net::IP::Parse("10.9.9.9"));
}

TEST(PacketSender, MappingsOfASessionAreBounded) {
  // A client that keeps sending to new translated destinations: the first ones keep their
  // mappings, and past the bound nothing more is remembered.
  PacketSender sender(nullptr, seconds(60));
  auto ip = [](const char* prefix, size_t i) {
    return *net::IP::Parse(std::string(prefix) + std::to_string(i / 256) + "." +
                           std::to_string(i % 256));
  };
  const size_t n = kSessionMappings + 100;
  for (size_t i = 0; i < n; ++i) {
    Metadata origin, target;
    origin.DstIP = ip("198.18.", i);
    target.DstIP = ip("10.0.", i);
    sender.AddMapping(origin, target);
  }
  EXPECT_EQ(sender.RestoreReadFrom(ip("10.0.", 0)), ip("198.18.", 0));
  EXPECT_EQ(sender.RestoreReadFrom(ip("10.0.", kSessionMappings - 1)),
            ip("198.18.", kSessionMappings - 1));
  EXPECT_EQ(sender.RestoreReadFrom(ip("10.0.", kSessionMappings)), ip("10.0.", kSessionMappings));
  EXPECT_EQ(sender.RestoreReadFrom(ip("10.0.", n - 1)), ip("10.0.", n - 1));
}

// An outbound whose write of a datagram waits until released and then reports it sent, whether
// or not the connection was closed meanwhile (as an outbound that drops datagrams does); its
// reply side fails as soon as a write has begun, which ends the session at once.
struct StuckWriteGates {
  Signal writing, closed, release;
};

class StuckWritePacketConn final : public torvane::testing::StubPacketConn {
 public:
  explicit StuckWritePacketConn(std::shared_ptr<StuckWriteGates> gates)
      : gates_(std::move(gates)) {}
  net::IoResult ReadFrom(std::span<uint8_t>, net::Addr&) override {
    gates_->writing.Wait();
    return {0, errors::NetClosing};
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    gates_->writing.Fire();
    gates_->release.Wait();
    return {p.size(), Error()};
  }
  Error Close() override {
    gates_->closed.Fire();
    return Error();
  }

 private:
  std::shared_ptr<StuckWriteGates> gates_;
};

class StuckWriteAdapter final : public adapter::outbound::Base {
 public:
  StuckWriteAdapter()
      : Base(adapter::outbound::BaseOption{
            .Name = "Stuck", .Type = constant::AdapterType::Socks5, .UDP = true}) {}
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr&,
                                                      const MetadataPtr&) override {
    return adapter::outbound::NewPacketConn(std::make_shared<StuckWritePacketConn>(gates), Self());
  }
  std::shared_ptr<StuckWriteGates> gates = std::make_shared<StuckWriteGates>();
};

// The NAT table lets a session go only when its datagrams are no longer being sent: the owner
// of the statistics manager may free it once the table is empty (a core shut down, a new one
// made in the same process), and a late write must not count into freed memory.
TEST(UDPSessionEnd, WaitsForTheDatagramBeingSent) {
  auto manager = std::make_unique<statistic::Manager>();
  auto tunnel = std::make_shared<Tunnel>(*manager);
  auto stuck = std::make_shared<StuckWriteAdapter>();
  ProxyMap proxies;
  proxies["DIRECT"] = adapter::NewProxy(stuck);
  tunnel->UpdateProxies(proxies, {});
  tunnel->SetMode(TunnelMode::Rule);
  tunnel->OnRunning();
  auto& nat = static_cast<NatTable&>(tunnel->NatTable());

  const net::AddrPort from = *net::AddrPort::Parse("10.1.1.1:9700");
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = from.Addr();
  m->SrcPort = from.Port();
  m->DstIP = *net::IP::Parse("127.0.0.1");
  m->DstPort = 9;
  tunnel->HandleUDPPacket(std::make_shared<FakePacket>("late", from, std::make_shared<Replies>(),
                                                       std::make_shared<std::atomic<int>>(0)),
                          m);

  ASSERT_TRUE(stuck->gates->writing.WaitFor(seconds(5)));
  // The reply task has ended and closed the outbound while the datagram is still being sent.
  ASSERT_TRUE(stuck->gates->closed.WaitFor(seconds(5)));
  const bool endedEarly = Eventually([&] { return nat.Size() == 0; }, milliseconds(200));
  EXPECT_FALSE(endedEarly) << "the session left the NAT table while its datagram was being sent";
  if (endedEarly) manager.reset();  // what the owner may do once its sessions are gone
  stuck->gates->release.Fire();
  EXPECT_TRUE(Eventually([&] { return nat.Size() == 0; }));
  if (manager) EXPECT_EQ(manager->Total().first, 4);
}
}  // namespace
}  // namespace torvane::tunnel::udp_test
