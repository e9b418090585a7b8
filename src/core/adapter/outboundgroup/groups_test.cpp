// The four group kinds: selection rules, their JSON forms and their dial paths.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <thread>

#include "core/adapter/outboundgroup/fakes_test.h"
#include "core/adapter/outboundgroup/fallback.h"
#include "core/adapter/outboundgroup/loadbalance.h"
#include "core/adapter/outboundgroup/parser.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/urltest.h"

namespace torvane::adapter::outboundgroup::groups_test {
namespace {

using namespace testing;  // NOLINT
using constant::AdapterType;

// Three fake members behind one provider, with DIRECT kept outside the list. The fields initialize
// in declaration order and the provider's initializer reads a, b and c, so they must stay above
// it.
struct Members {
  FakeProxyPtr a = Fake("A"), b = Fake("B"), c = Fake("C");
  std::shared_ptr<ListProvider> provider = std::make_shared<ListProvider>("p", List({a, b, c}));
  constant::ProxyPtr direct =
      NewProxy(std::make_shared<FakeAdapter>("DIRECT", AdapterType::Direct));

  // Each call builds a fresh option over the same provider and fakes, so two groups made from one
  // Members see the same health changes. A null argument means DIRECT becomes the empty fallback.
  GroupKindOption Kind(constant::ProxyPtr empty_fallback = nullptr) const {
    GroupKindOption k;
    k.Base.Name = "g";
    k.Base.EmptyFallback = empty_fallback ? empty_fallback : direct;
    k.Base.Providers = {provider};
    k.TestUrl = "http://t.example/";
    return k;
  }
};

// The parse result is dereferenced unchecked, so src must be a valid IP literal. The destination
// goes into Host even when it is an address, and DstIP stays unset.
constant::MetadataPtr To(std::string host, std::string src = "192.168.1.2") {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->SrcIP = *net::IP::Parse(src);
  m->DstPort = 443;
  return m;
}

TEST(Selector, ChoiceByName) {
  Members m;
  auto s = NewSelector(m.Kind());
  EXPECT_EQ(s->Now(), "A");  // the empty-fallback proxy is no member: the first one
  EXPECT_EQ(s->Set("nope").Text(), "proxy not exist");
  EXPECT_EQ(s->Now(), "A");
  // An Error tests true when it holds a failure, so EXPECT_FALSE on Set asserts success here and
  // in the tests below.
  EXPECT_FALSE(s->Set("B"));
  EXPECT_EQ(s->Now(), "B");

  auto conn = s->DialContext(Background(), To("x.com"));
  ASSERT_TRUE(conn.ok());
  // The chain lists the member that dialed first and the group after it.
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"B", "g"}));
  EXPECT_EQ(m.b->Fake().dials.load(), 1);

  // A forced name that is no member: the first member until one of that name appears.
  s->ForceSet("D");
  EXPECT_EQ(s->Now(), "A");
  // This D is created after ForceSet("D"), so the choice can only have been kept as a name and
  // matched against the new list.
  m.provider->Replace(List({m.a, Fake("D")}));
  EXPECT_EQ(s->Now(), "D");
  // The choice drops out and returns with the provider's list.
  m.provider->Replace(List({m.a, m.b}));
  EXPECT_EQ(s->Now(), "A");
  m.provider->Replace(List({m.a, Fake("D")}));
  EXPECT_EQ(s->Now(), "D");
}

TEST(Selector, StartsOnTheEmptyFallbackWhenItIsAMember) {
  Members m;
  // DIRECT goes second, so the first-member rule would give A and cannot account for the result
  // below.
  m.provider->Replace({m.a, m.direct});
  auto s = NewSelector(m.Kind());
  EXPECT_EQ(s->Now(), "DIRECT");
}

TEST(Selector, JsonAndUdp) {
  Members m;
  auto k = m.Kind();
  k.TestUrl = std::string(kDefaultTestURL);
  k.Base.Icon = "i.png";
  k.DisableUDP = true;
  auto s = NewSelector(std::move(k));
  EXPECT_FALSE(s->SupportUDP());
  Json j = NewProxy(s)->MarshalJSON();
  EXPECT_EQ(j["type"], "Selector");
  EXPECT_EQ(j["now"], "A");
  EXPECT_EQ(j["all"], Json::array({"A", "B", "C"}));
  EXPECT_EQ(j["testUrl"], "");  // the built-in default reads as empty
  EXPECT_EQ(j["hidden"], false);
  EXPECT_EQ(j["icon"], "i.png");
  EXPECT_EQ(j["emptyFallback"], "DIRECT");
  EXPECT_EQ(j["name"], "g");
  EXPECT_FALSE(j.contains("fixed"));

  // The same members with DisableUDP left alone report UDP support, which ties the false above to
  // the flag.
  auto udp = NewSelector(m.Kind());
  EXPECT_TRUE(udp->SupportUDP());
  auto configured = m.Kind();
  configured.TestUrl = "https://own.example/";
  EXPECT_EQ(NewSelector(std::move(configured))->MarshalJSON()["testUrl"], "https://own.example/");
}

TEST(URLTestGroup, ToleranceKeepsTheMemberInUse) {
  Members m;
  m.provider->Replace(List({m.a, m.b}));
  m.a->Set(true, 120);
  m.b->Set(true, 200);
  auto g = NewURLTest(m.Kind(), 50);
  EXPECT_EQ(g->Now(), "A");
  // The gap is 120 - 100 = 20, under the tolerance of 50, so A stays although B is now the
  // fastest.
  m.b->Set(true, 100);  // faster, but by less than the tolerance
  // Without this call Now() would repeat the remembered pick for the rest of its window and the
  // new delays would go unread. The member in use survives the call as the one the tolerance
  // favours.
  g->ForceSet("");      // drops the shared choice
  EXPECT_EQ(g->Now(), "A");
  // Now the gap is 120 - 60 = 60, more than 50, and the group moves to B.
  m.b->Set(true, 60);
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "B");
  // Within the 10-second window a change of delays changes nothing.
  m.a->Set(true, 1);
  // A at 1 beats B's 60 by 59, which is beyond the tolerance, so only the remembered pick explains
  // B here.
  EXPECT_EQ(g->Now(), "B");
}

TEST(URLTestGroup, FastestAliveEarlierWinsTies) {
  Members m;
  m.a->Set(false, 0);
  m.b->Set(true, 80);
  m.c->Set(true, 80);
  EXPECT_EQ(NewURLTest(m.Kind())->Now(), "B");
  m.b->Set(false, 0);
  m.c->Set(false, 0);
  // A new group holds no remembered pick, so this case needs no ForceSet before it.
  EXPECT_EQ(NewURLTest(m.Kind())->Now(), "A");  // none alive: the first member
}

TEST(URLTestGroup, FixedMemberWhileAlive) {
  Members m;
  m.a->Set(true, 10);
  m.c->Set(true, 300);
  auto g = NewURLTest(m.Kind(), 0);
  EXPECT_EQ(g->Now(), "A");
  EXPECT_EQ(g->Set("X").Text(), "proxy not exist");
  EXPECT_FALSE(g->Set("C"));
  // A fixed member needs to be alive, not fast: C at 300 is taken over A at 10.
  EXPECT_EQ(g->Now(), "C");  // at once, without waiting for the window
  m.c->Set(false, 0);
  // Forcing the same name again leaves C fixed but drops the remembered pick, so the next Now()
  // notices that C is dead and goes by delay.
  g->ForceSet("C");
  EXPECT_EQ(g->Now(), "A");
  Json j = g->MarshalJSON();
  // The fixed name outlives the member's death here, so "fixed" and "now" may differ. Fallback
  // clears its fixed name in the same situation.
  EXPECT_EQ(j["fixed"], "C");
  EXPECT_EQ(j["now"], "A");
  EXPECT_EQ(j["type"], "URLTest");
  EXPECT_EQ(j["expectedStatus"], "*");
  EXPECT_EQ(j["testUrl"], "http://t.example/");
}

TEST(URLTestGroup, MaximumToleranceKeepsAnAliveMember) {
  Members m;
  m.provider->Replace(List({m.a, m.b}));
  m.a->Set(true, 60000);
  m.b->Set(false, 0);
  auto g = NewURLTest(m.Kind(), 65535);
  EXPECT_EQ(g->Now(), "A");
  m.b->Set(true, 1);
  g->ForceSet("");
  // A stays because 60000 is within 1 + 65535 = 65536. That sum does not fit in 16 bits: wrapped
  // to 0, it would make A look too slow and B would win.
  EXPECT_EQ(g->Now(), "A");
  m.a->Set(false, 0);
  g->ForceSet("");
  // Tolerance protects a member only while it is alive, so even the largest value lets the dead A
  // go.
  EXPECT_EQ(g->Now(), "B");
}

// Only the URL-test group counts packet-session errors toward its health check.
TEST(URLTestGroup, PacketErrorsCount) {
  Members m;
  // Only A is made to fail, and that reaches all three groups, since each one's first pick is A.
  m.a->Fake().FailPackets(Error::New("i/o timeout"));
  auto g = NewURLTest(m.Kind());
  auto f = NewFallback(m.Kind());
  auto lb = *NewLoadBalance(m.Kind(), "round-robin");
  EXPECT_FALSE(g->ListenPacketContext(Background(), To("x.com")).ok());
  EXPECT_FALSE(f->ListenPacketContext(Background(), To("x.com")).ok());
  EXPECT_FALSE(lb->ListenPacketContext(Background(), To("x.com")).ok());
  // The count is polled because it may rise after the failed call has returned. The two zero
  // checks come after this wait.
  EXPECT_TRUE(Eventually([&] { return g->FailedTimes() == 1; }));
  EXPECT_EQ(f->FailedTimes(), 0);
  EXPECT_EQ(lb->FailedTimes(), 0);
}

TEST(Fallback, FirstAliveMember) {
  Members m;
  auto f = NewFallback(m.Kind());
  EXPECT_EQ(f->Now(), "A");
  m.a->Set(false, 0);
  // Fallback follows a health change on the next call, with no ForceSet in between, unlike the
  // URL-test group with its remembered pick.
  EXPECT_EQ(f->Now(), "B");
  auto conn = f->DialContext(Background(), To("x.com"));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"B", "g"}));
  m.a->Set(true, 100);
  EXPECT_EQ(f->Now(), "A");
  m.a->Set(false, 0);
  m.b->Set(false, 0);
  m.c->Set(false, 0);
  EXPECT_EQ(f->Now(), "A");  // none alive: the first member
}

TEST(Fallback, FixedMemberIsDroppedWhenFoundDead) {
  Members m;
  auto f = NewFallback(m.Kind());
  EXPECT_FALSE(f->Set("B"));
  EXPECT_EQ(f->Now(), "B");
  m.b->Set(false, 0);
  // This call changes state: it meets the dead B, clears the fixed name and continues to C,
  // although A is alive. The order of these three checks therefore matters.
  EXPECT_EQ(f->Now(), "C");  // the walk goes on after the fixed member
  EXPECT_EQ(f->Fixed(), "");
  EXPECT_EQ(f->Now(), "A");  // and starts at the first member again

  // B is still dead from above, and ForceSet fixes it all the same.
  f->ForceSet("B");
  m.c->Set(false, 0);
  EXPECT_EQ(f->Now(), "A");  // nothing alive after B: the first member
  EXPECT_EQ(f->Fixed(), "");

  f->ForceSet("nope");
  m.a->Set(false, 0);
  EXPECT_EQ(f->Now(), "A");
  // A name that matches no member is never found dead, so it stays fixed even with the whole list
  // down.
  EXPECT_EQ(f->MarshalJSON()["fixed"], "nope");
}

TEST(Fallback, SetTestsADeadMember) {
  Members m;
  m.b->Set(false, 0);
  auto f = NewFallback(m.Kind());
  EXPECT_EQ(f->Set("X").Text(), "proxy not exist");
  EXPECT_FALSE(f->Set("B"));
  EXPECT_EQ(m.b->tests.load(), 1);
  // Fixed() is read instead of Now(), because Now() would clear the name if it found B dead.
  EXPECT_EQ(f->Fixed(), "B");
  EXPECT_FALSE(f->Set("A"));
  EXPECT_EQ(m.a->tests.load(), 0);  // alive: no test
}

TEST(LoadBalance, UnknownStrategy) {
  Members m;
  // Strategy names must match exactly: a change of case or a leading space is enough to be
  // refused.
  for (const char* s : {"Round-Robin", " round-robin", "random"}) {
    auto lb = NewLoadBalance(m.Kind(), s);
    ASSERT_FALSE(lb.ok());
    EXPECT_EQ(lb.error().Text(), std::string("unsupported strategy: ") + s);
    EXPECT_TRUE(Is(lb.error(), ErrUnsupportedStrategy));
  }
}

TEST(LoadBalance, RoundRobin) {
  Members m;
  auto lb = *NewLoadBalance(m.Kind(), "round-robin");
  // The second argument is the touch flag: with true, a pick moves the round-robin index on.
  auto next = [&] { return lb->Unwrap(*To("x.com"), true)->Name(); };
  // A braced list evaluates its elements from left to right, so the four calls run in the written
  // order.
  EXPECT_EQ((std::vector<std::string>{next(), next(), next(), next()}),
            (std::vector<std::string>{"A", "B", "C", "A"}));
  EXPECT_FALSE(lb->IsL3Protocol(*To("x.com")));  // no touch: the index stays
  EXPECT_EQ(next(), "B");
  m.b->Set(false, 0);
  // With B dead the turn passes over it: C, A, then C again instead of B.
  EXPECT_EQ((std::vector<std::string>{next(), next(), next()}),
            (std::vector<std::string>{"C", "A", "C"}));
  m.a->Set(false, 0);
  m.c->Set(false, 0);
  EXPECT_EQ(next(), "A");
  m.b->Set(true, 1);
  // B is the one member alive, so this holds wherever the index stands.
  EXPECT_EQ(next(), "B");
  Json j = lb->MarshalJSON();
  EXPECT_EQ(j["type"], "LoadBalance");
  EXPECT_FALSE(j.contains("now"));
  EXPECT_EQ(lb->Now(), "");
}

TEST(LoadBalance, ConsistentHashingKeepsASite) {
  Members m;
  std::vector<FakeProxyPtr> fakes;
  std::vector<constant::ProxyPtr> list;
  for (int i = 0; i < 8; ++i) {
    fakes.push_back(Fake("n" + std::to_string(i)));
    list.push_back(fakes.back());
  }
  m.provider->Replace(list);
  auto lb = *NewLoadBalance(m.Kind(), "consistent-hashing");
  const std::string first = lb->Unwrap(*To("www.example.co.uk"), true)->Name();
  // Both the subdomain and the source address differ, so the key depends on neither.
  EXPECT_EQ(lb->Unwrap(*To("api.example.co.uk", "10.9.9.9"), true)->Name(),
            first);  // same registrable domain
  // co.uk is itself a public suffix, so the key needs three labels; cutting at the last two would
  // put all co.uk sites on one key.
  EXPECT_EQ(DestinationKey(*To("a.b.example.co.uk")), "example.co.uk");
  EXPECT_EQ(DestinationKey(*To("10.0.0.1")), "10.0.0.1");
  auto by_ip = std::make_shared<constant::Metadata>();
  by_ip->DstIP = *net::IP::Parse("1.2.3.4");
  EXPECT_EQ(DestinationKey(*by_ip), "1.2.3.4");
  EXPECT_EQ(DestinationKey(constant::Metadata{}), "");
  // The source address and the registrable domain are joined with no separator.
  EXPECT_EQ(SourceDestinationKey(*To("x.example.com")), "192.168.1.2example.com");

  // The member dies: another one takes the site, the same one each time.
  for (auto& f : fakes)
    if (f->Name() == first) f->Set(false, 0);
  const std::string second = lb->Unwrap(*To("www.example.co.uk"), true)->Name();
  EXPECT_NE(second, first);
  EXPECT_EQ(lb->Unwrap(*To("www.example.co.uk"), true)->Name(), second);
  for (auto& f : fakes) f->Set(false, 0);
  EXPECT_EQ(lb->Unwrap(*To("www.example.co.uk"), true)->Name(), "n0");
  EXPECT_TRUE(lb->SupportUDP());
}

TEST(LoadBalance, StickySessionsKeepAPair) {
  Members m;
  std::vector<constant::ProxyPtr> list;
  for (int i = 0; i < 8; ++i) list.push_back(Fake("n" + std::to_string(i)));
  m.provider->Replace(list);
  auto lb = *NewLoadBalance(m.Kind(), "sticky-sessions");
  for (const char* src : {"192.168.1.2", "192.168.1.3", "192.168.1.4"}) {
    const std::string first = lb->Unwrap(*To("www.example.com", src), true)->Name();
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(lb->Unwrap(*To("img.example.com", src), true)->Name(), first) << src;
  }
  // Different pairs start from time-seeded picks, so over many sources several members serve.
  std::set<std::string> used;
  for (int i = 0; i < 40; ++i)
    used.insert(lb->Unwrap(*To("x.com", "10.0.0." + std::to_string(i)), true)->Name());
  // One destination from forty sources gives forty separate pairs; a group keyed by destination
  // alone would use a single member.
  EXPECT_GT(used.size(), 1u);

  for (const auto& p : list) std::static_pointer_cast<FakeProxy>(p)->Set(false, 0);
  // This pair is first seen while all members are dead, so it gets the first member and index 0 is
  // stored for it.
  EXPECT_EQ(lb->Unwrap(*To("y.com"), true)->Name(), "n0");
  // n3 is revived along with n0, so n0 is not the answer merely for being the only one alive.
  std::static_pointer_cast<FakeProxy>(list[3])->Set(true, 1);
  std::static_pointer_cast<FakeProxy>(list[0])->Set(true, 1);
  EXPECT_EQ(lb->Unwrap(*To("y.com"), true)->Name(), "n0");  // the stored index 0, alive again
}

TEST(LoadBalance, JumpHashIsTheKnownSequence) {
  // Expected buckets of the published jump consistent hash, from an independent implementation
  // of the paper's pseudo-code (tests/vectors/jump_hash.py prints this table).
  static constexpr int32_t counts[] = {1, 2, 3, 7, 10, 100, 1000, 65536, 2147483647};
  // Each row lists a key's buckets in the order of counts, and sizing the array from counts keeps
  // the two in step. The last count is the largest int32_t.
  const struct {
    uint64_t key;
    int32_t buckets[std::size(counts)];
  } cases[] = {
      {0x0ull, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x1ull, {0, 0, 0, 6, 6, 55, 549, 21134, 262355607}},
      {0x2ull, {0, 0, 0, 6, 6, 62, 338, 3927, 736532115}},
      {0x2aull, {0, 1, 2, 2, 2, 43, 571, 5747, 1603940301}},
      {0xdeadbeefull, {0, 1, 2, 5, 5, 87, 285, 64244, 1452406526}},
      {0x123456789abcdefull, {0, 0, 0, 0, 0, 57, 194, 33301, 1651575352}},
      {0xffffffffffffffffull, {0, 1, 2, 2, 9, 92, 313, 18311, 699554662}},
  };
  for (const auto& c : cases)
    for (size_t i = 0; i < std::size(counts); ++i)
      EXPECT_EQ(JumpHash(c.key, counts[i]), c.buckets[i])
          << "key " << c.key << ", " << counts[i] << " buckets";

  // Consistency: as buckets are added one by one a key stays or moves to the new bucket.
  for (uint64_t key : {1ull, 42ull, 0xdeadbeefull}) {
    // With one bucket the result must be 0, so 0 is the right starting value for the first pass.
    int32_t prev = 0;
    for (int32_t n = 1; n < 50; ++n) {
      int32_t b = JumpHash(key, n);
      // The new bucket has index n - 1. Key 42, for example, goes 0, 1, 2 for one, two and three
      // buckets, and the table still has it in 2 at seven and ten.
      EXPECT_TRUE(b == prev || b == n - 1) << key << " " << n;
      prev = b;
    }
  }
}

}  // namespace
}  // namespace torvane::adapter::outboundgroup::groups_test

namespace torvane::adapter::outboundgroup::groups_test {
namespace {

using namespace testing;  // NOLINT

// Dials and listings of every kind while the provider's list is replaced and choices are made:
// every call sees a whole member list and a member of it (or the empty fallback).
TEST(GroupsConcurrent, ChoicesStaySoundWhileListsChange) {
  std::vector<FakeProxyPtr> pool;
  for (int i = 0; i < 6; ++i) pool.push_back(Fake("n" + std::to_string(i)));
  auto provider = std::make_shared<ListProvider>("p", List({pool[0], pool[1], pool[2]}));
  GroupKindOption k;
  k.Base.Name = "g";
  k.Base.EmptyFallback = Fake("COMPATIBLE", constant::AdapterType::Compatible);
  k.Base.Providers = {provider};
  k.TestUrl = "http://t.example/";
  std::vector<std::shared_ptr<GroupBase>> groups{NewSelector(k), NewURLTest(k, 10), NewFallback(k),
                                                 *NewLoadBalance(k, "round-robin"),
                                                 *NewLoadBalance(k, "sticky-sessions")};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const auto& g : groups) {
    // The thread copies the shared_ptr g, since the loop's reference ends with each pass; stop is
    // shared by reference and must outlive the join.
    threads.emplace_back([&stop, g] {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "x.example.com";
      while (!stop.load()) {
        auto conn = g->DialContext(Background(), m);
        if (conn.ok()) (*conn)->Close();
        (void)g->MarshalJSON();
        EXPECT_FALSE(g->GetProxies(false).empty());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      for (const auto& g : groups)
        if (auto s = std::dynamic_pointer_cast<SelectAble>(g)) {
          (void)s->Set("n" + std::to_string(i % 6));
          if (i % 7 == 0) s->ForceSet("");
        }
      // i % 6 also fixes i % 3, so n0 and n3 are set dead on every visit and the other four alive,
      // with delays from 10 to 59.
      pool[i % 6]->Set(i % 3 != 0, static_cast<uint16_t>(10 + i % 50));
    }
  });
  int round = 0;
  // The offsets 0, 1 and 3 stay distinct modulo 6, so every list has three different members;
  // round 4 gives n4, n5 and n1.
  for (TimePoint until = After(milliseconds(300)); Now() < until; ++round)
    provider->Replace(List({pool[round % 6], pool[(round + 1) % 6], pool[(round + 3) % 6]}));
  // The flag must be set before the joins, because every thread loops until it sees it.
  stop.store(true);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace torvane::adapter::outboundgroup::groups_test
