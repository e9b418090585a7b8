/*
 * Checks parsing, the range limit, membership, walking and merging of number ranges. Tables pair
 * an input text with the printed form or error text it must give, so parser and printer are tested
 * together. Element types of 8, 16 and 64 bits are used to reach the edges at a type's maximum.
 */
#include "core/common/utils/ranges.h"

#include <gtest/gtest.h>

namespace torvane::utils::ranges_test {
namespace {

TEST(IntRanges, ParseTexts) {
  const struct {
    std::string_view text;
    std::string printed;  // "" when the parse must fail
  } cases[] = {
      {"", "*"},
      {"*", "*"},
      {"  *  ", "*"},
      {"80, 443/8000-8080", "80/443/8000-8080"},
      {"[1000-2000]", "1000-2000"},
      {"2000-1000", "1000-2000"},
      {"1//2", "1/2"},
      {"80, ", "80"},  // blank items are skipped, not read as 0
      {"65535", "65535"},
      {"0-65535", "0-65535"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.printed) << c.text;
  }
}

TEST(IntRanges, ParseErrors) {
  const struct {
    std::string_view text, error;
  } cases[] = {
      {"1-2-3", "invalid range: 1-2-3"},
      {"abc", "invalid range: abc"},
      {"-5", "invalid range: -5"},
      {"+5", "invalid range: +5"},
      {" 70000 ", "invalid range: 70000"},  // above the 16-bit maximum: refused, not wrapped
      {"80/1-70000", "invalid range: 1-70000"},
      {"99999999999999999999", "invalid range: 99999999999999999999"},
  };
  // The message quotes just the item that failed, trimmed: "80/1-70000" reports 1-70000 because 80
  // had already parsed. "-5" fails because the dash splits it and leaves an empty first bound.
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // 256 is the first value above the 8-bit maximum; the next line takes the largest 64-bit value,
  // which must still fit.
  EXPECT_EQ(NewUnsignedRanges<uint8_t>("256").error().Text(), "invalid range: 256");
  EXPECT_TRUE(NewUnsignedRanges<uint64_t>("18446744073709551615").ok());
}

TEST(IntRanges, TwentyEightRangeLimit) {
  std::string text;
  // Builds "1/2/.../28", exactly at the limit, so one more part must tip it over.
  for (int i = 1; i <= 28; ++i) text += (i > 1 ? "/" : "") + std::to_string(i);
  auto ok = NewUnsignedRanges<uint16_t>(text);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 28u);

  auto over = NewUnsignedRanges<uint16_t>(text + "/29");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(),
            "intRanges error, too many ranges to use, maximum support 28 ranges");
  // The cause stays reachable through the wrapping, so callers can test for it without comparing
  // texts.
  EXPECT_TRUE(Is(over.error(), ErrIntRanges));
  // Empty parts count toward the limit.
  EXPECT_FALSE(NewUnsignedRanges<uint16_t>(text + "/").ok());

  // The list form has no limit.
  std::vector<std::string> items;
  for (int i = 0; i < 40; ++i) items.push_back(std::to_string(i));
  // A blank item adds no range, so 41 items give 40 ranges.
  items.push_back("");
  auto list = NewUnsignedRangesFromList<uint16_t>(std::span<const std::string>(items));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 40u);
}

TEST(IntRanges, SingleRange) {
  EXPECT_EQ(NewUnsignedRange<uint16_t>("").value(), Range<uint16_t>(0, 0));
  // The split at the dash comes first, then each side loses its own brackets and blanks: "[ 5 "
  // gives 5 and " 9 ]" gives 9.
  EXPECT_EQ(NewUnsignedRange<uint16_t>(" [ 5 - 9 ] ").value(), Range<uint16_t>(5, 9));
  Range<uint16_t> r(10, 20);
  EXPECT_FALSE(r.LeftContains(20));
  EXPECT_FALSE(r.RightContains(10));
  EXPECT_TRUE(r.LeftContains(15));
  EXPECT_TRUE(r.RightContains(15));
  EXPECT_TRUE(r.Contains(10) && r.Contains(20));
}

TEST(IntRanges, CheckAndWalk) {
  IntRanges<uint16_t> any;
  EXPECT_TRUE(any.Check(12345));
  auto top = NewUnsignedRanges<uint16_t>("65000-65535").value();
  EXPECT_TRUE(top.Check(65535));
  EXPECT_FALSE(top.Check(64999));
  size_t visited = 0;
  // 65535 - 65000 + 1 = 536 values. The range ends at the 16-bit maximum, where a walk that looped
  // while v <= End() would wrap to 0 and never finish.
  top.Range([&](uint16_t) { return ++visited, true; });
  EXPECT_EQ(visited, 536u);

  auto two = NewUnsignedRanges<uint8_t>("3-4/250-255").value();
  std::vector<int> seen;
  // The value is recorded before the comparison, so 252 is still seen and 253 to 255 are not.
  two.Range([&](uint8_t v) { return seen.push_back(v), v != 252; });
  EXPECT_EQ(seen, (std::vector<int>{3, 4, 250, 251, 252}));
}

// In the first case the sorted list is 1-5, 6-8, 10-20, 15-30, 40. 6 directly follows 5, giving
// 1-8; 10 lies beyond 9 and starts a new range; 15-30 overlaps and extends it to 30; 40 stays
// alone.
TEST(IntRanges, Merge) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"10-20/1-5/6-8/15-30/40", "1-8/10-30/40"},
      {"1-5/6-9", "1-9"},
      {"1-5/7-9", "1-5/7-9"},
      {"100/0-65535/7", "0-65535"},
      {"65535/65534", "65534-65535"},
      {"", "*"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NewUnsignedRanges<uint16_t>(c.in).value().Merge().String(), c.out) << c.in;
}

}  // namespace
}  // namespace torvane::utils::ranges_test
