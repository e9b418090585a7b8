/*
 * Exercises the resolver over real sockets against dnsmasq and Python peers on loopback, then the
 * TTL functions, the resolv.conf parser and the system upstream without any peer. The resolver
 * tests fill a Config, build with NewResolver, ask through Exchange or a lookup, and judge caching
 * by how many queries the peer saw as well as by the answer. The system upstream tests change the
 * resolv.conf path and the DNS blacklist, both shared by the whole process, so each puts them back
 * before it ends.
 */
#include "core/dns/resolver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/component/resolver/resolver.h"
#include "core/dns/dnsmasq_test.h"
#include "core/dns/system_client.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::dns::resolver_test {
namespace {

using torvane::testing::Eventually;
using torvane::testing::HaveProgram;
using torvane::testing::Peer;

NameServer Udp(const Peer& p) { return NameServer{"udp", "127.0.0.1:" + std::to_string(p.Port())}; }

class PrefixMatcher final : public constant::IpMatcher {
 public:
  // The parse result is dereferenced unchecked, so p must be a valid prefix literal.
  explicit PrefixMatcher(const char* p) : prefix_(*net::Prefix::Parse(p)) {}
  bool MatchIp(const net::IP& ip) const override { return prefix_.Contains(ip); }

 private:
  net::Prefix prefix_;
};

class SuffixMatcher final : public constant::DomainMatcher {
 public:
  explicit SuffixMatcher(std::string s) : suffix_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(suffix_); }

 private:
  std::string suffix_;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("dnsmasq")) TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq is not installed";
    ASSERT_TRUE(main.Start(
        testing::Dnsmasq(main, {"--address=/f.test/10.0.0.1", "--address=/v6.test/2001:db8::6"})))
        << main.Output();
    ASSERT_TRUE(second.Start(
        testing::Dnsmasq(second, {"--address=/p.test/5.5.5.5", "--address=/f.test/10.9.9.9"})))
        << second.Output();
  }
  // Folds failure, an answer without addresses and a real address into one string, so a single
  // comparison covers all three and a mismatch prints the error text.
  std::string First(const Result<Message>& r) {
    if (!r.ok()) return "error: " + r.error().Text();
    auto ips = r->AnswerAddresses();
    return ips.empty() ? "none" : ips[0].String();
  }
  Peer main{"dnsmasq-main"};
  Peer second{"dnsmasq-second"};
};

TEST_F(ResolverTest, CachesAndAsksUpstreamOnce) {
  Config c;
  c.Main = {Udp(main)};
  auto rs = NewResolver(c);
  // Read this against its name: Invalid() is true for a resolver that has an upstream and false
  // for one built from an empty Config.
  ASSERT_TRUE(rs.Main->Invalid());
  Message q = Message::NewQuery("a.test", kTypeA, 11);
  auto first = rs.Main->Exchange(Background(), q);
  EXPECT_EQ(First(first), "1.2.3.4");
  EXPECT_EQ(first->Id(), 11);
  Message q2 = Message::NewQuery("a.test", kTypeA, 12);
  auto again = rs.Main->Exchange(Background(), q2);
  EXPECT_EQ(First(again), "1.2.3.4");
  EXPECT_EQ(again->Id(), 12);  // the cached answer carries the asker's id
  // Only an upper bound, because a cached answer's TTL is cut to the time it has left.
  EXPECT_LE(again->RecordTtl(Section::Answer, 0), 60u);
  EXPECT_TRUE(Eventually([&] { return testing::QueriesFor(main, "a.test") == 1; }));
  // Eventually stops as soon as the count is 1, so it would miss a late second query. The pause
  // gives such a query time to show before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(testing::QueriesFor(main, "a.test"), 1);

  // Concurrent questions for a new name share one upstream exchange.
  std::vector<std::thread> askers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&] {
      if (First(rs.Main->Exchange(Background(), Message::NewQuery("v6.test", kTypeAAAA))) ==
          "2001:db8::6")
        ++good;
    });
  for (auto& t : askers) t.join();
  EXPECT_EQ(good, 8);
  // Holds however the threads interleave: an asker that overlaps the first shares its exchange,
  // and one that comes later is answered from the cache.
  EXPECT_EQ(testing::QueriesFor(main, "v6.test"), 1);

  rs.ClearCache();
  EXPECT_EQ(First(rs.Main->Exchange(Background(), q)), "1.2.3.4");
  // The count is cumulative: one query from before the flush and one after it.
  EXPECT_TRUE(Eventually([&] { return testing::QueriesFor(main, "a.test") == 2; }));
}

TEST_F(ResolverTest, ExpiredAnswerServedWithTtlOneAndRefreshed) {
  Peer shortlived{"dnsmasq-ttl"};
  ASSERT_TRUE(shortlived.Start(testing::Dnsmasq(shortlived, {}, 1))) << shortlived.Output();
  Config c;
  c.Main = {Udp(shortlived)};
  auto rs = NewResolver(c);
  Message q = Message::NewQuery("a.test", kTypeA);
  ASSERT_EQ(First(rs.Main->Exchange(Background(), q)), "1.2.3.4");
  // Must outlast the answer's TTL, so that the entry is expired but still held when it is asked
  // for again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto stale = rs.Main->Exchange(Background(), q);
  ASSERT_EQ(First(stale), "1.2.3.4");
  EXPECT_EQ(stale->RecordTtl(Section::Answer, 0), 1u);
  // TTL 1 alone would not prove that the answer was stale. The second upstream query does, and
  // since the refresh runs beside the reply it has to be waited for.
  EXPECT_TRUE(Eventually([&] { return testing::QueriesFor(shortlived, "a.test") == 2; }));
}

TEST_F(ResolverTest, FixedAnswersAndFailures) {
  Config c;
  c.Main = {NameServer{"rcode", "refused"}};
  // From an ordinary upstream REFUSED cannot win, but a fixed answer does: the result is a success
  // carrying that rcode, not ErrAllFailed.
  auto refused = NewResolver(c).Main->Exchange(Background(), Message::NewQuery("a.test", kTypeA));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->Rcode(), kRcodeRefused);
  EXPECT_EQ(refused->FirstQuestion()->name, "a.test.");

  // A fixed answer after a real upstream wins at once.
  c.Main = {Udp(main), NameServer{"rcode", "name_error"}};
  auto nx = NewResolver(c).Main->Exchange(Background(), Message::NewQuery("mx.test", kTypeMX));
  ASSERT_TRUE(nx.ok());
  EXPECT_EQ(nx->Rcode(), kRcodeNameError);

  // Relies on nothing answering DNS on loopback port 9. As the only upstream, its error is the one
  // quoted after "first error".
  c.Main = {NameServer{"udp", "127.0.0.1:9"}};
  auto down = NewResolver(c).Main->Exchange(Background(), Message::NewQuery("a.test", kTypeA));
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(Is(down.error(), ErrAllFailed));
  EXPECT_TRUE(down.error().Text().starts_with("all DNS requests failed, first error: "))
      << down.error().Text();

  // The upstream is still the dead one, so getting ErrNoQuestion instead of ErrAllFailed shows
  // that a message without a question is told apart from an upstream failure.
  EXPECT_TRUE(Is(NewResolver(c).Main->Exchange(Background(), Message()).error(), ErrNoQuestion));
  Config none;
  EXPECT_FALSE(NewResolver(none).Main->Invalid());
}

TEST_F(ResolverTest, PolicyAndFallback) {
  Config c;
  c.Main = {Udp(main)};
  c.NameServerPolicy = {Policy{"+.p.test", nullptr, {Udp(second)}}};
  auto rs = NewResolver(c);
  EXPECT_EQ(First(rs.Main->Exchange(Background(), Message::NewQuery("www.p.test", kTypeA))),
            "5.5.5.5");
  EXPECT_EQ(First(rs.Main->Exchange(Background(), Message::NewQuery("a.test", kTypeA))), "1.2.3.4");
  EXPECT_EQ(testing::QueriesFor(main, "www.p.test"), 0);

  Config f;
  f.Main = {Udp(main)};
  f.Fallback = {Udp(second)};
  f.FallbackIPFilter = {std::make_shared<PrefixMatcher>("10.0.0.0/24")};
  f.FallbackDomainFilter = {std::make_shared<SuffixMatcher>("p.test")};
  rs = NewResolver(f);
  // The main answer lies in the filtered range: the fallback's answer replaces it.
  EXPECT_EQ(First(rs.Main->Exchange(Background(), Message::NewQuery("f.test", kTypeA))),
            "10.9.9.9");
  // Outside the range the main answer stands.
  EXPECT_EQ(First(rs.Main->Exchange(Background(), Message::NewQuery("a.test", kTypeA))), "1.2.3.4");
  // A filtered name is asked of the fallback only.
  EXPECT_EQ(First(rs.Main->Exchange(Background(), Message::NewQuery("p.test", kTypeA))), "5.5.5.5");
}

TEST_F(ResolverTest, Lookups) {
  Config c;
  c.Main = {Udp(main)};
  auto r = NewResolver(c).Main;
  auto both = r->LookupIP(Background(), "a.test");
  ASSERT_TRUE(both.ok()) << both.error().Text();
  ASSERT_EQ(both->size(), 2u);
  // The order is part of what is checked: IPv4 addresses come before IPv6 ones.
  EXPECT_EQ((*both)[0].String(), "1.2.3.4");
  EXPECT_EQ((*both)[1].String(), "2001:db8::5");
  // An IPv6-only name: the failed A lookup waits for AAAA.
  auto six = r->LookupIP(Background(), "v6.test");
  ASSERT_TRUE(six.ok()) << six.error().Text();
  ASSERT_EQ(six->size(), 1u);
  // An address literal comes back as it is. Asking for the wrong family, as on the next line,
  // gives ErrIPVersion rather than an empty list.
  EXPECT_EQ(r->LookupIP(Background(), "::1")->at(0).String(), "::1");
  EXPECT_TRUE(Is(r->LookupIPv4(Background(), "::1").error(), resolver::ErrIPVersion));
  // dnsmasq refuses the A question of a name it holds only an IPv6 address for.
  auto no4 = r->LookupIPv4(Background(), "v6.test");
  ASSERT_FALSE(no4.ok());
  EXPECT_NE(no4.error().Text().find("server failure: REFUSED"), std::string::npos)
      << no4.error().Text();
  // Preferring IPv4 is not requiring it: when the A lookup fails, the IPv6 address is returned.
  EXPECT_EQ(r->LookupIPPrimaryIPv4(Background(), "v6.test")->at(0).String(), "2001:db8::6");
}

TEST(ResolverMessageTest, UpdateTtlLowersEveryRecordBySameAmount) {
  Message m = Message::NewQuery("a.test", kTypeA);
  (void)m.AddRecord(Section::Answer, "a.test. 300 IN A 1.1.1.1");
  (void)m.AddRecord(Section::Answer, "a.test. 60 IN A 2.2.2.2");
  (void)m.AddRecord(Section::Authority, "a.test. 10 IN NS ns.test.");
  // The cut comes from the lowest answer TTL: 60 - 29 = 31, so 300 becomes 269 and 60 becomes 29.
  // The authority record's 10 is already below 29 and stays.
  UpdateMsgTTL(m, 29);
  EXPECT_EQ(m.RecordTtl(Section::Answer, 0), 269u);
  EXPECT_EQ(m.RecordTtl(Section::Answer, 1), 29u);
  EXPECT_EQ(m.RecordTtl(Section::Authority, 0), 10u);  // never raised
  UpdateMsgTTL(m, 0);
  EXPECT_EQ(m.RecordTtl(Section::Answer, 1), 1u);  // never below 1
  SetMsgTTL(m, 1);
  EXPECT_EQ(m.RecordTtl(Section::Answer, 0), 1u);
  // CNAME counts as an IP request too, but only in class INET; an A question of class 3 does not.
  EXPECT_TRUE(IsIPRequest({"a.", kTypeCNAME, kClassINET}));
  EXPECT_FALSE(IsIPRequest({"a.", kTypeA, 3}));
  EXPECT_EQ(MsgToLogString(m), "[1.1.1.1 2.2.2.2] A");
}

TEST(SystemClientTest, ReadsResolvConf) {
  EXPECT_EQ(
      ParseResolvConf("# comment\nnameserver 1.1.1.1\nsearch x\nnameserver fe80::1%eth0\n"
                      "nameserver 1.1.1.1\nnameserver not-an-ip\n  nameserver 2.2.2.2 extra\n"),
      (std::vector<std::string>{"1.1.1.1", "fe80::1%eth0", "2.2.2.2"}));
  SetResolvConfPath("/nonexistent/resolv.conf");
  auto r = NewSystemClient()->Exchange(Background(), Message::NewQuery("a.test", kTypeA));
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests with the missing file.
  SetResolvConfPath("/etc/resolv.conf");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("/nonexistent/resolv.conf"), std::string::npos)
      << r.error().Text();
}

// The adapter's own DNS addresses are never asked by the system upstream while they are on the
// blacklist: neither when the file lists them at a re-read nor when they were in use before.
TEST(SystemClientTest, SkipsBlacklistedServers) {
  torvane::testing::TempDir dir;
  const std::string path = dir.Path() + "/resolv.conf";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // client reads it.
  std::ofstream(path) << "nameserver 192.0.2.53\nnameserver 192.0.2.54\n";
  SetResolvConfPath(path);
  auto before = NewSystemClient();
  // Makes this client load both servers before the blacklist exists. Without this call it would
  // not cover servers already in use.
  EXPECT_NE(before->Address().find("192.0.2.53"), std::string::npos) << before->Address();

  resolver::AddSystemDnsBlacklist({"192.0.2.53", "198.18.0.2"});
  // One listed address among several is enough for true.
  EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"10.0.0.1", "198.18.0.2"}));
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"10.0.0.1"}));
  auto fresh = NewSystemClient();
  for (const auto& c : {before, fresh}) {
    std::string a = c->Address();
    EXPECT_EQ(a.find("192.0.2.53"), std::string::npos) << a;
    EXPECT_NE(a.find("192.0.2.54"), std::string::npos) << a;
  }
  // Only blacklisted servers: nothing to ask, and the next call reads the file again.
  std::ofstream(path) << "nameserver 192.0.2.53\n";
  auto only = NewSystemClient();
  EXPECT_EQ(only->Address(), "system()");
  resolver::RemoveSystemDnsBlacklist({"192.0.2.53", "198.18.0.2"});
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"192.0.2.53", "198.18.0.2"}));
  // The same client recovers once the entries are removed, so an empty server list is not kept.
  // The removal also clears the shared blacklist for later tests.
  EXPECT_NE(only->Address().find("192.0.2.53"), std::string::npos) << only->Address();
  SetResolvConfPath("/etc/resolv.conf");
}

}  // namespace
}  // namespace torvane::dns::resolver_test

namespace torvane::dns::resolver_test {
namespace {

// An upstream that answers A empty at once and AAAA after 300 ms: LookupIP of such an
// IPv6-only name waits for the AAAA answer (within the caller's context) instead of giving up
// after the short IPv6 wait that applies once IPv4 addresses are in hand.
TEST(ResolverLookupTest, IPv6OnlyNameWaitsForTheDelayedAAAA) {
  if (!HaveProgram("python3")) TORVANE_SKIP_WITHOUT_PEER() << "python3 missing";
  Peer slow{"slow-aaaa"};
  const std::string script = slow.Dir().Path() + "/slow.py";
  // Type 28 is AAAA. The name is walked label by label to its zero byte: for six.test qend goes
  // 12, 16, 21, so the question is bytes 12 to 25. The record's name, c0 0c, is a compression
  // pointer to offset 12, the name in the question. Each query gets its own thread, so the sleep
  // for AAAA does not hold up the empty A reply.
  std::ofstream(script) << R"(
import socket, struct, sys, threading, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
def answer(q, peer):
    qend = 12
    while q[qend] != 0: qend += q[qend] + 1
    qtype = struct.unpack('>H', q[qend + 1:qend + 3])[0]
    question = q[12:qend + 5]
    if qtype == 28:
        time.sleep(0.3)
        rr = b'\xc0\x0c' + struct.pack('>HHIH', 28, 1, 60, 16) + bytes.fromhex('20010db8000000000000000000000028')
        s.sendto(q[:2] + b'\x81\x80' + struct.pack('>HHHH', 1, 1, 0, 0) + question + rr, peer)
    else:
        s.sendto(q[:2] + b'\x81\x80' + struct.pack('>HHHH', 1, 0, 0, 0) + question, peer)
while True:
    q, peer = s.recvfrom(4096)
    threading.Thread(target=answer, args=(q, peer)).start()
)";
  ASSERT_TRUE(slow.Start(
      [script](uint16_t port) {
        return std::vector<std::string>{"python3", script, std::to_string(port)};
      },
      torvane::testing::Proto::UDP))
      << slow.Output();
  Config c;
  c.Main = {NameServer{"udp", "127.0.0.1:" + std::to_string(slow.Port())}};
  auto r = NewResolver(c).Main;
  // IPv6TimeoutMs is left at 0, which means 100 ms, so a lookup that applied the short wait here
  // would give up before the 300 ms answer. The 3 s limit leaves ample room for it.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
  auto ips = r->LookupIP(ctx, "six.test");
  // Called before the assertions so that an early return cannot skip it.
  cancel();
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ(ips->at(0).String(), "2001:db8::28");
}

}  // namespace
}  // namespace torvane::dns::resolver_test
