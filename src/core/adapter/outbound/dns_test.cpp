/*
 * Runs the DNS adapter against a real DNS service whose upstream gives a fixed reply. The fixture
 * installs the service for the whole process before each test and removes it afterwards. One test
 * covers datagrams: reply addresses, dropped oversize queries, a flood and closing. The other
 * covers the stream's length-prefixed framing and how it ends.
 */
#include "core/adapter/outbound/dns.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/common/net/readfull.h"
#include "core/dns/resolver.h"
#include "core/dns/service.h"

namespace torvane::adapter::outbound::dns_test {
namespace {

// A service over a fixed-answer upstream: every question is answered NOERROR, nothing leaves
// the process.
class DnsAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns::Config c;
    c.Main = {dns::NameServer{"rcode", "success"}};
    dns::SetService(dns::NewService(dns::NewResolver(c), true, nullptr));
  }
  void TearDown() override { dns::SetService(nullptr); }
  std::shared_ptr<Dns> adapter = NewDnsWithOption(DnsOption{{}, "dns-out"});
};

// The id is the only part that differs between queries, so the tests use it to match answers to
// questions.
std::vector<uint8_t> Query(uint16_t id) {
  return *dns::Message::NewQuery("a.test", dns::kTypeA, id).Pack();
}

TEST_F(DnsAdapterTest, PacketsAreAnsweredFromTheAddressTheyWentTo) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Host = "dns.test";
  m->DstPort = 53;
  auto pc = adapter->ListenPacketContext(Background(), m);
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(m->DstIP.String(), "127.0.0.2");  // a flow given by name gets an address
  EXPECT_EQ(m->Host, "dns.test");

  const net::Addr to = net::Addr::UDP(*net::AddrPort::Parse("192.0.2.53:53"));
  // Oversized: reported written, never answered.
  std::vector<uint8_t> big(3000, 0);
  // 3000 bytes is above the 2048 limit, yet the write reports its full length.
  EXPECT_EQ((*pc)->WriteTo(big, to).n, 3000u);
  ASSERT_EQ((*pc)->WriteTo(Query(1), to).n, Query(1).size());
  ASSERT_EQ((*pc)->WriteTo(Query(2), to).n, Query(2).size());
  // The two queries run on separate tasks and may finish in either order, so the ids are collected
  // in a set.
  std::set<uint16_t> ids;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> buf(4096);
    net::Addr from;
    auto r = (*pc)->ReadFrom(buf, from);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(from, to);
    auto a = dns::Message::Parse(std::span<const uint8_t>(buf.data(), r.n));
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->Response());
    ids.insert(a->Id());
  }
  EXPECT_EQ(ids, (std::set<uint16_t>{1, 2}));

  // A flood without a reader: the writes return at once, at most a bounded number are held.
  for (int i = 0; i < 2000; ++i)
    ASSERT_FALSE((*pc)->WriteTo(Query(static_cast<uint16_t>(i)), to).err);
  // The reader starts only after the flood, so the writes above had nobody draining answers. It
  // consumes whatever is held and then blocks until the close.
  std::thread reader([pc = *pc] {
    std::vector<uint8_t> buf(4096);
    net::Addr from;
    while (!pc->ReadFrom(buf, from).err) {
    }
  });
  // Gives the reader time to drain the held answers and wait in ReadFrom, so that the close meets
  // a pending read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*pc)->Close();
  reader.join();  // a pending read ends with the close
  EXPECT_TRUE((*pc)->WriteTo(Query(1), to).err);
}

TEST_F(DnsAdapterTest, StreamAnswersFramedQueriesAndStopsAtAnOversizeOne) {
  auto c = adapter->DialContext(Background(), std::make_shared<constant::Metadata>());
  ASSERT_TRUE(c.ok());
  for (uint16_t id : {5, 6}) {
    // A DNS message on a stream is preceded by its length in two bytes, high byte first: 300 bytes
    // would be sent as 0x01 0x2c. The reply is read the same way below.
    auto q = Query(id);
    std::vector<uint8_t> framed = {static_cast<uint8_t>(q.size() >> 8),
                                   static_cast<uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    ASSERT_FALSE((*c)->Write(framed).err);
    uint8_t len[2];
    ASSERT_FALSE(net::ReadFull(**c, len).err);
    std::vector<uint8_t> body(len[0] << 8 | len[1]);
    ASSERT_FALSE(net::ReadFull(**c, body).err);
    EXPECT_EQ(dns::Message::Parse(body)->Id(), id);
  }
  // Only the length is sent and no body follows, so the stream has to end on the announced size
  // alone.
  const uint8_t oversize[] = {0x40, 0x01};  // 16385 bytes announced
  ASSERT_FALSE((*c)->Write(oversize).err);
  uint8_t b[1];
  (*c)->SetReadDeadline(Now() + std::chrono::seconds(5));
  auto r = (*c)->Read(b);
  // EOF means the relay closed its end; a relay still waiting for the body would give a timeout
  // error here instead.
  EXPECT_TRUE(Is(r.err, errors::EOF_)) << r.err.Text();
  (*c)->Close();
}

}  // namespace
}  // namespace torvane::adapter::outbound::dns_test
