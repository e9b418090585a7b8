/*
 * Checks a group that lets callers using the same key at the same time share one run of a function
 * and, with StoreResult set, keeps successes for later callers. The concurrent tests follow one
 * order: start a caller whose function blocks on a Signal, wait through GroupTestPeer until the
 * others have joined, then fire the signal and compare results. Values taken from a run counter
 * show which run served a caller.
 */
#include "core/common/containers/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace torvane::singleflight {

// Tells how many callers joined the run for a key, so tests can wait for them without sleeping.
struct GroupTestPeer {
  // Gives -1 when the key has no entry, so 0 already means a run is registered with nobody else
  // joined.
  template <typename T>
  static int64_t Joined(Group<T>& g, const std::string& key) {
    std::lock_guard lk(g.s_->mu);
    auto it = g.s_->calls.find(key);
    return it == g.s_->calls.end() ? -1 : it->second->dups;
  }
  // Returns only once n callers have joined; an absent key counts as -1, so the run must be held
  // open meanwhile.
  template <typename T>
  static void AwaitJoined(Group<T>& g, const std::string& key, int64_t n) {
    while (Joined(g, key) < n) std::this_thread::yield();
  }
};

namespace singleflight_test {
namespace {

const Error kFailed = Error::Sentinel("failed");

TEST(GroupConcurrentTest, TenCallersShareOneRun) {
  Group<std::string> g;
  Signal release;
  std::atomic<int> runs{0};
  auto fn = [&]() -> torvane::Result<std::string> {
    ++runs;
    release.Wait();
    return std::string("value");
  };
  std::vector<Result<std::string>> got(10);
  std::vector<std::thread> ts;
  ts.emplace_back([&] { got[0] = g.Do("k", fn); });
  while (GroupTestPeer::Joined(g, "k") < 0) std::this_thread::yield();
  for (int i = 1; i < 10; ++i) ts.emplace_back([&, i] { got[i] = g.Do("k", fn); });
  // Nine joiners plus the runner make ten. Releasing earlier could end the run before a late
  // caller arrives, which would then start a second one.
  GroupTestPeer::AwaitJoined(g, "k", 9);
  release.Fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& r : got) {
    EXPECT_EQ(r.Val, "value");
    EXPECT_FALSE(r.Err);
    EXPECT_TRUE(r.Shared);  // the runner too, since others joined
  }
  EXPECT_EQ(GroupTestPeer::Joined(g, "k"), -1);  // not stored: the key is free again
}

TEST(GroupTest, LoneCallsRunEachTime) {
  Group<int> g;
  int runs = 0;
  auto fn = [&]() -> torvane::Result<int> { return ++runs; };
  Result<int> a = g.Do("k", fn);
  Result<int> b = g.Do("k", fn);
  EXPECT_EQ(a.Val, 1);
  EXPECT_FALSE(a.Shared);
  EXPECT_EQ(b.Val, 2);
  // Neither call has a stored result to drop here; they only have to return normally.
  g.Forget("none");
  g.Reset();
}

TEST(GroupTest, StoredSuccessesServeLaterCallersFailuresDoNot) {
  Group<int> g;
  g.StoreResult = true;
  int runs = 0;
  auto ok = [&]() -> torvane::Result<int> { return ++runs; };
  EXPECT_EQ(g.Do("k", ok).Val, 1);
  Result<int> again = g.Do("k", ok);
  EXPECT_EQ(again.Val, 1);
  EXPECT_TRUE(again.Shared);
  EXPECT_EQ(runs, 1);
  g.Forget("k");
  // Forget drops k's result, so the counter moves to 2; j is new and takes 3. Reset drops both
  // keys, hence 4 and 5.
  EXPECT_EQ(g.Do("k", ok).Val, 2);
  EXPECT_EQ(g.Do("j", ok).Val, 3);
  g.Reset();
  EXPECT_EQ(g.Do("k", ok).Val, 4);
  EXPECT_EQ(g.Do("j", ok).Val, 5);

  int failures = 0;
  auto fail = [&]() -> torvane::Result<int> { return ++failures, kFailed; };
  EXPECT_TRUE(Is(g.Do("bad", fail).Err, kFailed));
  EXPECT_TRUE(Is(g.Do("bad", fail).Err, kFailed));
  EXPECT_EQ(failures, 2);  // an error is not kept: the next caller tries again
}

TEST(GroupConcurrentTest, ForgetDuringARunStartsASecondOne) {
  Group<int> g;
  g.StoreResult = true;
  Signal releaseFirst;
  std::atomic<int> runs{0};
  Result<int> first, joined;
  std::thread t1([&] {
    first = g.Do("k", [&]() -> torvane::Result<int> {
      ++runs;
      releaseFirst.Wait();
      return 1;
    });
  });
  while (GroupTestPeer::Joined(g, "k") < 0) std::this_thread::yield();
  // 99 would show up only if the joiner's own function ran.
  std::thread t2([&] { joined = g.Do("k", [&]() -> torvane::Result<int> { return ++runs, 99; }); });
  GroupTestPeer::AwaitJoined(g, "k", 1);
  g.Forget("k");
  // The first run is still blocked, so this call returns only because Forget made it start its own
  // run; joining would hang the test.
  Result<int> second = g.Do("k", [&]() -> torvane::Result<int> { return ++runs, 2; });
  EXPECT_EQ(second.Val, 2);
  releaseFirst.Fire();
  t1.join();
  t2.join();
  EXPECT_EQ(first.Val, 1);
  EXPECT_EQ(joined.Val, 1);
  EXPECT_EQ(runs.load(), 2);
  // The first run's completion left the second, stored run in place.
  EXPECT_EQ(g.Do("k", [&]() -> torvane::Result<int> { return 3; }).Val, 2);
}

TEST(GroupConcurrentTest, AnExceptionReachesEveryCallerAsAnError) {
  Group<int> g;
  g.StoreResult = true;
  Signal release;
  auto boom = [&]() -> torvane::Result<int> {
    release.Wait();
    throw std::runtime_error("boom");
  };
  Result<int> runner, joiner;
  std::thread t1([&] { runner = g.Do("k", boom); });
  while (GroupTestPeer::Joined(g, "k") < 0) std::this_thread::yield();
  std::thread t2([&] { joiner = g.Do("k", boom); });
  GroupTestPeer::AwaitJoined(g, "k", 1);
  // No wait follows, so the test relies on DoChan having joined the run by the time it returns.
  auto ch = g.DoChan("k", boom);
  release.Fire();
  t1.join();
  t2.join();
  std::optional<Result<int>> viaChan = ch->Recv();
  ASSERT_TRUE(viaChan);
  for (const Result<int>* r : {&runner, &joiner, &*viaChan}) {
    // rfind at position 0 is a prefix test; whatever follows the blank line is left unchecked.
    EXPECT_EQ(r->Err.Text().rfind("boom\n\n", 0), 0u) << r->Err.Text();
    EXPECT_TRUE(r->Shared);
  }
  EXPECT_TRUE(runner.Err.SameAs(joiner.Err));
  // Not kept: the key runs again.
  EXPECT_EQ(g.Do("k", []() -> torvane::Result<int> { return 7; }).Val, 7);
}

TEST(GroupConcurrentTest, DoChanDeliversOneResultToEachCaller) {
  Group<int> g;
  Signal release;
  std::atomic<int> runs{0};
  auto fn = [&]() -> torvane::Result<int> {
    ++runs;
    release.Wait();
    return 5;
  };
  auto a = g.DoChan("k", fn);  // returns before the function finishes
  auto b = g.DoChan("k", fn);
  // Does not depend on timing, as the function cannot return before the release.
  EXPECT_EQ(a->Len(), 0u);
  release.Fire();
  for (auto& ch : {a, b}) {
    std::optional<Result<int>> r = ch->Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Val, 5);
    EXPECT_TRUE(r->Shared);
    EXPECT_FALSE(ch->TryRecv());
  }
  EXPECT_EQ(runs.load(), 1);

  auto lone = g.DoChan("j", []() -> torvane::Result<int> { return kFailed; });
  std::optional<Result<int>> r = lone->Recv();
  ASSERT_TRUE(r);
  EXPECT_TRUE(Is(r->Err, kFailed));
  EXPECT_FALSE(r->Shared);
}

TEST(GroupTest, DoChanOnAStoredKeyAnswersAtOnce) {
  Group<int> g;
  g.StoreResult = true;
  EXPECT_EQ(g.Do("k", []() -> torvane::Result<int> { return 4; }).Val, 4);
  // A 0 would mean this function ran; TryRecv does not wait, so the stored 4 has to be in the
  // channel already.
  auto ch = g.DoChan("k", []() -> torvane::Result<int> { return 0; });
  std::optional<Result<int>> r = ch->TryRecv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 4);
  EXPECT_TRUE(r->Shared);
}

}  // namespace
}  // namespace singleflight_test
}  // namespace torvane::singleflight
