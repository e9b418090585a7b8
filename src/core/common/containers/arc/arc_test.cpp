/*
 * Checks the cache by its exact internal state: a peer prints the four lists and the target p as
 * one string, which is compared between calls. The steps of a trace build on each other, since a
 * lookup also moves entries.
 */
#include "core/common/containers/arc/arc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::arc {

// Shows the four lists (front first) and the adaptation target.
struct ArcTestPeer {
  // ARC befriends torvane::arc::ArcTestPeer, so the struct must stay outside the unnamed namespace
  // below. Dump takes no lock; a quote mark after a key marks a ghost.
  template <typename C>
  static std::string Dump(C& c) {
    static const char* names[] = {"t1", "b1", "t2", "b2"};
    std::string s = "p=" + std::to_string(c.p_);
    for (int l = 0; l < 4; ++l) {
      s += std::string(" ") + names[l] + "=[";
      bool first = true;
      for (auto* e : c.lists_[l]) {
        s += (first ? "" : ",") + e->key + (e->ghost ? "'" : "");
        first = false;
      }
      s += "]";
    }
    return s;
  }
};

namespace arc_test {
namespace {

using Cache = ARC<std::string, int>;

TEST(ArcTest, Traces) {
  {
    Cache c{WithSize(2)};
    c.Set("a", 1);
    c.Set("b", 2);
    EXPECT_EQ(ArcTestPeer::Dump(c), "p=0 t1=[b,a] b1=[] t2=[] b2=[]");
    c.Set("c", 3);  // a is dropped completely
    EXPECT_EQ(ArcTestPeer::Dump(c), "p=0 t1=[c,b] b1=[] t2=[] b2=[]");
    EXPECT_FALSE(c.Get("a").second);
  }
  Cache c{WithSize(2)};
  c.Set("a", 1);
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  c.Set("b", 2);
  EXPECT_EQ(ArcTestPeer::Dump(c), "p=0 t1=[b] b1=[] t2=[a] b2=[]");
  c.Set("c", 3);
  EXPECT_EQ(ArcTestPeer::Dump(c), "p=0 t1=[c] b1=[b'] t2=[a] b2=[]");
  EXPECT_EQ(c.Len(), 2);
  EXPECT_EQ(c.Get("b"), std::make_pair(0, false));  // ghost hit: adapts, still a miss
  // b was in b1, so p rises from 0 to 1. t1 with its one entry no longer exceeds p, so Replace
  // demotes a from t2, leaving c as the only value.
  EXPECT_EQ(ArcTestPeer::Dump(c), "p=1 t1=[c] b1=[] t2=[b'] b2=[a']");
  EXPECT_EQ(c.Len(), 1);
  c.Set("b", 20);
  EXPECT_EQ(ArcTestPeer::Dump(c), "p=1 t1=[c] b1=[] t2=[b] b2=[a']");
  EXPECT_EQ(c.Len(), 2);
  EXPECT_EQ(c.Get("a"), std::make_pair(0, false));
  // a was in b2, so p falls back to 0 and c is demoted from t1.
  EXPECT_EQ(ArcTestPeer::Dump(c), "p=0 t1=[] b1=[c'] t2=[a',b] b2=[]");
  EXPECT_EQ(c.Get("b"), std::make_pair(20, true));
}

TEST(ArcTest, ExpiryIsStoredNotEnforced) {
  Cache c{WithSize(4)};
  c.Set("a", 1);
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, WallTime{});
  WallTime past{std::chrono::seconds(1000)};
  c.SetWithExpire("b", 2, past);
  auto [v2, exp2, ok2] = c.GetWithExpire("b");
  EXPECT_TRUE(ok2);
  EXPECT_EQ(exp2, past);
  auto [v3, exp3, ok3] = c.GetWithExpire("none");
  EXPECT_FALSE(ok3);
}

TEST(ArcTest, SizeOfZeroOrLessMeansTheDefaultSize) {
  for (int64_t n : {0, -1}) {
    ARC<int, int> c{WithSize(n)};
    // Each key is new, so once t1 holds 4096 entries every further Set drops the oldest one.
    for (int k = 0; k < 3 * kDefaultSize; ++k) c.Set(k, k);
    EXPECT_EQ(c.Len(), kDefaultSize) << n;
  }
}

TEST(ArcTest, ClearStartsOver) {
  Cache c{WithSize(2)};
  c.Set("a", 1);
  c.Get("a");
  c.Set("b", 2);
  c.Set("c", 3);
  c.Clear();
  EXPECT_EQ(c.Len(), 0);
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_EQ(ArcTestPeer::Dump(c), "p=0 t1=[b,a] b1=[] t2=[] b2=[]");
}

}  // namespace
}  // namespace arc_test
}  // namespace torvane::arc
