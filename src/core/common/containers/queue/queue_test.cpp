/*
 * Checks the queue's order, its results when empty, its use as a bounded history, and its item
 * count under four competing threads.
 */
#include "core/common/containers/queue/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace torvane::queue::queue_test {
namespace {

TEST(QueueTest, FifoLastAndCopy) {
  Queue<int> q(10);
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_EQ(q.Last(), 0);
  q.Put();
  EXPECT_EQ(q.Len(), 0);
  q.Put(1, 2, 3);
  std::vector<int> copy = q.Copy();
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Last(), 3);
  // Two of three items are popped, so this Put drops the popped prefix before appending.
  q.Put(4);
  EXPECT_EQ(copy, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Copy(), (std::vector<int>{3, 4}));
}

TEST(QueueTest, DelayHistoryTrimKeepsTheLastTen) {
  Queue<int> q(10);
  for (int test = 1; test <= 12; ++test) {
    q.Put(test);
    // The 11th and 12th rounds pop 1 and 2, leaving 3 to 12.
    if (q.Len() > 10) q.Pop();
  }
  std::vector<int> want;
  for (int i = 3; i <= 12; ++i) want.push_back(i);
  EXPECT_EQ(q.Copy(), want);
}

TEST(QueueConcurrentTest, PopsNeverExceedPuts) {
  Queue<int> q;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> ts;
  std::atomic<int> popped{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 1; i <= kPerThread; ++i) {
        q.Put(i);
        // Items start at 1, so 0 can only mean an empty queue.
        if (q.Pop() != 0) ++popped;
        (void)q.Last();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Each of the 8000 items was either popped or is still queued.
  EXPECT_EQ(popped.load() + q.Len(), 4 * kPerThread);
}

}  // namespace
}  // namespace torvane::queue::queue_test
