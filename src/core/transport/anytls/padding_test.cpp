/*
 * Checks the padding scheme from text to sizes: how lines split into pairs, what the built-in
 * scheme yields, which texts are refused and how odd items are treated. Sizes are random, so the
 * tests compare them with bounds or use ranges that have one possible value.
 */
#include "core/transport/anytls/padding.h"

#include <gtest/gtest.h>

namespace torvane::transport::anytls::padding_test {
namespace {

TEST(StringMap, LinesSplitAtTheFirstEqualsAndNothingTrimmed) {
  StringMap m = StringMapFromBytes("a=1\nb=x=y\nnoequals\nc=2\r\na=3\n=empty");
  EXPECT_EQ(m["a"], "3");
  EXPECT_EQ(m["b"], "x=y");
  EXPECT_EQ(m["c"], "2\r");
  EXPECT_EQ(m[""], "empty");
  EXPECT_EQ(m.count("noequals"), 0u);
  // The output is ordered by key, not in the order given.
  EXPECT_EQ(ToBytes(StringMap{{"v", "2"}, {"k", "x"}}), "k=x\nv=2");
  EXPECT_TRUE(StringMapFromBytes("").empty());
}

TEST(PaddingFactory, DefaultSchemeAndItsDigest) {
  ASSERT_EQ(kDefaultPaddingScheme.size(), 137u);
  auto f = NewPaddingFactory(std::string(kDefaultPaddingScheme));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop, 8u);
  EXPECT_EQ(f->Md5.size(), 32u);
  auto copy = NewPaddingFactory(std::string(kDefaultPaddingScheme) + "\n");
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->Md5, f->Md5);  // a final line feed is another scheme
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int>{30});
  // Repeated because each call draws afresh. 1000 must not appear, as the upper bound is
  // exclusive.
  for (int i = 0; i < 200; ++i) {
    auto s = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], 9);
    EXPECT_GE(s[1], 500);
    EXPECT_LT(s[1], 1000);
    auto two = f->GenerateRecordPayloadSizes(2);
    ASSERT_EQ(two.size(), 9u);
    EXPECT_EQ(two[1], kCheckMark);
  }
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
}

TEST(PaddingFactory, RejectedSchemesLeaveTheCellAlone) {
  auto cell = NewDefaultPaddingCell();
  const std::string md5 = cell->Load()->Md5;
  // In turn: no pairs at all, no stop line, a stop that is not a number, an empty stop, and digits
  // followed by a letter.
  for (std::string bad : {"", "0=1-2", "stop=x\n0=1-2", "stop=\n", "stop=1x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NewPaddingFactory(bad));
    EXPECT_FALSE(UpdatePaddingScheme(bad, *cell));
    EXPECT_EQ(cell->Load()->Md5, md5);
  }
  // A stop line alone is a valid scheme, since packet lines are optional.
  EXPECT_TRUE(UpdatePaddingScheme("stop=+3", *cell));
  EXPECT_EQ(cell->Load()->Stop, 3u);
  auto neg = NewPaddingFactory("stop=-1");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Stop, 0xffffffffu);
}

TEST(PaddingFactory, Items) {
  struct Case {
    std::string line;
    uint32_t index;
    std::vector<int> lo, hi;  // each size in [lo, hi]
  };
  // Empty bounds mean that the line yields no sizes. Reversed bounds are swapped, and of the last
  // line's six items three survive, with 70000 cut to 65535.
  const std::vector<Case> cases = {
      {"4=1000-500", 4, {500}, {999}},
      {"5=0-10", 5, {}, {}},
      {"5=7", 5, {}, {}},
      {"2=c", 2, {-1}, {-1}},
      {"02=5-5", 2, {}, {}},
      {"3=9-9,x,1-2-3,c,a-b,70000-70000", 3, {9, -1, 65535}, {9, -1, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = NewPaddingFactory("stop=9\n" + c.line);
    ASSERT_TRUE(f);
    auto s = f->GenerateRecordPayloadSizes(c.index);
    // Must stop the test on a mismatch, because the loop indexes lo and hi by the size of s.
    ASSERT_EQ(s.size(), c.lo.size());
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_GE(s[i], c.lo[i]);
      EXPECT_LE(s[i], c.hi[i]);
    }
  }
}

}  // namespace
}  // namespace torvane::transport::anytls::padding_test
