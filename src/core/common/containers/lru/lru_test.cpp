/*
 * Checks the cache's age, size and recency rules through its public calls. Expiry is tested
 * without sleeping: entries are stored with explicit times computed from the current Unix second,
 * so an entry can be expired from the start. Since expired entries leave only during lookups and
 * inserts, the order of calls within a test matters, and Exist serves as the probe that changes
 * neither recency nor contents.
 */
#include "core/common/containers/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::lru::lru_test {
namespace {

using Cache = LruCache<std::string, int>;
WallTime At(int64_t unix) { return WallTime{std::chrono::seconds(unix)}; }

TEST(LruTest, WithoutAgeNothingExpires) {
  Cache c;
  c.Set("a", 1);
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(exp, WallTime{});  // the Unix epoch
  // Without an age limit the stored expiry is not consulted at lookup, so a past time does not
  // remove the entry.
  c.SetWithExpire("b", 2, At(UnixNow() - 100));
  EXPECT_EQ(c.Get("b"), std::make_pair(2, true));
}

TEST(LruTest, ExpiredEntriesLeaveAtLookup) {
  Cache c{WithAge(10)};
  c.Set("live", 0);
  c.SetWithExpire("old", 1, At(UnixNow() - 1));  // behind a live entry: the sweep stops there
  EXPECT_TRUE(c.Exist("old"));                   // no lookup has removed it yet
  EXPECT_EQ(c.Get("old"), std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("old"));
  c.Set("fresh", 2);
  auto [v, exp, ok] = c.GetWithExpire("fresh");
  EXPECT_TRUE(ok);
  // The tolerance of one covers the clock passing into the next second between the two readings.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count(),
              UnixNow() + 10, 1);
}

TEST(LruTest, SweepRemovesExpiredEntriesFromTheOldEnd) {
  Cache c{WithAge(10)};
  int64_t now = UnixNow();
  // x is alone in the list when stored, so the sweep that ends its own insert already drops it.
  c.SetWithExpire("x", 1, At(now - 5));
  c.SetWithExpire("y", 2, At(now + 100));
  c.SetWithExpire("z", 3, At(now - 5));  // behind a live entry: stays until looked up
  c.Set("w", 4);                         // the insert sweeps the front
  EXPECT_FALSE(c.Exist("x"));
  EXPECT_TRUE(c.Exist("z"));
  EXPECT_FALSE(c.Get("z").second);
}

TEST(LruTest, StaleModeReturnsExpiredEntries) {
  Cache c{WithAge(10), WithStale(true), WithSize(2)};
  int64_t past = UnixNow() - 50;
  // Stale mode turns off both the removal at lookup and the sweep, so a stays despite its past
  // expiry.
  c.SetWithExpire("a", 1, At(past));
  c.Set("b", 2);
  auto [v, exp, ok] = c.GetWithExpire("a");  // a becomes the most recent
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(exp, At(past));
  c.Set("c", 3);  // evicts b, the least recently used
  EXPECT_TRUE(c.Exist("a"));
  EXPECT_FALSE(c.Exist("b"));
}

TEST(LruTest, UpdateAgeOnGetRenewsOnHitsOnly) {
  Cache c{WithAge(100), WithUpdateAgeOnGet()};
  int64_t soon = UnixNow() + 5;
  c.SetWithExpire("a", 1, At(soon));
  EXPECT_TRUE(c.Exist("a"));
  auto [v, exp, ok] = c.GetWithExpire("a");
  // The hit renews the entry before its expiry is read, so about now + 100 comes back instead of
  // now + 5; 99 allows for one clock tick.
  EXPECT_GE(exp, At(UnixNow() + 99));
}

TEST(LruTest, SizeEvictsTheLeastRecentlyUsed) {
  Cache c{WithSize(2)};
  c.Set("a", 1);
  c.Set("b", 2);
  c.Get("a");
  c.Set("c", 3);
  EXPECT_TRUE(c.Exist("a"));
  EXPECT_FALSE(c.Exist("b"));
  EXPECT_TRUE(c.Exist("c"));
  c.Set("a", 10);  // overwriting at full size evicts nothing
  EXPECT_TRUE(c.Exist("c"));
  EXPECT_EQ(c.Get("a").first, 10);
  // Exist does not refresh: c stays the least recent and goes next.
  c.Exist("c");
  c.Set("d", 4);
  EXPECT_FALSE(c.Exist("c"));
}

TEST(LruTest, SizeOfZeroOrLessMeansTheDefaultSize) {
  for (int64_t n : {0, -5}) {
    LruCache<int, int> c{WithSize(n)};
    for (int k = 0; k < kDefaultSize + 10; ++k) c.Set(k, k);
    // 4106 keys go into 4096 places, so the ten oldest, 0 to 9, are evicted.
    EXPECT_FALSE(c.Exist(9)) << n;
    EXPECT_TRUE(c.Exist(10)) << n;
  }
}

TEST(LruTest, ComputeAndGetOrStore) {
  Cache c;
  EXPECT_EQ(c.Compute("x", [](int, bool) { return std::make_pair(0, true); }),
            std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("x"));
  // A missing key arrives as V{}, so the first call gives 0 + 1 = 1 and the second gives 2.
  auto inc = [](int v, bool) { return std::make_pair(v + 1, false); };
  EXPECT_EQ(c.Compute("x", inc), std::make_pair(1, true));
  EXPECT_EQ(c.Compute("x", inc), std::make_pair(2, true));
  // Returns loaded as the delete flag, so the entry goes only because it was held.
  EXPECT_EQ(c.Compute("x", [](int, bool loaded) { return std::make_pair(0, loaded); }),
            std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("x"));

  int made = 0;
  auto make = [&] { return ++made, 7; };
  EXPECT_EQ(c.GetOrStore("g", make), std::make_pair(7, false));
  EXPECT_EQ(c.GetOrStore("g", make), std::make_pair(7, true));
  EXPECT_EQ(made, 1);
  c.Delete("g");
  c.Delete("g");
  EXPECT_FALSE(c.Exist("g"));
}

TEST(LruTest, CloneToCopiesEntriesInRecencyOrder) {
  Cache src{WithSize(3)};
  src.Set("a", 1);
  src.Set("b", 2);
  src.SetWithExpire("c", 3, At(12345));
  src.Get("a");  // order now b, c, a
  Cache dst{WithSize(3)};
  dst.Set("old", 9);
  src.CloneTo(dst);
  EXPECT_FALSE(dst.Exist("old"));
  // This lookup also moves c to the back of the copy, leaving b, a, c.
  auto [v, exp, ok] = dst.GetWithExpire("c");
  EXPECT_EQ(exp, At(12345));
  dst.Set("d", 4);  // evicts the least recent of the copy: b
  EXPECT_FALSE(dst.Exist("b"));
  EXPECT_TRUE(dst.Exist("a"));
  EXPECT_TRUE(src.Exist("b"));  // the source is unchanged
  src.Clear();
  EXPECT_TRUE(dst.Exist("a"));
  EXPECT_FALSE(src.Exist("a"));
}

}  // namespace
}  // namespace torvane::lru::lru_test
