/*
 * Exercises a concurrent hash map, first from one thread and then with threads racing each other
 * and the table's resizes. The tests write through the public calls and read the outcome back
 * through lookups, sizes and Stats(), whose bucket and resize counts show when the table grew or
 * shrank. MapTestPeer supplies what those calls do not give: the current table, its seed and a
 * direct grow request. Exact sizes are compared only while no writer runs, so the threaded tests
 * join their threads first.
 */
#include "core/common/containers/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace torvane::xsync {

// Reaches the resize routine, to replay two grow requests made against one table.
struct MapTestPeer {
  // The table must come from Table() on a map of the same type M, because the cast back from void*
  // is unchecked. It is an argument of its own so that a caller can name a table the map has since
  // replaced.
  template <typename M>
  static void GrowFrom(M& m, void* table) {
    m.Resize(static_cast<typename M::Table*>(table), M::kGrow);
  }
  // The void* lets a test hold the table without naming M::Table. It is a plain pointer and does
  // not follow the map to a later table.
  template <typename M>
  static void* Table(M& m) {
    return m.CurrentTable();
  }
  // Comparing seeds tells a resize, which keeps the seed, from a clear, which draws a new one.
  template <typename M>
  static uint64_t Seed(M& m) {
    return m.CurrentTable()->seed;
  }
};

namespace map_test {
namespace {

TEST(MapTest, NewMapAnswersAndHasTheDefaultShape) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Size(), 0);
  auto [v, ok] = m.Load("x");
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(ok);
  MapStats st = m.Stats();
  // Capacity follows from the shape: 160 entries over 32 root buckets is five to a bucket. The
  // grow limit of 120 (three quarters of 160) and the shrink limit of 2 in the tests below rest on
  // the same five, so a new bucket size changes them as well.
  EXPECT_EQ(st.ToString(),
            "MapStats{\n"
            "RootBuckets:  32\n"
            "TotalBuckets: 32\n"
            "EmptyBuckets: 32\n"
            "Capacity:     160\n"
            "Size:         0\n"
            "Counter:      0\n"
            "CounterLen:   8\n"
            "MinEntries:   0\n"
            "MaxEntries:   0\n"
            "TotalGrowths: 0\n"
            "TotalShrinks: 0\n"
            "}\n");
}

// One map carries its state from line to line, so the order matters: "a" goes through 1, 2 and 3
// and is then deleted, while "b" and "c" stay, which gives the size of 2. The bool tells whether
// the key was there before the call. For a missing key the value is the one just stored, or an
// empty one when nothing is stored.
TEST(MapTest, StoreLoadReplaceDelete) {
  Map<std::string, std::string> m;
  m.Store("a", "1");
  m.Store("a", "2");
  EXPECT_EQ(m.Size(), 1);
  EXPECT_EQ(m.Load("a"), std::make_pair(std::string("2"), true));
  EXPECT_EQ(m.LoadAndStore("a", "3"), std::make_pair(std::string("2"), true));
  EXPECT_EQ(m.LoadAndStore("b", "9"), std::make_pair(std::string("9"), false));
  EXPECT_EQ(m.LoadOrStore("a", "x"), std::make_pair(std::string("3"), true));
  EXPECT_EQ(m.LoadOrStore("c", "x"), std::make_pair(std::string("x"), false));
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(std::string("3"), true));
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(std::string(), false));
  m.Delete("zz");
  EXPECT_EQ(m.Size(), 2);
  // The function's bool cancels: true stores nothing, so the caller gets an empty value and "d"
  // stays absent for the second call to fill.
  auto declined = m.LoadOrCompute("d", [] { return std::make_pair(std::string("no"), true); });
  EXPECT_EQ(declined, std::make_pair(std::string(), false));
  EXPECT_FALSE(m.Load("d").second);
  auto made = m.LoadOrCompute("d", [] { return std::make_pair(std::string("yes"), false); });
  EXPECT_EQ(made, std::make_pair(std::string("yes"), false));
}

// Runs the three operations on an absent and on a present key. The bool Compute returns equals
// storedAfter in each row: it tells whether the key exists after the call, not before. A delete of
// a present key therefore gives {7, false}, the removed value with false, where LoadAndDelete
// gives true.
TEST(MapTest, ComputeResults) {
  struct Case {
    bool present;
    ComputeOp op;
    std::pair<int, bool> want;
    bool storedAfter;
    int valueAfter;
  };
  // Present keys hold 7; the callback offers 5.
  const Case cases[] = {
      {false, ComputeUpdate, {5, true}, true, 5},   {false, ComputeCancel, {0, false}, false, 0},
      {false, ComputeDelete, {0, false}, false, 0}, {true, ComputeUpdate, {5, true}, true, 5},
      {true, ComputeCancel, {7, true}, true, 7},    {true, ComputeDelete, {7, false}, false, 0},
  };
  for (const Case& c : cases) {
    Map<int, int> m;
    if (c.present) m.Store(1, 7);
    int calls = 0;
    // The function must run exactly once, also for an absent key, where the old value it receives
    // is 0.
    auto got = m.Compute(1, [&](int old, bool loaded) {
      ++calls;
      EXPECT_EQ(loaded, c.present);
      EXPECT_EQ(old, c.present ? 7 : 0);
      return std::make_pair(5, c.op);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, c.want) << c.present << " " << c.op;
    EXPECT_EQ(m.Load(1), std::make_pair(c.valueAfter, c.storedAfter)) << c.present << " " << c.op;
    EXPECT_EQ(m.Size(), c.storedAfter ? 1 : 0);
  }
}

TEST(MapTest, GrowsOnlyWhenAFullChainMeetsAFullTable) {
  Map<uint32_t, int> m;
  // 120 keys over 32 buckets average 3.75 each with five slots to a bucket, so some chain is all
  // but sure to overflow. The total reaches the limit without passing it, so the table must not
  // grow yet.
  for (uint32_t k = 0; k < 120; ++k) m.Store(k, 1);
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.TotalGrowths, 0);
  EXPECT_EQ(st.Size, 120);
  EXPECT_GT(st.TotalBuckets, 32);  // full chains got overflow buckets instead
  // More keys: the first that meets a full chain above 120 entries doubles the table.
  uint32_t k = 120;
  while (m.Stats().RootBuckets == 32) m.Store(k++, 1);
  st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 64);
  EXPECT_EQ(st.TotalGrowths, 1);
  // The store of key 120 still finds 120 entries and may not grow the table. Key 121 is the first
  // to find 121, and k is 122 after it, hence the bound.
  EXPECT_GT(k, 121u);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(k));
  for (uint32_t j = 0; j < k; ++j) ASSERT_TRUE(m.Load(j).second) << j;
  EXPECT_EQ(st.Counter, st.Size);
}

TEST(MapTest, ShrinksAtTheDeleteThatEmptiesABucket) {
  Map<uint32_t, int> m;
  uint32_t n = 0;
  while (m.Stats().RootBuckets < 64) m.Store(n++, 1);
  uint64_t seed = MapTestPeer::Seed(m);
  // The table halves at the first delete that leaves a bucket empty once at most 2 entries
  // (64 * 5 / 128) remain; never before.
  uint32_t k = 0;
  // k ends as the key whose delete shrank the table, so exactly the keys k + 1 to n - 1 remain for
  // the checks below. The last delete leaves an empty map at the latest, so a loop that runs out
  // to n means the shrink never came.
  for (; k < n; ++k) {
    MapStats before = m.Stats();
    m.Delete(k);
    MapStats after = m.Stats();
    if (after.RootBuckets == 32) {
      EXPECT_LE(after.Size, 2);
      EXPECT_EQ(after.TotalShrinks, 1);
      break;
    }
    // Still 64: this delete either left more than 2 entries or emptied no bucket.
    ASSERT_TRUE(after.Size > 2 || after.EmptyBuckets <= before.EmptyBuckets) << k;
  }
  ASSERT_LT(k, n);
  EXPECT_EQ(MapTestPeer::Seed(m), seed);  // grow and shrink keep the seed
  for (uint32_t j = k + 1; j < n; ++j) EXPECT_TRUE(m.Load(j).second) << j;
  for (uint32_t j = k + 1; j < n; ++j) m.Delete(j);
  EXPECT_EQ(m.Stats().RootBuckets, 32);  // the minimum never shrinks
}

TEST(MapTest, DeleteMatching) {
  Map<int, int> m;
  for (int k = 0; k < 2000; ++k) m.Store(k, k);
  int64_t roots = m.Stats().RootBuckets;
  ASSERT_GT(roots, 32);
  // The function answers with two bools: the first deletes the entry, the second ends the walk.
  // {true, false} therefore empties the map, and {true, true} further down removes a single entry.
  EXPECT_EQ(m.DeleteMatching([](int, int) { return std::make_pair(true, false); }), 2000);
  EXPECT_EQ(m.Size(), 0);
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, roots / 2);  // one shrink request at the end of the call
  EXPECT_EQ(st.TotalShrinks, 1);

  for (int k = 0; k < 10; ++k) m.Store(k, k);
  EXPECT_EQ(m.DeleteMatching([](int, int) { return std::make_pair(true, true); }), 1);
  EXPECT_EQ(m.Size(), 9);
  // Which entry the stopped walk removed depends on the walk's order, so the even keys left are
  // counted: 4 if it took an even key, 5 if an odd one.
  int64_t evens = 0;
  m.Range([&](int k, int) { return evens += k % 2 == 0, true; });
  EXPECT_EQ(m.DeleteMatching([](int k, int) { return std::make_pair(k % 2 == 0, false); }), evens);
  EXPECT_EQ(m.Size(), 9 - evens);
}

TEST(MapTest, ClearKeepsCountersAndDrawsANewSeed) {
  Map<int, std::string> m;
  // 500 keys are enough to make the table grow, so the return to 32 buckets and the kept growth
  // count are both real checks. The clear itself must not count as a shrink.
  for (int k = 0; k < 500; ++k) m.Store(k, std::to_string(k));
  int64_t growths = m.Stats().TotalGrowths;
  uint64_t seed = MapTestPeer::Seed(m);
  m.Clear();
  MapStats st = m.Stats();
  EXPECT_EQ(st.Size, 0);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.TotalGrowths, growths);
  EXPECT_EQ(st.TotalShrinks, 0);
  EXPECT_NE(MapTestPeer::Seed(m), seed);
  EXPECT_FALSE(m.Load(3).second);
  m.Store(3, "x");
  EXPECT_EQ(m.Load(3).first, "x");
  Map<int, int> other;
  EXPECT_NE(MapTestPeer::Seed(other), MapTestPeer::Seed(m));
}

TEST(MapTest, SecondGrowRequestAgainstTheSameTableDoublesAgain) {
  Map<int, int> m;
  // Both requests carry the table that was current before either ran. The second is not dropped as
  // outdated, so the roots go from 32 to 64 to 128.
  void* t = MapTestPeer::Table(m);
  MapTestPeer::GrowFrom(m, t);
  MapTestPeer::GrowFrom(m, t);
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 128);
  EXPECT_EQ(st.TotalGrowths, 2);
}

TEST(MapTest, RangeVisitsEachEntryOnceAndStopsEarly) {
  Map<std::string, int> m;
  int calls = 0;
  m.Range([&](const std::string&, int) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  for (int k = 0; k < 300; ++k) m.Store("k" + std::to_string(k), k);
  std::set<std::string> seen;
  // A repeated key makes insert return false, which stops the walk, so a repeat before the last
  // new key leaves the set short of 300.
  m.Range([&](const std::string& k, int) { return seen.insert(k).second; });
  EXPECT_EQ(seen.size(), 300u);
  calls = 0;
  m.Range([&](const std::string&, int) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  seen.clear();
  m.AllRelaxed()([&](const std::string& k, int) { return seen.insert(k).second; });
  EXPECT_EQ(seen.size(), 300u);
  // The walk's function may write to the map it walks.
  m.Range([&](const std::string& k, int v) {
    // Each call takes out one key and puts in another that is one letter longer, so the count
    // holds at 300 whether or not the walk also reaches the new keys.
    m.Delete(k);
    m.Store("n" + k, v);
    return true;
  });
  EXPECT_GE(m.Size(), 300);
}

// Each stored copy of live raises its use count, so a value still held after a replacement, a
// delete, a clear or the map's destruction shows in the final count.
TEST(MapTest, ValuesAreReleased) {
  auto live = std::make_shared<int>(0);
  {
    Map<int, std::shared_ptr<int>> m;
    for (int k = 0; k < 1000; ++k) m.Store(k, live);
    for (int k = 0; k < 500; ++k) m.Store(k, live);  // replacements
    for (int k = 0; k < 250; ++k) m.Delete(k);
    m.Clear();
    for (int k = 0; k < 10; ++k) m.Store(k, live);
  }
  // Runs after the inner scope, when the map and its last ten entries are destroyed. A count of 1
  // then leaves only the local pointer.
  ReclaimNow();
  EXPECT_EQ(live.use_count(), 1);
}

TEST(MapConcurrentTest, OneFunctionRunsForOneAbsentKey) {
  Map<std::string, int> m;
  std::atomic<int> runs{0};
  std::atomic<int> loaded{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // A second run of the function would return 2 and fail the check on v. Of the eight threads,
      // one stores and the other seven must report the value as loaded.
      auto [v, wasLoaded] = m.LoadOrStoreFn("k", [&] { return ++runs; });
      EXPECT_EQ(v, 1);
      loaded += wasLoaded;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(loaded.load(), 7);
}

// Writers store, replace and delete their own key ranges while readers load and walk, so that
// the table grows and shrinks under them; afterwards every thread's last writes are visible.
TEST(MapStressTest, MixedOperationsWhileResizing) {
  Map<uint64_t, uint64_t> m;
  constexpr int kWriters = 6;
  constexpr uint64_t kKeys = 3000;
  std::atomic<bool> stop{false};
  // The count has to equal the number of writer threads, or they would wait forever. Without this
  // meeting point one writer could refill its range while another empties its own, and the table
  // might never get small enough to shrink.
  std::barrier emptied(kWriters);
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      // Writer w owns the keys from w * 2^32 up, so the ranges of 3000 keys cannot meet and each
      // writer alone decides what its keys hold.
      const uint64_t base = static_cast<uint64_t>(w) << 32;
      for (int round = 0; round < 4; ++round) {
        // For k = 3 the three loops store 3, replace it with 4 and leave it; for k = 6 they store
        // 6, then 7, then delete the key.
        for (uint64_t k = 0; k < kKeys; ++k) m.Store(base + k, k);
        for (uint64_t k = 0; k < kKeys; k += 3) m.LoadAndStore(base + k, k + 1);
        for (uint64_t k = 0; k < kKeys; k += 2)
          m.Compute(base + k, [](uint64_t v, bool) { return std::make_pair(v, ComputeDelete); });
        if (round < 3) {
          m.DeleteMatching([base](uint64_t k, uint64_t) {
            return std::make_pair((k >> 32) == (base >> 32), false);
          });
          // Once every writer has emptied its range the table is due to shrink.
          emptied.arrive_and_wait();
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    ts.emplace_back([&] {
      uint64_t i = 0;
      while (!stop.load()) {
        auto [v, ok] = m.Load((i % kWriters) << 32 | (i % kKeys));
        if (ok) {
          // Writers store k or k + 1. The largest value is 2999, since the replaced keys end at
          // 2997, so anything above kKeys was never written.
          EXPECT_LE(v, kKeys);
        }
        ++i;
        if (i % 4096 == 0) {
          int64_t n = 0;
          m.Range([&](uint64_t, uint64_t) { return ++n, true; });
          (void)m.Stats();
        }
      }
    });
  }
  // The first six threads are the writers. Readers loop until stop is set, so the flag must be
  // raised before they are joined.
  for (int w = 0; w < kWriters; ++w) ts[w].join();
  stop = true;
  for (size_t i = kWriters; i < ts.size(); ++i) ts[i].join();

  // Each writer's final round leaves the odd keys, with k+1 where k is a multiple of 3.
  int64_t want = 0;
  for (int w = 0; w < kWriters; ++w) {
    const uint64_t base = static_cast<uint64_t>(w) << 32;
    for (uint64_t k = 0; k < kKeys; ++k) {
      auto [v, ok] = m.Load(base + k);
      if (k % 2 == 0) {
        ASSERT_FALSE(ok) << w << " " << k;
      } else {
        ASSERT_TRUE(ok) << w << " " << k;
        ASSERT_EQ(v, k % 3 == 0 ? k + 1 : k);
        ++want;
      }
    }
  }
  EXPECT_EQ(m.Size(), want);
  MapStats st = m.Stats();
  EXPECT_EQ(st.Size, want);
  EXPECT_GT(st.TotalGrowths, 0);
  EXPECT_GT(st.TotalShrinks, 0);
}

// A clear that meets running resizes still empties the map.
TEST(MapConcurrentTest, ClearDuringResizesStillClears) {
  for (int round = 0; round < 20; ++round) {
    Map<int, int> m;
    std::atomic<bool> go{false};
    std::thread grower([&] {
      while (!go.load()) {
      }
      for (int k = 0; k < 5000; ++k) m.Store(k, k);
    });
    go = true;
    while (m.Stats().TotalGrowths == 0) std::this_thread::yield();
    m.Clear();
    grower.join();
    // Every store that finished before the clear is gone; later ones may remain, and only those.
    int64_t n = 0;
    m.Range([&](int, int) { return ++n, true; });
    EXPECT_EQ(n, m.Size());
    // The clear waits for a first growth, which takes more than 120 entries. No key is stored
    // twice, so those entries cannot come back and n stays below 5000.
    EXPECT_LT(n, 5000);
  }
}

}  // namespace
}  // namespace map_test
}  // namespace torvane::xsync
