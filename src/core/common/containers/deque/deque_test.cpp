/*
 * Exercises a double-ended queue through its public calls. The usual pattern is to build a queue,
 * run an operation and compare a front-to-back copy of the contents with a literal list; one long
 * mixed run is compared with std::deque instead. Capacity is asserted beside contents because
 * growth and shrinking are part of the tested behaviour. Each test owns its queues, so no state is
 * shared between tests.
 */
#include "core/common/containers/deque/deque.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace torvane::deque::deque_test {
namespace {

std::vector<int> Items(const Deque<int>& d) { return d.AppendToSlice({}); }

// Pushes one element at a time, so capacity follows ordinary growth: eight elements leave a buffer
// of 8 exactly full.
Deque<int> Of(std::initializer_list<int> xs) {
  Deque<int> d;
  for (int x : xs) d.PushBack(x);
  return d;
}

// Runs f and hands back the message of the std::exception it throws, so a test can compare the
// exact text.
template <typename F>
std::string ThrownText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(DequeTest, CapacityGrowsAndShrinks) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  // The buffer of 8 is full after i = 7, so the ninth element, i = 8, doubles it to 16.
  for (int i = 1; i < 9; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16);

  Deque<int> based;
  // The base capacity is rounded up to a power of two: 20 gives 32 at the first push.
  based.SetBaseCap(20);
  based.PushFront(1);
  EXPECT_EQ(based.Cap(), 32);

  Deque<int> s;
  for (int i = 0; i < 16; ++i) s.PushBack(i);
  ASSERT_EQ(s.Cap(), 16);
  std::vector<std::pair<int64_t, int64_t>> seen;  // (len, cap) after each pop
  while (s.Len() > 0) {
    s.PopFront();
    seen.emplace_back(s.Len(), s.Cap());
  }
  // Entry i is recorded at length 15 - i. Length 5 still has capacity 16, while length 4, a
  // quarter of it, halves the buffer to 8.
  EXPECT_EQ(seen[11], std::make_pair(int64_t{4}, int64_t{8}));
  EXPECT_EQ(seen[10], std::make_pair(int64_t{5}, int64_t{16}));
  EXPECT_EQ(seen.back(), std::make_pair(int64_t{0}, int64_t{8}));

  Deque<int> big;
  for (int i = 0; i < 64; ++i) big.PushBack(i);
  ASSERT_EQ(big.Cap(), 64);
  std::vector<int64_t> shrinkAt;
  int64_t cap = big.Cap();
  while (big.Len() > 0) {
    big.PopBack();
    if (big.Cap() != cap) shrinkAt.push_back(big.Len()), cap = big.Cap();
  }
  // Each halving comes at a quarter full: 64 at length 16, 32 at 8, 16 at 4. Capacity 8 is the
  // floor, so length 2 adds no entry.
  EXPECT_EQ(shrinkAt, (std::vector<int64_t>{16, 8, 4}));
  EXPECT_EQ(big.Cap(), 8);
}

TEST(DequeTest, IndexOrderAcrossTheWrap) {
  Deque<int> d;
  std::deque<int> model;
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0) {
      d.PushFront(i);
      model.push_front(i);
    } else {
      d.PushBack(i);
      model.push_back(i);
    }
    if (i % 5 == 4) {
      ASSERT_EQ(d.PopFront(), model.front());
      model.pop_front();
    }
    ASSERT_EQ(d.At(0), d.Front());
    ASSERT_EQ(d.At(d.Len() - 1), d.Back());
  }
  EXPECT_EQ(Items(d), std::vector<int>(model.begin(), model.end()));
  // 38 was the last value pushed to the back; 39 went to the front and was popped at once.
  EXPECT_EQ(d.Index([](int x) { return x == 38; }), d.Len() - 1);
  auto lastFront = std::find_if(model.rbegin(), model.rend(), [](int x) { return x % 3 == 0; });
  // Six multiples of 3 survive at the front (36, 30, 21, 15, 6, 0), so the last match is index 5.
  // The subtraction turns the model's reverse iterator into that forward index.
  EXPECT_EQ(d.RIndex([](int x) { return x % 3 == 0; }), model.rend() - lastFront - 1);
  EXPECT_EQ(d.Index([](int x) { return x % 3 == 0; }), 0);
  EXPECT_EQ(d.Index([](int x) { return x == 1000; }), -1);
  EXPECT_EQ(Deque<int>().RIndex([](int) { return true; }), -1);
}

TEST(DequeTest, RotateInsertRemoveSwap) {
  struct Case {
    int64_t n;
    std::vector<int> want;
  };
  // Positive n moves elements from front to back, and n counts modulo the length: 4 acts as 1, and
  // -5 as -2, which for three elements equals 1.
  for (const Case& c : std::vector<Case>{{1, {2, 3, 1}},
                                         {-1, {3, 1, 2}},
                                         {3, {1, 2, 3}},
                                         {-3, {1, 2, 3}},
                                         {4, {2, 3, 1}},
                                         {-5, {2, 3, 1}}}) {
    Deque<int> d = Of({1, 2, 3});
    d.Rotate(c.n);
    EXPECT_EQ(Items(d), c.want) << c.n;
  }
  // A full buffer rotates by moving head and tail only.
  Deque<int> full = Of({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(full.Cap(), 8);
  full.Rotate(-2);
  EXPECT_EQ(Items(full), (std::vector<int>{7, 8, 1, 2, 3, 4, 5, 6}));
  full.PushBack(9);
  EXPECT_EQ(Items(full), (std::vector<int>{7, 8, 1, 2, 3, 4, 5, 6, 9}));

  Deque<int> d = Of({1, 2, 3, 4});
  d.Insert(1, 9);
  EXPECT_EQ(Items(d), (std::vector<int>{1, 9, 2, 3, 4}));
  d.Insert(4, 8);
  EXPECT_EQ(Items(d), (std::vector<int>{1, 9, 2, 3, 8, 4}));
  // Positions outside the queue are clamped: -3 inserts at the front, 100 at the back.
  d.Insert(-3, 0);
  d.Insert(100, 5);
  EXPECT_EQ(Items(d), (std::vector<int>{0, 1, 9, 2, 3, 8, 4, 5}));

  Deque<int> r = Of({1, 2, 3, 4, 5});
  EXPECT_EQ(r.Remove(2), 3);
  EXPECT_EQ(Items(r), (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(r.Remove(0), 1);
  EXPECT_EQ(r.Remove(2), 5);
  EXPECT_EQ(Items(r), (std::vector<int>{2, 4}));
  r.Swap(0, 1);
  EXPECT_EQ(Items(r), (std::vector<int>{4, 2}));
  r.Set(1, 7);
  EXPECT_EQ(r.At(1), 7);
}

TEST(DequeTest, MisuseTexts) {
  Deque<int> e;
  EXPECT_EQ(ThrownText([&] { e.PopFront(); }), "deque: PopFront() called on empty queue");
  EXPECT_EQ(ThrownText([&] { e.PopBack(); }), "deque: PopBack() called on empty queue");
  EXPECT_EQ(ThrownText([&] { e.Front(); }), "deque: Front() called when empty");
  EXPECT_EQ(ThrownText([&] { e.Back(); }), "deque: Back() called when empty");
  EXPECT_EQ(ThrownText([&] { e.Grow(-1); }), "deque.Grow: negative count");
  Deque<int> d = Of({1, 2, 3, 4});
  EXPECT_EQ(ThrownText([&] { d.At(-1); }), "deque: index out of range -1 with length 4");
  EXPECT_EQ(ThrownText([&] { d.At(4); }), "deque: index out of range 4 with length 4");
  EXPECT_EQ(ThrownText([&] { d.Swap(0, 9); }), "deque: index out of range 9 with length 4");
  // The push itself takes effect before the throw, so d now has five elements, which the visit
  // count below relies on.
  EXPECT_EQ(ThrownText([&] { d.Iter([&](int) { return d.PushBack(5), true; }); }),
            "deque: modified during iteration");
  int visits = 0;
  d.Iter([&](int x) { return d.Set(0, x), ++visits, true; });  // Set is allowed
  EXPECT_EQ(visits, 5);
}

TEST(DequeTest, BulkCopies) {
  Deque<int> d;
  d.CopyInSlice({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(d.Cap(), 8);
  EXPECT_EQ(d.PopFront(), 1);
  d.PushBack(9);
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(Items(d), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
  d.CopyInSlice({4, 5});
  EXPECT_EQ(Items(d), (std::vector<int>{4, 5}));

  std::vector<int> out(1);
  EXPECT_EQ(d.CopyOutSlice(out), 1);
  EXPECT_EQ(out, std::vector<int>{4});
  std::vector<int> none;
  EXPECT_EQ(d.CopyOutSlice(none), 0);

  Deque<int> c;
  c.PushBack(100);
  EXPECT_EQ(c.Copy(Of({7, 8, 9})), 3);
  EXPECT_EQ(Items(c), (std::vector<int>{7, 8, 9}));

  Deque<int> g;
  g.Grow(20);
  EXPECT_EQ(g.Cap(), 32);
  g.PushBack(1);
  EXPECT_EQ(g.Cap(), 32);
}

TEST(DequeTest, IterPop) {
  Deque<int> d = Of({1, 2, 3, 4, 5});
  std::vector<int> got;
  // The element that makes the callback return false is still removed, so 3 is gone as well.
  d.IterPopFront([&](int x) { return got.push_back(x), x != 3; });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Items(d), (std::vector<int>{4, 5}));
  got.clear();
  d.RIter([&](int x) { return got.push_back(x), true; });
  EXPECT_EQ(got, (std::vector<int>{5, 4}));

  Deque<int> big;
  for (int i = 0; i < 100; ++i) big.PushBack(i);
  big.IterPopBack([](int x) { return x > 5; });  // removes 99 down to 5
  EXPECT_EQ(big.Len(), 5);
  // Popping one at a time would leave capacity 16 at length 5; the bulk removal shrinks further,
  // to 8.
  EXPECT_EQ(big.Cap(), 8);
  big.IterPopFront([](int) { return true; });
  EXPECT_EQ(big.Len(), 0);
  EXPECT_EQ(big.Cap(), 8);
}

TEST(DequeTest, RemovedSlotsHoldNothing) {
  auto p = std::make_shared<int>(1);
  Deque<std::shared_ptr<int>> d;
  for (int i = 0; i < 5; ++i) d.PushBack(p);
  d.PopFront();
  d.PopBack();
  d.Rotate(1);
  d.Remove(1);
  // Three of the five copies are gone, so the count is 1 + 2 = 3. A pointer left behind in a
  // vacated slot would raise it.
  EXPECT_EQ(p.use_count(), 1 + d.Len());
  d.Clear();
  EXPECT_EQ(p.use_count(), 1);
}

}  // namespace
}  // namespace torvane::deque::deque_test
