/*
 * Exercises the pool with plain integers, so that a recorded list of evicted values shows which
 * elements were disposed of and in what order. The factories return other values than the ones put
 * in, which tells a made element from a reused one.
 */
#include "core/component/objpool/objpool.h"

#include <gtest/gtest.h>

#include <thread>

namespace torvane::objpool::objpool_test {
namespace {

using IntPool = Pool<int>;

TEST(ObjectPoolTest, ReusesQueuedElementsAndEvictsWhatDoesNotFit) {
  int made = 0;
  std::vector<int> evicted;
  auto p =
      New<int>([&](const ContextPtr&) -> Result<int> { return 100 + made++; },
               {IntPool::WithSize(2), IntPool::WithEvict([&](int v) { evicted.push_back(v); })});
  EXPECT_EQ(*p->Get(), 100);  // empty: made
  p->Put(1);
  p->Put(2);
  p->Put(3);  // full: evicted at once
  EXPECT_EQ(evicted, std::vector<int>{3});
  // Elements leave in the order they were put in, and 101 shows that the factory runs again only
  // once the queue is empty.
  EXPECT_EQ(*p->Get(), 1);
  EXPECT_EQ(*p->Get(), 2);
  EXPECT_EQ(*p->Get(), 101);
  p->Put(4);
  p.reset();  // dropping the pool disposes of what is queued
  EXPECT_EQ(evicted, (std::vector<int>{3, 4}));
}

TEST(ObjectPoolTest, ExpiredElementsAreEvictedAndFactoryErrorsPassThrough) {
  std::vector<int> evicted;
  bool fail = true;
  auto p = New<int>(
      [&](const ContextPtr&) -> Result<int> {
        if (fail) return Error::New("no more");
        return 9;
      },
      {IntPool::WithAge(1), IntPool::WithEvict([&](int v) { evicted.push_back(v); })});
  p->Put(7);
  std::this_thread::sleep_for(milliseconds(5));  // older than 1 ms now
  // The expired 7 is evicted first, then the emptied queue sends Get to the factory, whose error
  // comes back unchanged.
  auto r = p->Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "no more");
  EXPECT_EQ(evicted, std::vector<int>{7});
  fail = false;
  EXPECT_EQ(*p->Get(), 9);

  auto fresh =
      New<int>([](const ContextPtr&) -> Result<int> { return 0; }, {IntPool::WithAge(60'000)});
  fresh->Put(5);
  EXPECT_EQ(*fresh->Get(), 5);
}

}  // namespace
}  // namespace torvane::objpool::objpool_test
