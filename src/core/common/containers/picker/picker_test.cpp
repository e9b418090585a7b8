/*
 * Races small functions against each other and checks which value, which error and which context
 * state remain. Signals and polling fix the order of events where the outcome depends on it, so
 * the tests need no sleeps. The 30-second timeouts are only a backstop; the last test lets a short
 * one expire.
 */
#include "core/common/containers/picker/picker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/common/runtime/signal.h"

namespace torvane::picker::picker_test {
namespace {

const Error kFirst = Error::Sentinel("first");
const Error kLater = Error::Sentinel("later");

TEST(PickerConcurrentTest, FirstSuccessWinsFirstErrorIsKept) {
  auto [p, ctx] = Picker<std::string>::WithTimeout(Background(), seconds(30));
  auto firstFailed = std::make_shared<Signal>();
  auto ctxDoneForThird = std::make_shared<bool>(false);
  // The signal fires before the error is returned, so the second function may finish first. Wait
  // returns only after all three, so the error is on record when it is read.
  p->Race([=]() -> torvane::Result<std::string> {
    firstFailed->Fire();
    return kFirst;
  });
  p->Race([=, c = ctx]() -> torvane::Result<std::string> {
    firstFailed->Wait();
    return std::string("second");
  });
  p->Race([=, c = ctx]() -> torvane::Result<std::string> {
    c->Done()->Wait();  // ends when the second succeeded
    *ctxDoneForThird = true;
    return std::string("third");
  });
  // The third function also succeeds, but too late to replace the value.
  EXPECT_EQ(p->Wait(), "second");
  EXPECT_TRUE(*ctxDoneForThird);
  EXPECT_TRUE(Is(p->Error(), kFirst));
  EXPECT_TRUE(Is(ctx->Err(), errors::Canceled));
  // Wait has already used up the cancel function, so closing again does nothing.
  p->Close();
}

TEST(PickerConcurrentTest, EmptySuccessWinsAndAllFailuresGiveTheFirstError) {
  {
    auto [p, ctx] = Picker<std::string>::WithTimeout(Background(), seconds(30));
    // An empty string returned without an error still counts as a success.
    p->Race([]() -> torvane::Result<std::string> { return std::string(); });
    EXPECT_EQ(p->Wait(), "");
    EXPECT_FALSE(p->Error());
  }
  auto [p, ctx] = Picker<int>::WithTimeout(Background(), seconds(30));
  Picker<int>* raw = p.get();
  // The later functions fail only once the first failure is on record.
  auto afterFirst = [raw] {
    while (!raw->Error()) std::this_thread::yield();
  };
  p->Race([]() -> torvane::Result<int> { return kFirst; });
  p->Race([=]() -> torvane::Result<int> {
    afterFirst();
    return kLater;
  });
  p->Race([=]() -> torvane::Result<int> {
    afterFirst();
    // Race turns the exception into an error, which comes after kFirst and is dropped.
    throw std::runtime_error("thrown");
  });
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(Is(p->Error(), kFirst));
}

TEST(PickerTest, WaitWithoutFunctionsCancelsAtOnce) {
  auto [p, ctx] = Picker<int>::WithTimeout(Background(), seconds(30));
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_FALSE(p->Error());
  EXPECT_TRUE(Is(ctx->Err(), errors::Canceled));
}

TEST(PickerConcurrentTest, TimeoutEndsTheRace) {
  auto [p, ctx] = Picker<int>::WithTimeout(Background(), milliseconds(20));
  for (int i = 0; i < 3; ++i)
    p->Race([c = ctx]() -> torvane::Result<int> {
      c->Done()->Wait();
      return c->Err();
    });
  EXPECT_EQ(p->Wait(), 0);
  // Nobody won, so the deadline ended the context before Wait could cancel it.
  EXPECT_TRUE(Is(p->Error(), errors::DeadlineExceeded));
}

}  // namespace
}  // namespace torvane::picker::picker_test
