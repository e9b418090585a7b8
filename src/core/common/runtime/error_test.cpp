#include "core/common/runtime/error.h"

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"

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

// Tasks run on while the process ends: one that keeps cancelling contexts (each copies the
// "context canceled" sentinel) while the static objects are destroyed at exit must not touch a
// freed record (the fuzzers' exits met that).
TEST(ErrorDeathTest, SentinelsOutliveTheirGlobalsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 4; ++i) {
          StartTask("canceller", [] {
            for (;;) {
              auto [ctx, cancel] = WithCancel(Background());
              cancel();
              Error e = ctx->Err();
              if (!Is(e, errors::Canceled)) std::abort();
              runtime::Yield();
            }
          });
        }
        runtime::SleepFor(std::chrono::milliseconds(50));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvane::error_test
