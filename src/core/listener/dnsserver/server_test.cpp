#include "core/listener/dnsserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/dns/message.h"
#include "core/dns/wire.h"
#include "testing/ports.h"

namespace torvane::listener::dnsserver::server_test {
namespace {

// Answers every A question with one address; names starting with "fail" fail, "big" answers
// with many records, "slow" waits first.
class StubService final : public dns::Service {
 public:
  explicit StubService(std::string ip) : ip_(std::move(ip)) {}
  Result<dns::Message> ServeMsg(const ContextPtr&, const dns::Message& req) override {
    ++calls;
    auto q = req.FirstQuestion();
    if (!q) return dns::ErrNeedQuestion;
    if (q->name.starts_with("fail")) return Error::New("boom");
    if (q->name.starts_with("slow")) runtime::SleepFor(std::chrono::milliseconds(300));
    dns::Message m = req.Copy();
    const int n = q->name.starts_with("big") ? 60 : 1;
    for (int i = 0; i < n; ++i) (void)m.AddRecord(dns::Section::Answer, q->name + " 5 IN A " + ip_);
    dns::MakeReply(m, req);
    return m;
  }
  // Names starting with "local" are answered at once, as a cache or an in-memory pool would.
  std::optional<dns::Message> ServeLocal(const dns::Message& req) override {
    auto q = req.FirstQuestion();
    if (!q || !q->name.starts_with("local")) return std::nullopt;
    ++local_calls;
    dns::Message m = req.Copy();
    const int n = q->name.starts_with("localbig") ? 60 : 1;
    for (int i = 0; i < n; ++i)
      (void)m.AddRecord(dns::Section::Answer, q->name + " 5 IN A 10.9.9.9");
    dns::MakeReply(m, req);
    return m;
  }
  // Names starting with "wire" are answered straight on the wire.
  size_t ServeWire(const dns::wire::Query& q, std::span<uint8_t> out) override {
    if (!q.Name().starts_with("wire")) return 0;
    ++wire_calls;
    return dns::wire::WriteAddressAnswer(q, net::IP::V4(10, 8, 8, 8), 5, out);
  }
  std::atomic<int> calls{0};
  std::atomic<int> local_calls{0};
  std::atomic<int> wire_calls{0};

 private:
  std::string ip_;
};

std::vector<uint8_t> Query(const std::string& name, uint16_t id = 7) {
  return dns::Message::NewQuery(name, dns::kTypeA, id).Pack().value();
}

// One UDP exchange; none when nothing came back within the wait.
std::optional<dns::Message> AskUdp(const std::string& at, std::span<const uint8_t> q,
                                   Duration wait = std::chrono::seconds(10)) {
  auto c = net::Dial(Background(), "udp", at);
  if (!c.ok()) return std::nullopt;
  (void)(*c)->Write(q);
  (*c)->SetReadDeadline(Now() + wait);
  std::vector<uint8_t> buf(65535);
  auto r = (*c)->Read(buf);
  (*c)->Close();
  if (r.err) return std::nullopt;
  auto m = dns::Message::Parse(std::span<const uint8_t>(buf.data(), r.n));
  if (!m.ok()) return std::nullopt;
  return std::move(*m);
}

void WriteFramed(net::Conn& c, std::span<const uint8_t> q) {
  std::vector<uint8_t> f{static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  f.insert(f.end(), q.begin(), q.end());
  (void)c.Write(f);
}

std::optional<dns::Message> ReadFramed(net::Conn& c) {
  c.SetReadDeadline(Now() + std::chrono::seconds(20));
  uint8_t len[2];
  if (net::ReadFull(c, len).err) return std::nullopt;
  std::vector<uint8_t> buf(static_cast<size_t>(len[0] << 8 | len[1]));
  if (net::ReadFull(c, buf).err) return std::nullopt;
  auto m = dns::Message::Parse(buf);
  if (!m.ok()) return std::nullopt;
  return std::move(*m);
}

class DnsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    at_ = "127.0.0.1:" + std::to_string(testing::ReservePort());
    ReCreateServer(at_, service_);
    ASSERT_EQ(Bound().udp, at_);
    ASSERT_EQ(Bound().tcp, at_);
  }
  void TearDown() override { ReCreateServer("", nullptr); }

  std::string at_;
  std::shared_ptr<StubService> service_ = std::make_shared<StubService>("10.0.0.1");
};

TEST_F(DnsServer, AnswersUdpAndTcpWithSeveralQueriesPerConnection) {
  auto a = AskUdp(at_, Query("x.test", 41));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Id(), 41);
  EXPECT_EQ(a->AnswerAddresses().at(0).String(), "10.0.0.1");

  auto c = net::Dial(Background(), "tcp", at_).value();
  for (uint16_t id : {1, 2, 3}) {
    WriteFramed(*c, Query("t" + std::to_string(id) + ".test", id));
    auto m = ReadFramed(*c);
    ASSERT_TRUE(m) << id;
    EXPECT_EQ(m->Id(), id);
  }
  c->Close();
}

// Answers the service can give at once come from the read loop with the same id, truncation and
// limits as a worker's; the others still reach ServeMsg; TCP always asks ServeMsg.
TEST_F(DnsServer, ImmediateAnswersOnTheReadLoop) {
  auto a = AskUdp(at_, Query("local.test", 9));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Id(), 9);
  EXPECT_EQ(a->AnswerAddresses().at(0).String(), "10.9.9.9");
  auto big = AskUdp(at_, Query("localbig.test", 10));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->Truncated());
  EXPECT_LE(big->Pack().value().size(), dns::kMinUdpSize);
  EXPECT_EQ(service_->local_calls.load(), 2);
  EXPECT_EQ(service_->calls.load(), 0);
  auto other = AskUdp(at_, Query("x.test", 11));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->AnswerAddresses().at(0).String(), "10.0.0.1");
  EXPECT_EQ(service_->calls.load(), 1);
  // A response sent to the server is dropped, not answered.
  auto response = dns::Message::NewQuery("local.test", dns::kTypeA, 12);
  response.SetResponse(true);
  EXPECT_FALSE(AskUdp(at_, response.Pack().value(), std::chrono::milliseconds(300)));
  EXPECT_EQ(service_->local_calls.load(), 2);
}

TEST_F(DnsServer, FailuresAndHostileInput) {
  // A failing service: SERVFAIL with the question.
  auto f = AskUdp(at_, Query("fail.test"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Rcode(), dns::kRcodeServerFailure);
  EXPECT_EQ(f->FirstQuestion()->name, "fail.test.");
  // A question-less query: SERVFAIL too.
  dns::Message empty;
  empty.SetId(9);
  auto e = AskUdp(at_, empty.Pack().value());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Rcode(), dns::kRcodeServerFailure);
  // Garbage, a lone header byte and a response are not answered; the server goes on.
  const std::vector<std::vector<uint8_t>> junk = {
      {0x01}, std::vector<uint8_t>(12, 0xff), std::vector<uint8_t>(300, 0x41)};
  for (const auto& j : junk) EXPECT_FALSE(AskUdp(at_, j, std::chrono::milliseconds(200)));
  auto resp = dns::Message::NewQuery("r.test", dns::kTypeA, 3);
  resp.SetResponse(true);
  EXPECT_FALSE(AskUdp(at_, resp.Pack().value(), std::chrono::milliseconds(200)));
  // Without EDNS a large answer is cut to 512 bytes with TC; TCP carries it whole.
  auto big = AskUdp(at_, Query("big.test"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->Truncated());
  EXPECT_LE(big->Pack().value().size(), 512u);
  auto c = net::Dial(Background(), "tcp", at_).value();
  WriteFramed(*c, Query("big.test"));
  auto whole = ReadFramed(*c);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->Truncated());
  EXPECT_EQ(whole->Count(dns::Section::Answer), 60u);
  // A garbage frame ends the connection.
  WriteFramed(*c, std::vector<uint8_t>(20, 0xff));
  EXPECT_FALSE(ReadFramed(*c));
  c->Close();
  EXPECT_TRUE(AskUdp(at_, Query("still.test")));
}

TEST_F(DnsServer, TcpConnectionWithoutQueriesIsClosedAfterTheIdleLimit) {
  constexpr Duration idle = std::chrono::milliseconds(500);
  SetTcpIdle(idle);
  struct Restore {
    ~Restore() { SetTcpIdle(kTcpIdle); }
  } restore;
  auto c = net::Dial(Background(), "tcp", at_).value();
  uint8_t half = 0;
  (void)c->Write(std::span<const uint8_t>(&half, 1));  // half a length prefix, then nothing
  c->SetReadDeadline(Now() + std::chrono::seconds(5));
  uint8_t b[1];
  const TimePoint start = Now();
  auto r = c->Read(b);
  EXPECT_TRUE(r.err);
  EXPECT_LT(Now() - start, idle + std::chrono::seconds(2));
  c->Close();
}

TEST_F(DnsServer, ReCreateSwapsStopsAndMoves) {
  // Same address: only the service changes, the sockets stay.
  auto tcp = net::Dial(Background(), "tcp", at_).value();
  auto other = std::make_shared<StubService>("10.0.0.2");
  ReCreateServer(at_, other);
  WriteFramed(*tcp, Query("swap.test"));
  auto m = ReadFramed(*tcp);
  ASSERT_TRUE(m) << "the open connection survived the swap";
  EXPECT_EQ(m->AnswerAddresses().at(0).String(), "10.0.0.2");
  tcp->Close();

  // Elsewhere: nothing of the old server is left, its port is free at once.
  const std::string moved = "127.0.0.1:" + std::to_string(testing::ReservePort());
  ReCreateServer(moved, other);
  EXPECT_EQ(Bound().udp, moved);
  EXPECT_FALSE(AskUdp(at_, Query("old.test"), std::chrono::milliseconds(200)));
  EXPECT_TRUE(net::ListenPacket("udp", at_).ok());
  EXPECT_TRUE(net::Listen("tcp", at_).ok());
  EXPECT_TRUE(AskUdp(moved, Query("new.test")));

  // Port "0", an empty address or no service: stopped.
  for (const std::string& addr : {std::string("127.0.0.1:0"), std::string(""), moved}) {
    ReCreateServer(moved, other);
    ReCreateServer(addr, addr == moved ? nullptr : other);
    EXPECT_EQ(Bound().udp, "") << addr;
    EXPECT_EQ(Bound().tcp, "") << addr;
  }
  ReCreateServer("no-port", other);
  EXPECT_EQ(Bound().udp, "");
}

TEST_F(DnsServer, DatagramsBeyondWorkersAndQueueAreDropped) {
  // More slow questions than workers and queue hold: the surplus is dropped, and the server
  // answers again once the workers are free.
  auto c = net::ListenPacket("udp", "127.0.0.1:0").value();
  const auto to = net::Addr::UDP(net::AddrPort::Parse(at_).value());
  const size_t sent = 2 * kMaxUdpWorkers + 300;
  for (size_t i = 0; i < sent; ++i)
    (void)c->WriteTo(Query("slow.test", static_cast<uint16_t>(i)), to);
  size_t got = 0;
  std::vector<uint8_t> buf(2048);
  c->SetReadDeadline(Now() + std::chrono::seconds(3));
  for (;;) {
    net::Addr from;
    if (c->ReadFrom(buf, from).err) break;
    ++got;
  }
  EXPECT_GT(got, 0u);
  // Workers free up while the burst arrives (many on a loaded machine, where sending takes
  // long), but never enough to answer all of it.
  EXPECT_LT(got, sent);
  c->Close();
  EXPECT_TRUE(AskUdp(at_, Query("after.test")));
}

// A burst from one socket is read and answered in batches: every query gets its own answer,
// whichever road answers it (on the wire, ServeLocal, a worker).
TEST_F(DnsServer, BurstsAreAnsweredQueryByQuery) {
  auto c = net::ListenPacket("udp", "127.0.0.1:0").value();
  const auto to = net::Addr::UDP(net::AddrPort::Parse(at_).value());
  const char* names[] = {"wire.test", "local.test", "worker.test"};
  // Several batches' worth, few enough for the sockets' default receive buffers.
  constexpr uint16_t kSent = 3 * 30;
  for (uint16_t id = 0; id < kSent; ++id) (void)c->WriteTo(Query(names[id % 3], id), to);
  std::vector<bool> seen(kSent);
  std::vector<uint8_t> buf(2048);
  c->SetReadDeadline(Now() + std::chrono::seconds(20));
  size_t got = 0;
  while (got < kSent) {
    net::Addr from;
    auto r = c->ReadFrom(buf, from);
    if (r.err) break;
    auto m = dns::Message::Parse(std::span<const uint8_t>(buf.data(), r.n));
    ASSERT_TRUE(m.ok());
    ASSERT_LT(m->Id(), kSent);
    EXPECT_FALSE(seen[m->Id()]) << "answered twice: " << m->Id();
    seen[m->Id()] = true;
    const char* want = m->Id() % 3 == 0 ? "10.8.8.8" : m->Id() % 3 == 1 ? "10.9.9.9" : "10.0.0.1";
    EXPECT_EQ(m->AnswerAddresses().at(0).String(), want) << m->Id();
    EXPECT_EQ(m->FirstQuestion()->name, std::string(names[m->Id() % 3]) + ".");
    ++got;
  }
  EXPECT_EQ(got, kSent);
  EXPECT_EQ(service_->wire_calls.load(), kSent / 3);
  c->Close();
  // Many clients, spread by the system over the sockets that share the address, are answered.
  for (int i = 0; i < 32; ++i) {
    auto a = AskUdp(at_, Query("wire" + std::to_string(i) + ".test", static_cast<uint16_t>(i)));
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->Id(), i);
  }
}

// A flood of junk datagrams and of TCP connections that never send anything does not keep good
// queries from being answered over UDP and over a fresh TCP connection.
TEST_F(DnsServer, JunkFloodsAndSilentConnectionsDoNotStopAnswers) {
  std::vector<net::ConnPtr> silent;
  for (int i = 0; i < 300; ++i) {
    auto c = net::Dial(Background(), "tcp", at_);
    ASSERT_TRUE(c.ok()) << i;
    silent.push_back(*c);
  }
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const auto to = net::Addr::UDP(net::AddrPort::Parse(at_).value());
    std::vector<net::PacketConnPtr> senders;
    for (int i = 0; i < 4; ++i) senders.push_back(net::ListenPacket("udp", "127.0.0.1:0").value());
    std::vector<std::vector<uint8_t>> junk = {{0x00},
                                              std::vector<uint8_t>(11, 0x00),
                                              std::vector<uint8_t>(12, 0xff),
                                              std::vector<uint8_t>(512, 0x41),
                                              std::vector<uint8_t>(60000, 0x3f)};
    auto looped = Query("wire.test");
    looped[12] = 0xC0;  // the name points at the header
    looped[13] = 0x00;
    junk.push_back(looped);
    auto response = Query("wire.test");
    response[2] |= 0x80;
    junk.push_back(response);
    auto lying = Query("wire.test");
    lying[5] = 200;  // 200 questions announced, one sent
    junk.push_back(lying);
    uint32_t x = 12345;
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      std::vector<uint8_t> random(1 + (x % 300));
      for (auto& b : random) b = static_cast<uint8_t>(x = x * 1103515245 + 12345);
      (void)senders[i % 4]->WriteTo(i % 2 ? random : junk[i % junk.size()], to);
    }
    for (auto& s : senders) s->Close();
  });
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    const std::string name = std::string(i % 2 ? "wire" : "x") + std::to_string(i) + ".test";
    // The kernel may drop a datagram when the flood fills the socket's buffer: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (AskUdp(at_, Query(name, static_cast<uint16_t>(i)))) {
        ++answered;
        break;
      }
    }
  }
  auto tcp = net::Dial(Background(), "tcp", at_);
  ASSERT_TRUE(tcp.ok());
  WriteFramed(**tcp, Query("tcp.test", 77));
  auto m = ReadFramed(**tcp);
  stop.store(true);
  flood.join();
  EXPECT_EQ(answered, 30);
  ASSERT_TRUE(m) << "a fresh TCP connection is served beside the silent ones";
  EXPECT_EQ(m->Id(), 77);
  (*tcp)->Close();
  for (auto& c : silent) c->Close();
  EXPECT_TRUE(AskUdp(at_, Query("after.test")));
}

}  // namespace
}  // namespace torvane::listener::dnsserver::server_test
