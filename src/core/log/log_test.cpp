#include "core/log/log.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "core/log/repeat.h"
#include "core/log/toolkit.h"

namespace torvane::log::log_test {
namespace {

// Restores the console level after each test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Level(); }
  void TearDown() override { SetLevel(saved_); }

  // The next event whose payload starts with tag, skipping events of other tests.
  static std::optional<Event> Next(Chan<Event>& sub, std::string_view tag) {
    while (auto ev = sub.RecvUntil(After(std::chrono::seconds(10))))
      if (ev->Payload.starts_with(tag)) return ev;
    return std::nullopt;
  }

  LogLevel saved_;
};

TEST(LogLevel, TextForms) {
  LogLevel level;
  EXPECT_EQ(level, LogLevel::INFO);
  ASSERT_TRUE(level.UnmarshalText("WARNING").ok());
  EXPECT_EQ(level, LogLevel::WARNING);
  Error err = level.UnmarshalText("warn");
  EXPECT_EQ(err.Text(), "invalid log-level");
  EXPECT_EQ(level, LogLevel::WARNING);
  ASSERT_TRUE(level.UnmarshalText("Silent").ok());
  EXPECT_EQ(level.MarshalText(), "silent");
  EXPECT_EQ((Event{LogLevel(7), ""}.Type()), "unknown");
  EXPECT_EQ((Event{LogLevel::ERROR, ""}.Type()), "error");
}

TEST_F(LogTest, EventsReachSubscribersWhateverTheLevel) {
  SetLevel(LogLevel::WARNING);
  auto sub = Subscribe();
  ASSERT_TRUE(sub.ok());
  ::testing::internal::CaptureStdout();
  Infoln("[lvl] quiet %d", 1);
  Warnln("[lvl] loud %s", "two");
  std::string out = ::testing::internal::GetCapturedStdout();

  auto first = Next(**sub, "[lvl]");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->LogLevel, LogLevel::INFO);
  EXPECT_EQ(first->Payload, "[lvl] quiet 1");
  auto second = Next(**sub, "[lvl]");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->LogLevel, LogLevel::WARNING);
  EXPECT_EQ(out.find("quiet"), std::string::npos);
  EXPECT_NE(out.find(R"(level=warning msg="[lvl] loud two")"), std::string::npos) << out;

  SetLevel(LogLevel::SILENT);
  ::testing::internal::CaptureStdout();
  Errorln("[lvl] silent");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(Next(**sub, "[lvl] silent"));
  UnSubscribe(*sub);
}

// Counts how often the log renders it.
struct Rendered {
  int* count;
  std::string String() const {
    ++*count;
    return "rendered";
  }
};

TEST_F(LogTest, EntryReachingNobodyIsNotFormatted) {
  SetLevel(LogLevel::INFO);
  int renders = 0;
  ::testing::internal::CaptureStdout();
  Debugln("[unheard] %v", Rendered{&renders});
  kToolkitInfoToDebugLogger.Info("[unheard] ", Rendered{&renders});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(renders, 0);

  // The same entries with a subscriber (the control API's log stream asking for debug while the
  // console stays at info): formatted once each and delivered, still not printed.
  auto sub = Subscribe().value();
  ::testing::internal::CaptureStdout();
  Debugln("[heard] %v", Rendered{&renders});
  kToolkitInfoToDebugLogger.Info("[heard] ", Rendered{&renders});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(renders, 2);
  for (int i = 0; i < 2; ++i) {
    auto ev = Next(*sub, "[heard]");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->LogLevel, LogLevel::DEBUG);
    EXPECT_EQ(ev->Payload, "[heard] rendered");
  }

  // Unsubscribing the last one (twice: the second is ignored) makes entries below the level free
  // again, while a line at the level is still formatted and printed.
  UnSubscribe(sub);
  UnSubscribe(sub);
  ::testing::internal::CaptureStdout();
  Debugln("[unheard] %v", Rendered{&renders});
  Infoln("[printed] %v", Rendered{&renders});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(renders, 3);
  EXPECT_NE(out.find(R"(level=info msg="[printed] rendered")"), std::string::npos) << out;
  EXPECT_EQ(out.find("[unheard]"), std::string::npos) << out;
}

TEST_F(LogTest, SubscriberSeesEventsInOrder) {
  SetLevel(LogLevel::SILENT);
  auto sub = Subscribe().value();
  for (int i = 0; i < 150; ++i) Debugln("[order] %d", i);  // fits the 200-event queue
  for (int i = 0; i < 150; ++i) {
    auto ev = Next(*sub, "[order]");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Payload, Format("[order] %d", i));
  }
  UnSubscribe(sub);
}

TEST_F(LogTest, StalledSubscriberBlocksNoLogger) {
  SetLevel(LogLevel::SILENT);
  auto stalled = Subscribe().value();  // never read
  auto reader = Subscribe().value();
  // Far more events than the stalled queue and the source queue hold together.
  auto done = std::async(std::launch::async, [] {
    for (int i = 0; i < 5000; ++i) Infoln("[stall] %d", i);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // A reading subscriber keeps receiving while the stalled one sits full: what it gets is in
  // order (it may have lost some while it was not reading), and a later event reaches it.
  int last = -1;
  bool in_order = true, saw_end = false;
  for (int attempt = 0; attempt < 100 && !saw_end; ++attempt) {
    Infoln("[stall] end");
    while (auto ev = reader->RecvUntil(After(std::chrono::milliseconds(100)))) {
      if (ev->Payload == "[stall] end") {
        saw_end = true;
        break;
      }
      if (!ev->Payload.starts_with("[stall] ")) continue;
      int n = std::stoi(ev->Payload.substr(8));
      in_order = in_order && n > last;
      last = n;
    }
  }
  EXPECT_TRUE(saw_end);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(stalled->Len(), observable::kSubscriberBuffer);

  // Unsubscribing the full one does not wait on it; its queue closes after what it holds.
  UnSubscribe(stalled);
  UnSubscribe(stalled);
  EXPECT_TRUE(stalled->Closed());
  size_t drained = 0;
  while (stalled->TryRecv()) ++drained;
  EXPECT_EQ(drained, observable::kSubscriberBuffer);
  UnSubscribe(reader);
}

TEST(Console, LineForm) {
  std::string line = ConsoleLine("info", "hello world");
  std::regex form(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d)" level=info msg="hello world")re");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_TRUE(ConsoleLine("debug", "plain").ends_with(" level=debug msg=plain"));
  EXPECT_TRUE(ConsoleLine("error", "say \"hi\"\n").ends_with(R"( msg="say \"hi\"\n")"));
}

TEST(Observable, SourceEndClosesEverything) {
  auto source = std::make_shared<Chan<int>>();
  observable::Observable<int> obs(source);
  auto a = obs.Subscribe().value();
  auto b = obs.Subscribe().value();
  obs.UnSubscribe(b);
  ASSERT_TRUE(source->Send(1));
  EXPECT_EQ(a->RecvUntil(After(std::chrono::seconds(10))), 1);
  EXPECT_TRUE(b->Closed());
  source->Close();
  ASSERT_TRUE(obs.Stopped()->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(a->Recv(), std::nullopt);
  auto late = obs.Subscribe();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "observable is closed");
}

TEST_F(LogTest, ToolkitLogger) {
  SetLevel(LogLevel::SILENT);
  auto sub = Subscribe().value();
  kToolkitLogger.Info("[kit] a", 1, 2, "b", 3);
  kToolkitInfoToDebugLogger.Info("[kit] 100% info");
  kToolkitInfoToDebugLogger.WarnContext(Background(), "[kit] warn");
  auto first = Next(*sub, "[kit]");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Payload, "[kit] a1 2b3");
  EXPECT_EQ(first->LogLevel, LogLevel::INFO);
  auto second = Next(*sub, "[kit]");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Payload, "[kit] 100% info");
  EXPECT_EQ(second->LogLevel, LogLevel::DEBUG);
  auto third = Next(*sub, "[kit]");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->LogLevel, LogLevel::WARNING);
  UnSubscribe(sub);
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatalln("[fatal] %s", "bye"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace torvane::log::log_test

namespace torvane::log {
namespace {

// A burst of identical warnings goes out once; the first after the window carries the count;
// other texts are judged on their own.
TEST(RepeatLimiter, OnceAWindowWithTheCount) {
  RepeatLimiter limiter(seconds(10), 3);
  const TimePoint t0 = Now();
  EXPECT_EQ(limiter.Admit("a", t0), "a");
  for (int i = 1; i <= 49; ++i)
    EXPECT_EQ(limiter.Admit("a", t0 + milliseconds(50 * i)), std::nullopt);
  EXPECT_EQ(limiter.Admit("b", t0 + seconds(1)), "b");
  EXPECT_EQ(limiter.Admit("a", t0 + seconds(10)), "a (49 more like it in the last 10s)");
  EXPECT_EQ(limiter.Admit("a", t0 + seconds(21)), "a");
  // More distinct texts than it keeps: the oldest are forgotten, never a text held for good.
  EXPECT_EQ(limiter.Admit("c", t0 + seconds(22)), "c");
  EXPECT_EQ(limiter.Admit("d", t0 + seconds(23)), "d");
  EXPECT_EQ(limiter.Admit("e", t0 + seconds(24)), "e");
  EXPECT_EQ(limiter.Admit("e", t0 + seconds(25)), std::nullopt);
}

}  // namespace
}  // namespace torvane::log
