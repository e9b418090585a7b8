/*
 * Tests the forwarding both directly, by calling the detail functions on the test's own thread,
 * and through the real tasks, by logging lines and pushing traffic and then waiting on a channel.
 * The callback cells and the pause value are shared by the whole process, so the fixture resets
 * them after each of its tests.
 */
#include "host/forward.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/common/runtime/chan.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"
#include "host/glue.h"

namespace torvane::host::forward_test {
namespace {

using Line = std::pair<std::string, std::string>;

// Installs a log holder that collects the lines of this test (other core lines may pass too).
std::shared_ptr<Chan<Line>> InstallLogSink() {
  // The channel is shared with the callback, so a late log line still finds it alive after the
  // test has returned. TrySend keeps a full buffer from blocking the forwarding task.
  auto lines = std::make_shared<Chan<Line>>(256);
  LogCallback.Store(std::make_shared<LogCallbackHolder>(
      LogCallbackHolder{[lines](std::string_view message, std::string_view level) {
        if (message.rfind("fwd-test ", 0) == 0) (void)lines->TrySend(Line(message, level));
      }}));
  return lines;
}

class ForwardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Tasks started by a test go on running after it, so the empty cells are what stops them from
    // calling into a finished test.
    CallbacksPaused = 0;
    LogCallback.Store(nullptr);
    TrafficCallback.Store(nullptr);
  }
};

TEST_F(ForwardTest, PauseDropsAndEmptyHoldersDoNothing) {
  // No holder, then a holder with an empty action: nothing happens, nothing fails.
  detail::ForwardLogEvent(1, "fwd-test nobody");
  LogCallback.Store(std::make_shared<LogCallbackHolder>());
  detail::ForwardLogEvent(1, "fwd-test empty");
  TrafficCallback.Store(std::make_shared<TrafficCallbackHolder>());
  detail::ForwardTrafficTick();

  auto lines = InstallLogSink();
  std::vector<std::pair<int64_t, int64_t>> traffic;
  TrafficCallback.Store(std::make_shared<TrafficCallbackHolder>(
      TrafficCallbackHolder{[&](int64_t up, int64_t down) { traffic.emplace_back(up, down); }}));
  CallbacksPaused = 1;
  detail::ForwardLogEvent(3, "fwd-test while paused");
  detail::ForwardTrafficTick();
  CallbacksPaused = 0;
  // Level 7 is outside the table, so this one event shows both that forwarding has resumed and
  // that the text becomes "unknown".
  detail::ForwardLogEvent(7, "fwd-test after");
  detail::ForwardTrafficTick();

  EXPECT_EQ(lines->TryRecv(), Line("fwd-test after", "unknown"));
  EXPECT_FALSE(lines->TryRecv());
  ASSERT_EQ(traffic.size(), 1u);
}

TEST(LevelText, Table) {
  const std::pair<int64_t, const char*> table[] = {{0, "debug"},   {1, "info"},   {2, "warning"},
                                                   {3, "error"},   {4, "silent"}, {5, "unknown"},
                                                   {-1, "unknown"}};
  for (auto [level, text] : table) EXPECT_EQ(LevelText(level), text) << level;
}

TEST_F(ForwardTest, LoggerTaskForwardsCoreLinesInOrder) {
  // The subscription is made before this call returns, so the lines logged below come after it
  // whether or not the task has started to run.
  TorvaneSetupLogger();
  auto lines = InstallLogSink();
  log::Warnln("fwd-test %d", 1);
  log::Print(log::LogLevel(9), "fwd-test odd level");
  log::Debugln("fwd-test %s", "last");
  EXPECT_EQ(lines->RecvUntil(After(seconds(5))), Line("fwd-test 1", "warning"));
  EXPECT_EQ(lines->RecvUntil(After(seconds(5))), Line("fwd-test odd level", "unknown"));
  EXPECT_EQ(lines->RecvUntil(After(seconds(5))), Line("fwd-test last", "debug"));
}

TEST_F(ForwardTest, TrafficTaskSendsTheLastSecond) {
  auto got = std::make_shared<Chan<std::pair<int64_t, int64_t>>>(64);
  TrafficCallback.Store(std::make_shared<TrafficCallbackHolder>(
      TrafficCallbackHolder{[got](int64_t up, int64_t down) {
        (void)got->TrySend({up, down});
      }}));
  auto& m = tunnel::statistic::DefaultManager();
  m.PushUploaded(300);
  m.PushDownloaded(500);
  // Ticking by hand turns the bytes just pushed into the rates that Now() reports, without waiting
  // for the manager's own tick.
  m.Tick();
  detail::StartTrafficForwarder(milliseconds(10));
  auto first = got->RecvUntil(After(seconds(5)));
  ASSERT_TRUE(first);
  // The manager's own once-a-second tick may have moved the rates on to zero meanwhile.
  EXPECT_TRUE(*first == std::make_pair(int64_t{300}, int64_t{500}) ||
              *first == std::make_pair(int64_t{0}, int64_t{0}));
  CallbacksPaused = 1;  // the task lives on; it forwards nothing more
}

}  // namespace
}  // namespace torvane::host::forward_test
