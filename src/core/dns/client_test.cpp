/*
 * Tests the DNS clients and their wrappers against three kinds of upstream: a real dnsmasq
 * process, an in-process client that records its query, and loopback sockets that answer wrongly
 * or not at all. The wrapper tests compare what the recorder received with what the caller got
 * back, so they need no network. In the tests with a server thread, the thread serves one exchange
 * and is joined before the socket is closed.
 */
#include "core/dns/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/net/socket.h"
#include "core/component/dialer/dialer.h"
#include "core/dns/dnsmasq_test.h"
#include "testing/peer.h"
#include "testing/skip.h"

namespace torvane::dns::client_test {
namespace {

using torvane::testing::HaveProgram;
using torvane::testing::Peer;

constant::DialerPtr Direct() { return std::make_shared<dialer::Dialer>(); }

// Counts dials, so that a test can tell that nothing reached the network.
class CountingDialer final : public constant::Dialer {
 public:
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override {
    ++dials;
    return inner.DialContext(ctx, network, address);
  }
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                          std::string_view address,
                                          const net::AddrPort& remote) override {
    return inner.ListenPacket(ctx, network, address, remote);
  }
  std::atomic<int> dials{0};
  dialer::Dialer inner;
};

// Keeps the last query it was given and answers with a fixed reply built from it.
class RecordingClient final : public Client {
 public:
  std::string Address() const override { return "recording"; }
  Result<Message> Exchange(const ContextPtr&, const Message& query) override {
    // Copied because the query belongs to the caller. The pointer stays null until the first call,
    // which lets a test prove that the upstream was not asked.
    last = std::make_shared<Message>(query.Copy());
    Message m = query.Copy();
    m.SetResponse(true);
    // With the record below this makes one A and two AAAA records over two sections, so a filter
    // on AAAA must leave one answer and no additional record.
    for (const char* rr : {"x.test. 60 IN A 1.1.1.1", "x.test. 60 IN AAAA ::1"})
      (void)m.AddRecord(Section::Answer, rr);
    (void)m.AddRecord(Section::Additional, "y.test. 60 IN AAAA ::2");
    return m;
  }
  std::shared_ptr<Message> last;
};

// Each test gets a dnsmasq process of its own and is skipped where the program is not installed. A
// failed start is a fatal failure in SetUp, so the test body does not run.
class DnsmasqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("dnsmasq")) TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq is not installed";
    ASSERT_TRUE(peer.Start(testing::Dnsmasq(peer))) << peer.Output();
    addr = "127.0.0.1:" + std::to_string(peer.Port());
  }
  Peer peer{"dnsmasq"};
  std::string addr;
};

TEST_F(DnsmasqTest, UdpAndTcpAnswer) {
  // An empty kind means UDP, as the expected address shows.
  for (const char* kind : {"", "tcp"}) {
    auto c = NewPlainClient(addr, kind, Direct());
    EXPECT_EQ(c->Address(), std::string(*kind ? "tcp://" : "udp://") + addr);
    Message q = Message::NewQuery("a.test", kTypeA, 77);
    auto r = c->Exchange(Background(), q);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Id(), 77);
    ASSERT_EQ(r->AnswerAddresses().size(), 1u);
    EXPECT_EQ(r->AnswerAddresses()[0].String(), "1.2.3.4");
  }
}

TEST_F(DnsmasqTest, TruncatedUdpReplyIsAskedAgainOverTcp) {
  auto c = NewPlainClient(addr, "udp", Direct());
  auto r = c->Exchange(Background(), Message::NewQuery("big.test", kTypeTXT, 5));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->Truncated());
  EXPECT_EQ(r->Count(Section::Answer), 1u);
  // 512 bytes is the limit of a DNS message over UDP without EDNS, so a larger reply with the
  // truncation flag clear shows that the full answer came from the second query over TCP.
  EXPECT_GT(r->Pack()->size(), 512u);
}

TEST(FixedClientTest, RcodeAnswersWithoutNetwork) {
  EXPECT_EQ(RcodeByName("refused"), 5);
  // Names match exactly, so a capital letter makes this an unknown one.
  EXPECT_EQ(RcodeByName("Refused"), -1);
  auto c = NewRcodeClient("refused");
  EXPECT_EQ(c->Address(), "rcode://refused");
  EXPECT_TRUE(c->IsFixedAnswer());
  Message q = Message::NewQuery("a.test", kTypeA, 9);
  auto r = c->Exchange(Background(), q);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Response());
  EXPECT_EQ(r->Rcode(), kRcodeRefused);
  EXPECT_EQ(r->Id(), 9);
  // The question comes back fully qualified: "a.test" went in, "a.test." comes out.
  EXPECT_EQ(r->FirstQuestion()->name, "a.test.");
  EXPECT_FALSE(q.Response());  // the query itself is left alone
}

TEST(FixedClientTest, DisabledTypesParameters) {
  struct Case {
    // Only the exact value "true" counts, so "yes" and "True" disable nothing. The number must be
    // a whole 16-bit type: 70000 is too large, "65x" has trailing text and an empty suffix names
    // no type. Type 1 is A and 28 is AAAA.
    Params params;
    std::set<uint16_t> types;
  } cases[] = {
      {{{"disable-qtype-65", "true"}}, {65}},
      {{{"disable-qtype-65", "yes"}}, {}},
      {{{"disable-qtype-70000", "true"}}, {}},
      {{{"disable-qtype-65x", "true"}}, {}},
      {{{"disable-qtype-", "true"}}, {}},
      {{{"disable-qtype-65534", "true"}}, {}},  // no record layout for it
      {{{"disable-ipv4", "true"}, {"disable-ipv6", "True"}}, {1}},
      {{{"disable-ipv6", "true"}, {"disable-qtype-64", "true"}}, {28, 64}},
  };
  for (const auto& c : cases) EXPECT_EQ(DisabledTypes(c.params), c.types);
}

TEST(FixedClientTest, DisabledTypeAnsweredEmptyAndFilteredFromReplies) {
  auto inner = std::make_shared<RecordingClient>();
  auto c = WrapWithDisabledTypes(inner, {{"disable-qtype-65", "true"}, {"disable-ipv6", "true"}});
  // HTTPS is type 65, one of the two disabled types, so the wrapper has to answer by itself.
  Message q = Message::NewQuery("x.test", kTypeHTTPS, 3);
  // Set here so that the check below can tell a flag carried over from the query from a default.
  q.SetCheckingDisabled(true);
  auto r = c->Exchange(Background(), q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(inner->last, nullptr);  // the upstream was not asked
  EXPECT_EQ(r->Rcode(), kRcodeSuccess);
  EXPECT_TRUE(r->Authoritative());
  EXPECT_TRUE(r->RecursionAvailable());
  EXPECT_TRUE(r->RecursionDesired());
  EXPECT_TRUE(r->CheckingDisabled());
  EXPECT_EQ(r->Id(), 3);
  EXPECT_EQ(r->Count(Section::Answer), 0u);
  ASSERT_EQ(r->QuestionCount(), 1u);

  // An A query reaches the upstream; AAAA records of its reply go, in every section.
  r = c->Exchange(Background(), Message::NewQuery("x.test", kTypeA));
  ASSERT_TRUE(r.ok());
  ASSERT_NE(inner->last, nullptr);
  // The recorder's two answers shrink to the A record, and its single additional record, an AAAA,
  // is gone.
  EXPECT_EQ(r->Count(Section::Answer), 1u);
  EXPECT_EQ(r->Count(Section::Additional), 0u);
}

TEST(FixedClientTest, ClientSubnetWrapper) {
  auto inner = std::make_shared<RecordingClient>();
  // Neither a prefix nor an address: the client stays unwrapped.
  for (const char* bad : {"1.2.3.4/33", "nonsense"})
    EXPECT_EQ(WrapWithClientSubnet(inner, {{"ecs", bad}}), inner);
  EXPECT_EQ(WrapWithClientSubnet(inner, {}), inner);

  // An address without a prefix length stands for that one host, hence the 32 source bits expected
  // below.
  auto c = WrapWithClientSubnet(inner, {{"ecs", "1.2.3.4"}});
  ASSERT_NE(c, inner);
  Message q = Message::NewQuery("x.test", kTypeA);
  ASSERT_TRUE(c->Exchange(Background(), q).ok());
  EXPECT_FALSE(q.HasOpt());  // the wrapper works on a copy
  auto cs = inner->last->GetClientSubnet();
  ASSERT_TRUE(cs);
  // The option numbers its address families: 1 is IPv4, 2 is IPv6.
  EXPECT_EQ(cs->family, 1);
  EXPECT_EQ(cs->source_bits, 32);

  // An option already in the query wins unless override is asked for.
  Message own = Message::NewQuery("x.test", kTypeA);
  // The query's own /8 differs from the wrapper's /32, so the source bits tell which option
  // reached the upstream.
  own.SetClientSubnet(*net::Prefix::Parse("10.0.0.0/8"), false);
  ASSERT_TRUE(c->Exchange(Background(), own).ok());
  EXPECT_EQ(inner->last->GetClientSubnet()->source_bits, 8);
  // The same query now loses its /8 to the wrapper's IPv6 /56, so both family and length change.
  auto over = WrapWithClientSubnet(inner, {{"ecs", "2001:db8::1/56"}, {"ecs-override", "true"}});
  ASSERT_TRUE(over->Exchange(Background(), own).ok());
  EXPECT_EQ(inner->last->GetClientSubnet()->family, 2);
  EXPECT_EQ(inner->last->GetClientSubnet()->source_bits, 56);
}

// A UDP upstream that first sends replies that do not answer the query (another id, another
// question, garbage), then the real one.
TEST(PlainClientTest, UdpSkipsRepliesThatDoNotMatch) {
  // Port 0 lets the system pick a free port, which the client learns from LocalAddr().
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.ok());
  // The thread holds its own copy of the connection pointer, while the test keeps using the outer
  // one.
  std::thread server([pc = *pc] {
    std::vector<uint8_t> buf(4096);
    net::Addr from;
    auto r = pc->ReadFrom(buf, from);
    if (r.err) return;
    auto q = Message::Parse(std::span<const uint8_t>(buf.data(), r.n));
    if (!q.ok()) return;
    Message wrong_id = q->Copy();
    wrong_id.SetResponse(true);
    // The cast keeps the id within 16 bits: 1000 becomes 1001, and 65535 would wrap to 0.
    wrong_id.SetId(static_cast<uint16_t>(q->Id() + 1));
    (void)wrong_id.AddRecord(Section::Answer, "a.test. 60 IN A 6.6.6.6");
    // This one carries the right id but asks about b.test, so a client that compared ids alone
    // would accept it.
    Message wrong_q = Message::NewQuery("b.test", kTypeA, q->Id());
    wrong_q.SetResponse(true);
    Message good = q->Copy();
    good.SetResponse(true);
    (void)good.AddRecord(Section::Answer, "a.test. 60 IN A 1.2.3.4");
    // Three bytes cannot hold the 12-byte DNS header, so this does not parse as a message.
    const uint8_t junk[] = {1, 2, 3};
    pc->WriteTo(*wrong_id.Pack(), from);
    pc->WriteTo(*wrong_q.Pack(), from);
    pc->WriteTo(junk, from);
    pc->WriteTo(*good.Pack(), from);
  });
  auto c = NewPlainClient((*pc)->LocalAddr().String(), "udp", Direct());
  auto r = c->Exchange(Background(), Message::NewQuery("a.test", kTypeA, 1000));
  server.join();
  (*pc)->Close();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->AnswerAddresses()[0].String(), "1.2.3.4");
}

TEST(PlainClientTest, TcpReplyWithAnotherIdFails) {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::thread server([ln = *ln] {
    auto c = ln->Accept();
    if (!c.ok()) return;
    uint8_t buf[600];
    auto r = (*c)->Read(buf);
    // 14 bytes are the 2-byte length prefix of DNS over TCP plus the 12-byte header; the parse
    // below starts after the prefix.
    if (r.err || r.n < 14) return;
    auto q = Message::Parse(std::span<const uint8_t>(buf + 2, r.n - 2));
    if (!q.ok()) return;
    Message m = q->Copy();
    m.SetResponse(true);
    // Flipping all 16 bits gives a different id whatever the query's was: 1 becomes 0xfffe.
    m.SetId(static_cast<uint16_t>(q->Id() ^ 0xffff));
    auto wire = *m.Pack();
    // The length goes high byte first: a 300-byte message is framed with 0x01, 0x2c.
    std::vector<uint8_t> framed = {static_cast<uint8_t>(wire.size() >> 8),
                                   static_cast<uint8_t>(wire.size())};
    framed.insert(framed.end(), wire.begin(), wire.end());
    (*c)->Write(framed);
    (*c)->Close();
  });
  auto c = NewPlainClient((*ln)->Address().String(), "tcp", Direct());
  auto r = c->Exchange(Background(), Message::NewQuery("a.test", kTypeA, 1));
  server.join();
  (*ln)->Close();
  // Unlike on UDP, where a stray reply is skipped, a wrong id on a stream ends the exchange with
  // an error.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "id mismatch");
}

TEST(PlainClientTest, CallerContextEndsTheExchange) {
  // A bound socket that never answers.
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.ok());
  auto c = NewPlainClient((*pc)->LocalAddr().String(), "udp", Direct());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  const auto start = Now();
  auto r = c->Exchange(ctx, Message::NewQuery("a.test", kTypeA));
  ASSERT_FALSE(r.ok());
  // The caller must be able to recognise its own expired deadline in the error, not just see some
  // failure.
  EXPECT_TRUE(Is(r.error(), errors::DeadlineExceeded)) << r.error().Text();
  // Far above the 200 ms deadline, to allow for a slow machine, yet it still fails if the exchange
  // outlasts the caller's context by seconds.
  EXPECT_LT(Now() - start, std::chrono::seconds(3));
  cancel();
  (*pc)->Close();
}

}  // namespace
}  // namespace torvane::dns::client_test
