#include "core/common/runtime/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace torvane::error_test {
namespace {

TEST(Error, SentinelsCompareByIdentityThroughWrapping) {
  const Error mine = Error::Sentinel("thing failed");
  const Error same_text = Error::New("thing failed");
  const Error wrapped = Error::Wrap("dial: thing failed", mine);
  EXPECT_TRUE(Is(wrapped, mine));
  EXPECT_FALSE(Is(same_text, mine));
  EXPECT_EQ(wrapped.Text(), "dial: thing failed");
  EXPECT_TRUE(wrapped.Unwrap().SameAs(mine));
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, TimeoutTraitAndErrno) {
  EXPECT_TRUE(Error::Wrap("read tcp: i/o timeout", errors::Timeout).Timeout());
  EXPECT_FALSE(errors::EOF_.Timeout());
  Error refused = OpError("dial", "tcp", "127.0.0.1:1", ErrnoError(ECONNREFUSED));
  EXPECT_EQ(refused.Text(), "dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(ErrnoOf(refused), ECONNREFUSED);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 3;
  Result<int> bad = errors::ShortBuffer;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "short buffer");
  EXPECT_EQ(bad.value_or(7), 7);
}

#ifdef _GLIBCXX_ASSERTIONS
// Reading the value of an error stops the program with the error's text, on every accessor,
// instead of reading an empty optional.
TEST(ResultDeathTest, ValueOfAnErrorAbortsWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> bad = Error::New("dial tcp 127.0.0.1:1: connection refused");
  EXPECT_DEATH((void)bad.value(),
               "value accessed on an error: dial tcp 127.0.0.1:1: connection refused");
  EXPECT_DEATH((void)*bad, "connection refused");
  EXPECT_DEATH((void)bad->size(), "connection refused");
  EXPECT_DEATH((void)std::move(bad).value(), "connection refused");
  const Result<int> cbad = errors::ShortBuffer;
  EXPECT_DEATH((void)*cbad, "short buffer");
}
#endif

}  // namespace
}  // namespace torvane::error_test
