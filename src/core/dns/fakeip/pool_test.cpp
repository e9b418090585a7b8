#include "core/dns/fakeip/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/common/encoding/format.h"
#include "core/component/cachefile/cachefile.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"
#include "testing/temp_dir.h"

namespace torvane::fakeip::pool_test {
namespace {

net::IP IP(std::string_view s) { return net::IP::Parse(s).value(); }
net::Prefix Net(std::string_view s) { return net::Prefix::Parse(s).value(); }

// value() needs a valid range here; the tests of refused ranges call Pool::New themselves.
PoolPtr Memory(std::string_view range, size_t capacity = kDefaultCapacity) {
  return Pool::New(Net(range), capacity).value();
}

TEST(FakeIPPool, RangesAndBounds) {
  // The three address columns are read only for accepted ranges. A /29 and a /125 are the smallest
  // accepted, and the last row sits at the top of the IPv4 space, where stepping to the first
  // address runs out.
  struct Case {
    const char* range;
    bool ok;
    const char* gateway;
    const char* first;
    const char* broadcast;
  } cases[] = {
      {"198.18.0.1/16", true, "198.18.0.1", "198.18.0.4", "198.18.255.255"},
      {"10.0.0.0/29", true, "10.0.0.1", "10.0.0.4", "10.0.0.7"},
      {"10.0.0.0/30", false, "", "", ""},
      {"10.0.0.0/31", false, "", "", ""},
      {"10.0.0.0/32", false, "", "", ""},
      {"fc00::/125", true, "fc00::1", "fc00::4", "fc00::7"},
      {"fc00::/126", false, "", "", ""},
      {"fc00::/128", false, "", "", ""},
      {"255.255.255.252/30", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto p = Pool::New(Net(c.range), 10);
    ASSERT_EQ(p.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.error().Text(), "ipnet don't have valid ip");
      continue;
    }
    EXPECT_EQ((*p)->Gateway(), IP(c.gateway));
    // The first lookup of a new pool shows where allocation starts.
    EXPECT_EQ((*p)->Lookup("a.test"), IP(c.first));
    EXPECT_EQ((*p)->Broadcast(), IP(c.broadcast));
    EXPECT_EQ((*p)->IPNet(), Net(c.range));
    EXPECT_FALSE((*p)->Contains((*p)->Gateway()));
    EXPECT_FALSE((*p)->Contains((*p)->Broadcast()));
    EXPECT_TRUE((*p)->Contains(IP(c.first)));
  }
}

TEST(FakeIPPool, AllocationOrderCaseAndWrap) {
  auto p = Memory("10.0.0.0/29");
  EXPECT_EQ(p->Lookup("a.test"), IP("10.0.0.4"));
  EXPECT_EQ(p->Lookup("A.TEST"), IP("10.0.0.4"));  // same name, any case, same address
  EXPECT_EQ(p->Offset(), IP("10.0.0.4"));          // and no advance
  EXPECT_EQ(p->Lookup("b.test"), IP("10.0.0.5"));
  EXPECT_EQ(p->Lookup("c.test"), IP("10.0.0.6"));
  // Wrapped: the oldest allocation gives way, its host loses its address.
  EXPECT_EQ(p->Lookup("d.test"), IP("10.0.0.4"));
  EXPECT_EQ(p->LookBack(IP("10.0.0.4")), "d.test");
  // a.test lost its entry when d.test took .4, so it counts as new and takes the next address, .5,
  // from b.test.
  EXPECT_EQ(p->Lookup("a.test"), IP("10.0.0.5"));
  // Holds if .6 is free or still belongs to c.test, whose turn to give way has not come.
  EXPECT_FALSE(p->Exist(IP("10.0.0.6")) && p->LookBack(IP("10.0.0.6")) != "c.test");
}

// Of 65536 addresses the lowest four and the broadcast address are left out, which makes 65531
// allocations up to 198.18.255.254. The capacity of 10 shows that wrapping follows the position
// and not how many mappings the store still holds.
TEST(FakeIPPool, SixteenBitRangeWrapsAfterItsLastAddress) {
  auto p = Memory("198.18.0.1/16", 10);
  net::IP last;
  for (int i = 0; i < 65531; ++i) last = p->Lookup(Format("h%d.test", i));
  EXPECT_EQ(last, IP("198.18.255.254"));
  EXPECT_EQ(p->Lookup("again.test"), IP("198.18.0.4"));
}

TEST(FakeIPPool, MemoryStoreEvictsLeastRecentlyUsed) {
  auto p = Memory("198.18.0.1/16", 1000);
  for (int i = 0; i < 1001; ++i) p->Lookup(Format("h%d.test", i));
  EXPECT_FALSE(p->LookBack(IP("198.18.0.4")));  // h0's reverse entry was evicted
  // h0 lost its forward entry too: it gets a new address.
  EXPECT_EQ(p->Lookup("h0.test"), IP("198.18.3.237"));
  EXPECT_EQ(p->LookBack(IP("198.18.3.237")), "h0.test");
}

TEST(FakeIPPool, FlushRestartsAtFirst) {
  auto p = Memory("10.0.0.0/29");
  p->Lookup("a.test");
  p->Lookup("b.test");
  p->Lookup("c.test");
  p->Lookup("d.test");  // cycled
  ASSERT_TRUE(p->FlushFakeIP().ok());
  EXPECT_FALSE(p->Exist(IP("10.0.0.4")));
  // Both the position and the cycle flag were reset, so allocation begins at the first address
  // again.
  EXPECT_EQ(p->Lookup("z.test"), IP("10.0.0.4"));
  EXPECT_EQ(p->Lookup("y.test"), IP("10.0.0.5"));  // not cycling any more: nothing taken back
  EXPECT_EQ(p->LookBack(IP("10.0.0.4")), "z.test");
}

TEST(FakeIPPool, CloneFromKeepsMappingsAndPosition) {
  auto old = Memory("198.18.0.1/16");
  old->Lookup("a.test");
  old->Lookup("b.test");
  auto same = Memory("198.18.0.1/16");
  same->CloneFrom(*old);
  EXPECT_EQ(same->LookBack(IP("198.18.0.4")), "a.test");
  // The position follows, so the copied mappings are not handed out again.
  EXPECT_EQ(same->Lookup("c.test"), IP("198.18.0.6"));
  // b.test keeps .5 because c.test went past it.
  EXPECT_EQ(same->LookBack(IP("198.18.0.5")), "b.test");

  auto other = Memory("10.0.0.0/16");
  other->CloneFrom(*old);
  EXPECT_EQ(other->Lookup("c.test"), IP("10.0.0.4"));  // another range starts afresh
}

// GoogleTest builds a fresh fixture for each test. dir_ has to be declared before path_, which is
// formed from it.
class FakeIPFile : public ::testing::Test {
 protected:
  testing::TempDir dir_{"fakeip"};
  std::string path_ = dir_ / "cache.db";
};

TEST_F(FakeIPFile, StateSurvivesRestart) {
  {
    // The file is declared before the pool, so the pool, whose store refers to the file, is
    // destroyed first. The block ends both before the path is opened again.
    component::cachefile::CacheFile f(path_);
    auto p = Pool::New(Net("198.18.0.1/16"), 10, &f).value();
    ASSERT_TRUE(p->Persistent());
    EXPECT_EQ(p->Lookup("a.test"), IP("198.18.0.4"));
    EXPECT_EQ(p->Lookup("b.test"), IP("198.18.0.5"));
    // Lookups write mappings to the bucket but not the position. Without this call the next pool
    // would find .4 in use with no saved position and empty the bucket.
    p->StoreState();
  }
  component::cachefile::CacheFile f(path_);
  auto p = Pool::New(Net("198.18.0.1/16"), 10, &f).value();
  EXPECT_EQ(p->Lookup("A.test"), IP("198.18.0.4"));
  EXPECT_EQ(p->LookBack(IP("198.18.0.5")), "b.test");
  // The restored position is .5, so the third name continues at .6.
  EXPECT_EQ(p->Lookup("c.test"), IP("198.18.0.6"));
  // An IPv6 pool of the same file keeps its own bucket.
  auto p6 = Pool::New(Net("fc00::/64"), 10, &f).value();
  EXPECT_EQ(p6->Lookup("a.test"), IP("fc00::4"));
}

TEST_F(FakeIPFile, UntrustedOrForeignStateEmptiesTheBucket) {
  struct Case {
    const char* name;
    bool store_state;
    const char* second_range;
  } cases[] = {
      {"no saved position", false, "198.18.0.1/16"},
      {"position outside the new range", true, "10.10.0.0/16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty file; otherwise the second would inherit what the first left.
    std::filesystem::remove(path_);
    {
      component::cachefile::CacheFile f(path_);
      auto p = Pool::New(Net("198.18.0.1/16"), 10, &f).value();
      p->Lookup("a.test");
      if (c.store_state) p->StoreState();
    }
    component::cachefile::CacheFile f(path_);
    auto p = Pool::New(Net(c.second_range), 10, &f).value();
    // The bucket is asked directly, as a pool lookup would allocate an address for the missing
    // name.
    EXPECT_FALSE(f.FakeIpStore().GetByHost("a.test"));
    // The flush removes the state keys along with the mappings, since they are stored in the same
    // bucket as host names.
    EXPECT_FALSE(f.FakeIpStore().GetByHost(kOffsetKey));
  }
}

TEST_F(FakeIPFile, CycleIsSavedAndRestored) {
  {
    component::cachefile::CacheFile f(path_);
    auto p = Pool::New(Net("10.0.0.0/29"), 10, &f).value();
    // Three names fill .4 to .6, and the fourth wraps, which sets the cycle flag. It is saved with
    // the position .4.
    for (const char* h : {"a", "b", "c", "d"}) p->Lookup(h);  // d takes back 10.0.0.4
    p->StoreState();
  }
  component::cachefile::CacheFile f(path_);
  auto p = Pool::New(Net("10.0.0.0/29"), 10, &f).value();
  EXPECT_EQ(p->LookBack(IP("10.0.0.4")), "d");
  // The position resumes at .4 and moves to .5. The restored flag has b's mapping there removed
  // first.
  EXPECT_EQ(p->Lookup("e"), IP("10.0.0.5"));
  // b is now a new name and gets .6, taken from c.
  EXPECT_FALSE(p->Lookup("b") == IP("10.0.0.5"));  // b lost its address to e
}

TEST_F(FakeIPFile, ClosedFileFallsBackToMemory) {
  component::cachefile::CacheFile f(path_);
  ASSERT_TRUE(f.Close().ok());
  auto p = Pool::New(Net("198.18.0.1/16"), 10, &f).value();
  // The fallback shows here: a closed file has no database, so the pool was given a memory store.
  EXPECT_FALSE(p->Persistent());
  const net::IP ip = p->Lookup("a.test");
  EXPECT_EQ(p->Lookup("a.test"), ip);  // still maps back
  EXPECT_EQ(p->LookBack(ip), "a.test");
}

// Leaves Loaded as the base class has it; the tests below count on such a matcher being ready from
// the start.
class Suffix final : public constant::DomainMatcher {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

// Without a matcher nothing is ever found, so the blacklist skips no name and the whitelist skips
// every one. The rule row has an empty rule list, which makes the Skipper fall through to the
// matchers and skip nothing.
TEST(FakeIPSkipper, Modes) {
  auto lan = std::make_shared<Suffix>(".lan");
  struct Case {
    constant::FilterMode mode;
    bool with_matcher;
    const char* host;
    bool skip;
  } cases[] = {
      {constant::FilterMode::FilterBlackList, true, "nas.lan", true},
      {constant::FilterMode::FilterBlackList, true, "example.com", false},
      {constant::FilterMode::FilterBlackList, false, "nas.lan", false},
      {constant::FilterMode::FilterWhiteList, true, "nas.lan", false},
      {constant::FilterMode::FilterWhiteList, true, "example.com", true},
      {constant::FilterMode::FilterWhiteList, false, "example.com", true},
      {constant::FilterMode::FilterRule, false, "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("%d %s", c.mode.value, c.host));
    Skipper s;
    s.Mode = c.mode;
    if (c.with_matcher) s.Host.push_back(lan);
    EXPECT_EQ(s.ShouldSkipped(c.host), c.skip);
  }
}

// A rule set whose provider loads when the test says so: it matches nothing before, names
// ending in suffix after. As a rule it is a RULE-SET with target adapter.
class LoadingSet final : public constant::DomainMatcher, public constant::Rule {
 public:
  LoadingSet(std::string suffix, std::string adapter)
      : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}
  bool MatchDomain(std::string_view d) const override { return loaded_ && d.ends_with(suffix_); }
  bool Loaded() const override { return loaded_; }
  // Announces the waiter under mu_ before it sleeps, which is what AwaitWaiter looks for. The
  // result is the loaded state when the wait ends: true at once if already loaded, false if the
  // deadline passes first.
  bool WaitLoaded(TimePoint deadline) const override {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    return cv_.wait_until(lk, deadline, [this] { return loaded_.load(); });
  }
  // The flag is atomic, yet it is set under mu_: a waiter that has just seen it false could
  // otherwise miss the notification and sleep on.
  void Load() {
    std::lock_guard lk(mu_);
    loaded_ = true;
    cv_.notify_all();
  }
  // Blocks until a caller waits in WaitLoaded.
  void AwaitWaiter() const {
    std::unique_lock lk(mu_);
    // The count is never lowered, so this also returns when the waiter has already left.
    cv_.wait(lk, [this] { return waiting_ > 0; });
  }
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    return {MatchDomain(m.Host), adapter_};
  }
  std::string Payload() const override { return "set"; }
  std::vector<std::string> ProviderNames() const override { return {"set"}; }
  // This type makes the Skipper ask whether the rule has loaded; a rule of another type is taken
  // as ready.
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

 private:
  std::string suffix_, adapter_;
  // Atomic because MatchDomain and Loaded read it without the mutex while another thread may call
  // Load.
  std::atomic<bool> loaded_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int waiting_ = 0;
};

// A DOMAIN-SUFFIX-like rule that is always in place.
class SuffixRule final : public constant::Rule {
 public:
  SuffixRule(std::string suffix, std::string adapter)
      : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    return {m.Host.ends_with(suffix_), adapter_};
  }
  std::string Payload() const override { return suffix_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  // Not a rule set, so the Skipper never treats this rule as pending.
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_, adapter_;
};

// Before a rule set's first load the filter decides nothing it could get wrong: a name the set
// may hold is neither handed a fake address nor resolved for real on the set's silence.
TEST(FakeIPSkipper, RuleSetsStillLoadingDecideNothing) {
  using FM = constant::FilterMode;
  // An empty value in before means the decision is still open, which Decide reports as nullopt and
  // ShouldSkipped turns into true.
  struct Case {
    const char* label;
    FM mode;
    const char* host;
    std::optional<bool> before, after;
  } cases[] = {
      // Blacklist [set(.lan), .corp]: a match of the loaded matcher stands at once.
      {"black, set's name", FM::FilterBlackList, "nas.lan", std::nullopt, true},
      {"black, other name", FM::FilterBlackList, "example.com", std::nullopt, false},
      {"black, loaded matcher", FM::FilterBlackList, "git.corp", true, true},
      // Whitelist alike, the other way round.
      {"white, set's name", FM::FilterWhiteList, "nas.lan", std::nullopt, false},
      {"white, loaded matcher", FM::FilterWhiteList, "git.corp", false, false},
      // Rule [.corp real-ip, set(.lan) real-ip, .lan fake-ip]: rules before the set decide.
      {"rule, before the set", FM::FilterRule, "git.corp", true, true},
      {"rule, set's name", FM::FilterRule, "nas.lan", std::nullopt, true},
      {"rule, after the set", FM::FilterRule, "example.com", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto set = std::make_shared<LoadingSet>(".lan", "real-ip");
    Skipper s;
    s.Mode = c.mode;
    if (c.mode == FM::FilterRule) {
      s.Rules = {std::make_shared<SuffixRule>(".corp", "real-ip"), set,
                 std::make_shared<SuffixRule>(".lan", "fake-ip")};
    } else {
      // The loading set comes first, so git.corp shows that a pending matcher does not hide a
      // match behind it.
      s.Host = {set, std::make_shared<Suffix>(".corp")};
    }
    EXPECT_EQ(s.Decide(c.host), c.before);
    // Still loading at the deadline: the name gets its real address.
    EXPECT_EQ(s.DecideWaiting(c.host, After(std::chrono::milliseconds(20))),
              c.before.value_or(true));
    EXPECT_EQ(s.ShouldSkipped(c.host), c.before.value_or(true));
    set->Load();
    EXPECT_EQ(s.Decide(c.host), c.after);
    // With every set loaded, the missing deadline cannot make this block.
    EXPECT_EQ(s.DecideWaiting(c.host, kNoDeadline), *c.after);
  }
}

TEST(FakeIPSkipper, WaitingDecisionTakesTheLoadedSet) {
  for (const bool rule_mode : {false, true}) {
    SCOPED_TRACE(rule_mode ? "rule" : "blacklist");
    auto set = std::make_shared<LoadingSet>(".lan", "real-ip");
    Skipper s;
    if (rule_mode) {
      s.Mode = constant::FilterMode::FilterRule;
      s.Rules = {set, std::make_shared<SuffixRule>("", "fake-ip")};
    } else {
      s.Mode = constant::FilterMode::FilterBlackList;
      s.Host = {set};
    }
    // Loading starts only after DecideWaiting is inside WaitLoaded, so the test always covers the
    // path that waits and then decides again.
    std::thread loader([&] {
      set->AwaitWaiter();
      set->Load();
    });
    // The 30 seconds only bound a failing run. A timeout would give true as well, so it is the
    // false for example.com below that shows the set's contents were used.
    EXPECT_TRUE(s.DecideWaiting("nas.lan", After(std::chrono::seconds(30))));
    // The thread uses set by reference and must end before set goes out of scope; destroying a
    // std::thread that is still joinable ends the program.
    loader.join();
    EXPECT_FALSE(s.DecideWaiting("example.com", kNoDeadline));
  }
}

}  // namespace
}  // namespace torvane::fakeip::pool_test
