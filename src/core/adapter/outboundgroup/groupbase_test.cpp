/*
 * Checks member collection, the list cache, delay tests and the failure window of GroupBase
 * through two concrete kinds, a selector and a URL-test group. Kind builds the options, and
 * members come from Own, whose list skips the name filter, or from ListProvider, whose list passes
 * through it. Failures are counted in background tasks, so those tests poll with Eventually before
 * they trust a counter.
 */
#include "core/adapter/outboundgroup/groupbase.h"

#include <gtest/gtest.h>

#include "core/adapter/outboundgroup/fakes_test.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/urltest.h"

namespace torvane::adapter::outboundgroup::groupbase_test {
namespace {

using namespace testing;  // NOLINT
using constant::AdapterType;
using provider::CompatibleProviderPtr;

// Plays the group's own provider. The same members go to the provider and to its health check,
// which has an empty URL here; FailureWindow builds its own provider with a real one.
CompatibleProviderPtr Own(std::string name, std::vector<constant::ProxyPtr> members) {
  return *provider::NewCompatibleProvider(std::move(name), members,
                                          provider::NewHealthCheck(members, "", 0, 0, true, {}));
}

GroupKindOption Kind(std::vector<constant::provider::ProxyProviderPtr> providers,
                     std::string filter = "", std::string exclude = "",
                     std::string exclude_type = "") {
  GroupKindOption k;
  k.Base.Name = "g";
  // This name is what a test sees when the filters leave no member.
  k.Base.EmptyFallback = Fake("COMPATIBLE", AdapterType::Compatible);
  k.Base.Providers = std::move(providers);
  // Dereferenced without a check, so callers must pass patterns that compile.
  k.Filters = *CompileGroupFilters(filter, exclude, exclude_type);
  k.TestUrl = "http://t.example/";
  return k;
}

TEST(GroupBase, FiltersPerProviderAndReorders) {
  struct Case {
    const char* what;
    std::string filter, exclude, exclude_type;
    std::vector<std::string> want;
  };
  // own: HK-own, ss-own (Shadowsocks); p1: JP 1, HK 1, US 1; p2: HK 2, JP 2, vm (Vmess)
  auto own = Own("g", List({Fake("HK-own"), Fake("ss-own", AdapterType::Shadowsocks)}));
  auto p1 = std::make_shared<ListProvider>("p1", List({Fake("JP 1"), Fake("HK 1"), Fake("US 1")}));
  auto p2 = std::make_shared<ListProvider>(
      "p2", List({Fake("HK 2"), Fake("JP 2"), Fake("vm", AdapterType::Vmess)}));
  // In the "HK``JP" case the empty pattern matches every name. The second pass then takes HK-own,
  // HK 1 and HK 2 for the first pattern and all the others, in collected order, for the empty one,
  // which leaves nothing for JP.
  const Case cases[] = {
      {"no filter: everything in provider order",
       "",
       "",
       "",
       {"HK-own", "ss-own", "JP 1", "HK 1", "US 1", "HK 2", "JP 2", "vm"}},
      {"two patterns: matches of the first, of the second, then the group's own",
       "HK`JP",
       "",
       "",
       {"HK-own", "HK 1", "HK 2", "JP 1", "JP 2", "ss-own"}},
      {"an empty pattern keeps all",
       "HK``JP",
       "",
       "",
       {"HK-own", "HK 1", "HK 2", "ss-own", "JP 1", "US 1", "JP 2", "vm"}},
      {"exclude-filter also drops the group's own members",
       "",
       "HK",
       "",
       {"ss-own", "JP 1", "US 1", "JP 2", "vm"}},
      {"exclude-type ignores case; ss names no kind",
       "",
       "",
       "shadowsocks|VMESS|ss",
       {"HK-own", "JP 1", "HK 1", "US 1", "HK 2", "JP 2"}},
  };
  for (const Case& c : cases) {
    auto g = NewSelector(Kind({own, p1, p2}, c.filter, c.exclude, c.exclude_type));
    EXPECT_EQ(Names(g->GetProxies(false)), c.want) << c.what;
  }
}

// With a single provider the regrouping pass is skipped, so the per-provider name set alone has to
// keep "HK JP", which matches both patterns, from being listed twice.
TEST(GroupBase, OneProviderTwoPatternsListsAMemberOnce) {
  auto p1 = std::make_shared<ListProvider>("p1", List({Fake("HK JP"), Fake("JP"), Fake("HK")}));
  auto g = NewSelector(Kind({p1}, "HK`JP"));
  EXPECT_EQ(Names(g->GetProxies(false)), (std::vector<std::string>{"HK JP", "HK", "JP"}));
}

TEST(GroupBase, CacheFollowsProviderVersions) {
  auto p1 = std::make_shared<ListProvider>("p1", List({Fake("a"), Fake("b")}));
  // The exclusion matches none of the first members; it is there so that x1 can empty the list
  // later.
  auto g = NewSelector(Kind({p1}, "", "^x"));
  ProxyList first = g->Members(false);
  // Compares pointers, not contents, and shows that touching the providers does not invalidate the
  // cache.
  EXPECT_EQ(g->Members(true), first);  // unchanged versions: the same list object
  p1->Replace(List({Fake("c")}));
  ProxyList second = g->Members(false);
  EXPECT_NE(second, first);
  EXPECT_EQ(Names(*second), std::vector<std::string>{"c"});

  // Everything filtered out: the empty-fallback member alone, computed anew each time, and the
  // old cache stays.
  p1->Replace(List({Fake("x1")}));
  ProxyList empty1 = g->Members(false), empty2 = g->Members(false);
  EXPECT_EQ(Names(*empty1), std::vector<std::string>{"COMPATIBLE"});
  EXPECT_NE(empty1, empty2);
}

TEST(GroupBase, UrlTestOfAllMembers) {
  auto a = Fake("a"), b = Fake("b");
  // A dead member answers its test with an error, so b has to be missing from the result rather
  // than appear with a delay of 0.
  b->Set(false, 0);
  auto g = NewSelector(Kind({Own("g", List({a, b}))}));
  auto delays = g->URLTest(Background(), "http://t.example/", {});
  ASSERT_TRUE(delays.ok());
  EXPECT_EQ(*delays, (std::map<std::string, uint16_t>{{"a", 100}}));
  a->Set(false, 0);
  auto none = g->URLTest(Background(), "http://t.example/", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "get delay: all proxies timeout");
}

// The URL-test group counts failures; five within the window start one health check of its
// providers (seen as tests of the members).
class FailureWindow : public ::testing::Test {
 protected:
  // Returns once the dials have failed, which can be before the group's tasks have counted them.
  void Dial(int times) {
    for (int i = 0; i < times; ++i)
      EXPECT_FALSE(group->DialContext(Background(), std::make_shared<constant::Metadata>()).ok());
  }
  void Make(int64_t window_ms, AdapterType kind = AdapterType::Socks5) {
    member = Fake("m", kind);
    auto members = List({member});
    // A health check with a test URL, so that a check runs the member's test.
    auto own = *provider::NewCompatibleProvider(
        "g", members, provider::NewHealthCheck(members, "http://t.example/", 0, 0, true, {}));
    auto k = Kind({own});
    // MaxFailedTimes stays 0, which gives the default limit of 5 that the tests below count
    // against.
    k.Base.TestTimeout = window_ms;
    group = NewURLTest(std::move(k));
  }
  FakeProxyPtr member;
  std::shared_ptr<URLTestGroup> group;
};

TEST_F(FailureWindow, FiveFailuresStartAHealthCheck) {
  Make(5000);
  member->Fake().Fail(Error::New("dial tcp: i/o timeout"));
  Dial(4);
  // Waits until all four are counted, so that the fifth dial is surely the one that reaches the
  // limit.
  EXPECT_TRUE(Eventually([&] { return group->FailedTimes() == 4; }));
  EXPECT_EQ(member->tests.load(), 0);
  Dial(1);
  // Both conditions are needed: the member is tested first, and the count goes back to 0 after the
  // provider's check has returned.
  EXPECT_TRUE(Eventually([&] { return member->tests.load() == 1 && group->FailedTimes() == 0; }))
      << "the fifth failure runs the health check, whose end closes the window";
}

TEST_F(FailureWindow, LateFailureResetsTheCount) {
  Make(100);
  member->Fake().Fail(Error::New("dial tcp: i/o timeout"));
  Dial(2);
  EXPECT_TRUE(Eventually([&] { return group->FailedTimes() == 2; }));
  std::this_thread::sleep_for(milliseconds(150));  // past the window
  // The count reaches 3, but more than 100 ms have passed since the first failure, so it is reset
  // and no check starts.
  Dial(1);
  EXPECT_TRUE(Eventually([&] { return group->FailedTimes() == 0; }));
  EXPECT_EQ(member->tests.load(), 0);
}

TEST_F(FailureWindow, ConnectionRefusedChecksAtOnce) {
  Make(5000);
  member->Fake().Fail(Error::New("dial tcp 127.0.0.1:1: connect: connection refused"));
  Dial(1);
  EXPECT_TRUE(Eventually([&] { return member->tests.load() == 1; }));
  // The refusal path returns before the counter is touched, so 0 holds here without waiting for
  // the check to end.
  EXPECT_EQ(group->FailedTimes(), 0);
}

TEST_F(FailureWindow, BuiltinKindsAndNoSupportAreNotCounted) {
  Make(5000, AdapterType::Direct);
  member->Fake().Fail(Error::New("dial tcp 127.0.0.1:1: connect: connection refused"));
  Dial(6);
  Make(5000);
  member->Fake().Fail(outbound::ErrNoSupport);
  Dial(6);
  member->Fake().Fail(Error::New("dial tcp: i/o timeout"));
  // One countable failure after the six with ErrNoSupport: a count of exactly 1 shows that those
  // six were left out.
  Dial(1);
  EXPECT_TRUE(Eventually([&] { return group->FailedTimes() == 1; }));
  EXPECT_EQ(member->tests.load(), 0);
}

TEST(GroupBase, HealthCheckWhileOneRunsReturnsAtOnce) {
  // A provider whose check blocks until released.
  struct Blocking final : provider::BaseProvider {
    Blocking() : BaseProvider("b", {}, provider::NewHealthCheck({}, "", 0, 0, true, {})) {}
    void HealthCheck() override {
      // Raised before blocking, so that the main thread can tell the first check has begun.
      ++checks;
      release.Wait();
    }
    Error Update() override { return Error(); }
    constant::provider::VehicleType VehicleType() const override {
      return constant::provider::VehicleType::File;
    }
    std::atomic<int> checks{0};
    Signal release;
  };
  auto pd = std::make_shared<Blocking>();
  auto g = NewSelector(Kind({pd}));
  std::thread first([&] { g->HealthCheck(); });
  // Without this wait the call below could be the one that starts the check, and it would then
  // block on a release that is fired only after it returns.
  outboundgroup::testing::Eventually([&] { return pd->checks.load() != 0; });
  g->HealthCheck();  // returns while the first still runs
  // The second call must leave before it reaches the provider, so the count stays at 1.
  EXPECT_EQ(pd->checks.load(), 1);
  // Has to come before the join, as the first thread is still blocked inside the provider's check.
  pd->release.Fire();
  first.join();
}

}  // namespace
}  // namespace torvane::adapter::outboundgroup::groupbase_test
