/*
 * Checks the pattern helpers, the health check and the by-name provider against fake proxies.
 * RecordingProxy writes each URL test to a Log that the proxies of one test share, so a test can
 * compare what was tested, and how many tests overlapped, once Check has returned. The loop tests
 * poll a fake's own counter through Eventually instead, because the loop runs in a task of its
 * own. Those tests depend on real time: a one-second interval for the lazy loop, and one of 300
 * seconds where only the first check may run.
 */
#include "core/adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/adapter/outboundgroup/fakes_test.h"
#include "core/adapter/provider/healthcheck.h"
#include "core/adapter/provider/regexp.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"

namespace torvane::adapter::provider::provider_test {
namespace {

using outboundgroup::testing::Fake;
using outboundgroup::testing::FakeProxy;
using outboundgroup::testing::FakeProxyPtr;
using outboundgroup::testing::List;

// The result is dereferenced unchecked, so text has to be a valid expression such as "200" or
// "200-299/204".
utils::IntRanges<uint16_t> Ranges(std::string_view text) {
  return *utils::NewUnsignedRanges<uint16_t>(text);
}

// Records which proxies were tested against which URL, and how many tests ran at once.
class RecordingProxy final : public constant::Proxy {
 public:
  // One log serves several proxies at once. mu guards only the vector; the counters are atomic.
  // The tests read the vector without the lock, after their Check calls have returned and nothing
  // appends any more.
  struct Log {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> tests;  // (proxy, url)
    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};
    // Zero lets URLTest return at once; a longer hold makes tests overlap, so that peak means
    // something. Set it before the first Check, since it is read without a lock.
    Duration hold{};
  };
  RecordingProxy(std::string name, std::shared_ptr<Log> log)
      : inner_(Fake(std::move(name))), log_(std::move(log)) {}

  // The expected statuses are ignored and the delay is always 10, so a recorded test never fails.
  Result<uint16_t> URLTest(const ContextPtr& ctx, std::string_view url,
                           const utils::IntRanges<uint16_t>&) override {
    // fetch_add returns the count before this test: with two already running it gives 2, and now
    // becomes 3.
    int now = log_->in_flight.fetch_add(1) + 1;
    int peak = log_->peak.load();
    // A failed exchange reloads peak with the stored value. If now is 3 and another test has just
    // stored 5, the reload gives 5 and the loop ends without lowering it.
    while (now > peak && !log_->peak.compare_exchange_weak(peak, now)) {
    }
    {
      // The lock is released before the hold, so a waiting test does not keep others from
      // appending.
      std::lock_guard lk(log_->mu);
      log_->tests.emplace_back(Name(), std::string(url));
    }
    // Waiting on the context's done signal rather than sleeping lets a cancelled context cut the
    // hold short.
    if (log_->hold > Duration::zero()) ctx->Done()->WaitFor(log_->hold);
    log_->in_flight.fetch_sub(1);
    return uint16_t{10};
  }
  // The remaining methods forward to the inner fake or give fixed answers. URLTest never touches
  // inner_, so recorded tests do not change what these report.
  constant::ProxyAdapterPtr Adapter() const override { return inner_->Adapter(); }
  bool AliveForTestUrl(std::string_view u) const override { return inner_->AliveForTestUrl(u); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view u) const override {
    return inner_->LastDelayForTestUrl(u);
  }
  std::string Addr() const override { return ""; }
  Error Close() override { return Error(); }
  Result<constant::ConnPtr> DialContext(const ContextPtr& c,
                                        const constant::MetadataPtr& m) override {
    return inner_->DialContext(c, m);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr& c,
                                                      const constant::MetadataPtr& m) override {
    return inner_->ListenPacketContext(c, m);
  }
  Json MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return inner_->Type(); }

 private:
  FakeProxyPtr inner_;
  std::shared_ptr<Log> log_;
};

// All the proxies get the same log, so one vector shows the whole run.
std::vector<constant::ProxyPtr> Recording(const std::shared_ptr<RecordingProxy::Log>& log,
                                          std::initializer_list<const char*> names) {
  std::vector<constant::ProxyPtr> out;
  for (const char* n : names) out.push_back(std::make_shared<RecordingProxy>(n, log));
  return out;
}

TEST(Regexp, PatternsSplitAtBackquotes) {
  // The doubled backquote encloses an empty piece: the three pieces are "^HK", "" and "JP$".
  auto p = CompilePatterns("^HK``JP$");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 3u);  // the empty piece is a pattern that matches every name
  EXPECT_TRUE((*p)[1]->Search("US 01"));
  EXPECT_TRUE((*p)[0]->Search("HK 01"));
  EXPECT_FALSE((*p)[0]->Search("hk 01"));  // case-sensitive
  // An entirely empty text gives no pattern at all, unlike an empty piece between backquotes.
  // NewProxiesParser has to allow for this when its filter is empty.
  EXPECT_TRUE(CompilePatterns("")->empty());
  EXPECT_TRUE(CompilePattern("^(?!.*expire).*$").ok());  // look-ahead
}

// The engine's step and memory limits stop a runaway pattern (as no match, and as an error for
// a rename) but leave sound patterns over long names working.
TEST(Regexp, RunawayPatternsStopSoundOnesStillMatch) {
  // The final "b" makes "(a+)+$" fail after the run of 40, and plain backtracking would then try
  // some 2^39 ways to split that run.
  const std::string runaway_name = std::string(40, 'a') + "b";
  auto runaway = CompilePattern("(a+)+$");
  ASSERT_TRUE(runaway.ok());
  // False is also the true answer for this name, so it is the failing ReplaceAll that shows the
  // limit was reached.
  EXPECT_FALSE((*runaway)->Search(runaway_name));
  EXPECT_FALSE((*runaway)->ReplaceAll(runaway_name, "x").ok());

  // 8006 characters in all: long enough that limits set too low would stop these ordinary patterns
  // as well.
  const std::string long_name = "HK " + std::string(8000, 'z') + " 07";
  auto sound = CompilePattern("^(?=.*HK).*0[1-9]$");
  ASSERT_TRUE(sound.ok());
  EXPECT_TRUE((*sound)->Search(long_name));
  auto rename = CompilePattern("(z+)");
  ASSERT_TRUE(rename.ok());
  EXPECT_EQ(*(*rename)->ReplaceAll(long_name, "-"), "HK - 07");
}

TEST(Regexp, BadPatternIsAnError) {
  auto p = CompilePatterns("ok`(");
  ASSERT_FALSE(p.ok());
  // rfind from position 0 is a prefix test. The message quotes only the piece that failed, not the
  // whole text, and what follows the prefix is left open.
  EXPECT_EQ(p.error().Text().rfind("invalid regex \"(\": ", 0), 0u) << p.error().Text();
}

TEST(HealthCheck, DefaultsFollowTheUrl) {
  // After the URL come the timeout in milliseconds, the interval in seconds, the lazy flag and the
  // expected statuses. Without a URL the 300 and the "200" are dropped, and a timeout of 0 becomes
  // five seconds.
  auto hc = NewHealthCheck({}, "", 0, 300, true, Ranges("200"));
  EXPECT_FALSE(hc->Auto());  // no URL, no interval
  EXPECT_TRUE(hc->ExpectedStatus().empty());
  EXPECT_EQ(hc->Timeout(), milliseconds(5000));
  auto with_url = NewHealthCheck({}, "http://t.example/", 1500, 300, false, Ranges("200"));
  EXPECT_EQ(with_url->Interval(), seconds(300));
  EXPECT_EQ(with_url->ExpectedStatus().String(), "200");
  EXPECT_EQ(with_url->Timeout(), milliseconds(1500));
}

TEST(HealthCheck, RegistrationsMergeFilters) {
  auto log = std::make_shared<RecordingProxy::Log>();
  auto hc = NewHealthCheck(Recording(log, {"HK 1", "JP 1", "US 1"}), "http://own.example/", 0, 0,
                           true, {});
  hc->RegisterHealthCheckTask("http://own.example/", {}, "", 60);  // own URL: ignored
  hc->RegisterHealthCheckTask("   ", {}, "", 60);                  // blank: ignored
  EXPECT_EQ(hc->Interval(), Duration::zero());
  // The blanks around the URL are trimmed: its filters are found below under the bare URL.
  hc->RegisterHealthCheckTask(" http://g.example/ ", {}, "", 120);
  EXPECT_EQ(hc->Interval(), seconds(120));  // the first registering group's interval
  // Pieces are trimmed and the empty one after the last backquote is dropped, so only "HK" and
  // "JP" remain. The empty filter registered before adds nothing to the set.
  hc->RegisterHealthCheckTask("http://g.example/", {}, " HK ` JP `", 30);
  EXPECT_EQ(hc->Interval(), seconds(120));
  auto filters = hc->ExtraFilters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters["http://g.example/"], (std::set<std::string>{"HK", "JP"}));

  hc->Check();
  // Compared as a set because concurrent tests append in no fixed order. "US 1" is missing for the
  // group's URL since neither filter matches it.
  std::set<std::pair<std::string, std::string>> tested(log->tests.begin(), log->tests.end());
  EXPECT_EQ(tested, (std::set<std::pair<std::string, std::string>>{{"HK 1", "http://own.example/"},
                                                                   {"JP 1", "http://own.example/"},
                                                                   {"US 1", "http://own.example/"},
                                                                   {"HK 1", "http://g.example/"},
                                                                   {"JP 1", "http://g.example/"}}));
}

TEST(HealthCheck, ChecksShareOneRunAndLimitTestsInFlight) {
  auto log = std::make_shared<RecordingProxy::Log>();
  // With at most ten at a time, 25 tests of 30 ms need three rounds, which gives the two Check
  // calls time to overlap.
  log->hold = milliseconds(30);
  std::vector<constant::ProxyPtr> proxies;
  for (int i = 0; i < 25; ++i)
    proxies.push_back(std::make_shared<RecordingProxy>("p" + std::to_string(i), log));
  auto hc = NewHealthCheck(proxies, "http://own.example/", 0, 0, true, {});
  std::thread other([&] { hc->Check(); });
  hc->Check();
  other.join();
  hc->Check();  // within a second of the last run: nothing
  EXPECT_EQ(log->tests.size(), 25u);
  EXPECT_LE(log->peak.load(), 10);
  // The upper bound alone would also hold if the tests ran one after another.
  EXPECT_GE(log->peak.load(), 2);
}

TEST(HealthCheck, EmptyUrlTestsNothing) {
  auto log = std::make_shared<RecordingProxy::Log>();
  auto hc = NewHealthCheck(Recording(log, {"a"}), "", 0, 0, true, {});
  hc->Check();
  EXPECT_TRUE(log->tests.empty());
}

TEST(HealthCheck, UpdatesAliveStateOfTheProxies) {
  auto good = Fake("good"), bad = Fake("bad");
  bad->Set(false, 0);
  auto hc = NewHealthCheck(List({good, bad}), "http://own.example/", 0, 0, true, {});
  hc->Check();
  EXPECT_EQ(good->tests.load(), 1);
  EXPECT_EQ(bad->tests.load(), 1);
}

// In lazy mode the loop tests at its start and skips ticks without a recent touch; a touch lets
// the next tick run. Close ends the loop.
TEST(HealthCheck, LazyLoopRunsOnlyAfterATouch) {
  auto p = Fake("p");
  auto hc = NewHealthCheck(List({p}), "http://own.example/", 0, 1, true, {});
  Signal ended;
  // Process blocks until Close, hence the task. It uses the test's locals by reference, and the
  // wait on ended gives it time to return before they go.
  StartTask("test-loop", [&] {
    hc->Process();
    ended.Fire();
  });
  // The loop's first check runs at once.
  outboundgroup::testing::Eventually([&] { return p->tests.load() != 0; });
  EXPECT_EQ(p->tests.load(), 1);
  std::this_thread::sleep_for(milliseconds(1300));  // one tick without a touch: skipped
  EXPECT_EQ(p->tests.load(), 1);
  hc->Touch();
  outboundgroup::testing::Eventually([&] { return p->tests.load() != 1; });
  EXPECT_EQ(p->tests.load(), 2);
  hc->Close();
  EXPECT_TRUE(ended.WaitFor(seconds(5)));
}

TEST(CompatibleProvider, NeedsOneProxy) {
  auto pd = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_FALSE(pd.ok());
  EXPECT_EQ(pd.error().Text(), "provider need one proxy at least");
}

TEST(CompatibleProvider, JsonForm) {
  // Built with NewProxy over a fake adapter so that the nested entry, with its "alive" field,
  // comes from the proxy's own JSON form.
  auto a = NewProxy(
      std::make_shared<outboundgroup::testing::FakeAdapter>("a", constant::AdapterType::Socks5));
  auto hc = NewHealthCheck({a}, "http://t.example/", 0, 0, true, Ranges("200-299/204"));
  auto pd = *NewCompatibleProvider("grp", {a}, hc);
  EXPECT_EQ(pd->Type(), constant::provider::ProviderType::Proxy);
  EXPECT_EQ(pd->Count(), 1);
  EXPECT_EQ(pd->Version(), 0u);
  Json j = pd->MarshalJSON();
  // Collecting the keys by iteration checks their order as well as their presence.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl",
                                            "expectedStatus", "updatedAt"}));
  EXPECT_EQ(j["name"], "grp");
  EXPECT_EQ(j["type"], "Proxy");
  EXPECT_EQ(j["vehicleType"], "Compatible");
  EXPECT_EQ(j["testUrl"], "http://t.example/");
  EXPECT_EQ(j["expectedStatus"], "200-299/204");
  EXPECT_EQ(j["updatedAt"], "0001-01-01T00:00:00Z");
  ASSERT_EQ(j["proxies"].size(), 1u);
  EXPECT_EQ(j["proxies"][0]["name"], "a");
  EXPECT_EQ(j["proxies"][0]["alive"], true);

  auto plain = *NewCompatibleProvider("x", {a}, NewHealthCheck({a}, "", 0, 0, true, {}));
  EXPECT_EQ(plain->MarshalJSON()["expectedStatus"], "*");
}

// A periodic provider starts its loop from Initial; dropping the provider stops it.
TEST(CompatibleProvider, DroppingTheProviderStopsItsLoop) {
  auto p = Fake("p");
  auto hc = NewHealthCheck(List({p}), "http://own.example/", 0, 300, true, {});
  // Watches the health check without keeping it alive. After hc.reset() the provider holds this
  // side's only strong reference.
  std::weak_ptr<HealthCheck> weak = hc;
  {
    auto pd = *NewCompatibleProvider("g", List({p}), hc);
    hc.reset();
    // An Error is true when it carries a failure, so false means the start succeeded.
    EXPECT_FALSE(pd->Initial());
    // Waits until the loop is really running; otherwise the provider could go before there was a
    // loop to stop.
    outboundgroup::testing::Eventually([&] { return p->tests.load() != 0; });
  }
  EXPECT_TRUE(outboundgroup::testing::Eventually([&] { return weak.expired(); }))
      << "the loop lets go of the health check once the provider is gone";
  EXPECT_EQ(p->tests.load(), 1);
}

}  // namespace
}  // namespace torvane::adapter::provider::provider_test
