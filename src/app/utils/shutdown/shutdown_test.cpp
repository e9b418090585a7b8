#include "app/utils/shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvane::app::shutdown::shutdown_test {
namespace {

// The notification is once per process, so one test covers its whole life.
TEST(ShutdownWatcher, HandlersRunOnceInOrderAndLateOnesNever) {
  EXPECT_EQ(Register(nullptr).Text(), "shutdown handler is nil");
  std::mutex mu;
  std::vector<std::string> ran;
  ASSERT_FALSE(Register([&](std::string_view e) {
    std::lock_guard lk(mu);
    ran.push_back("first:" + std::string(e));
  }));
  ASSERT_FALSE(Register([&](std::string_view e) {
    std::lock_guard lk(mu);
    ran.push_back("second:" + std::string(e));
  }));
  std::vector<std::thread> callers;
  for (const char* e : {"logoff", "shutdown", "logoff"}) callers.emplace_back([e] { Notify(e); });
  for (auto& t : callers) t.join();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].substr(0, 6), "first:");
  EXPECT_EQ(ran[1].substr(0, 7), "second:");
  EXPECT_EQ(ran[0].substr(6), ran[1].substr(7));  // both saw the one event that won

  ASSERT_FALSE(Register([&](std::string_view) { ran.push_back("late"); }));
  Notify("shutdown");
  EXPECT_EQ(ran.size(), 2u);
}

}  // namespace
}  // namespace torvane::app::shutdown::shutdown_test
