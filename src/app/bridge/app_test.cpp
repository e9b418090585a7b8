/*
 * Exercises the bridge's App object by calling its methods by name with JSON text as arguments,
 * then checks results, error texts and side effects. The AppTest fixture supplies the app, a base
 * folder and a window that records what reaches it: events, dialogs, shows and quits. Accepted
 * calls come back as JSON, refused ones as an error text that is searched for its telling words.
 * Several tests change process-wide state in Env() or depend on when SetPageReady runs, so the
 * order of the steps within a test matters.
 */
#include "app/bridge/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bridge/fixture_test.h"
#include "testing/wait.h"

namespace torvane::app::bridge::app_test {
namespace {

using testutil::AppTest;

// Integer parameters take whole numbers that fit; fractions and out-of-range values are
// refused, never wrapped or cut. ProcessInfo takes a signed 32-bit id, KillProcess two
// signed 64-bit numbers.
TEST_F(AppTest, IntegerArgumentsRefuseFractionsAndOutOfRange) {
  // The values sit on both sides of the signed 32-bit limits: 2147483647 passes, 2147483648 is
  // refused. 4294967297 is 2^32 + 1 and would become 1 if its upper bits were cut, so its refusal
  // shows that the range is checked before the conversion. 1.0 passes because its value is whole,
  // and null passes too, while text and booleans do not count as numbers.
  struct Case {
    const char* args;
    bool ok;
  } cases[] = {
      {"[1]", true},           {"[1.0]", true},          {"[-7]", true},
      {"[1.5]", false},        {"[2147483647]", true},   {"[2147483648]", false},
      {"[-2147483648]", true}, {"[-2147483649]", false}, {"[4294967297]", false},
      {"[1e300]", false},      {"[\"1\"]", false},       {"[true]", false},
      {"[null]", true},
  };
  for (const auto& c : cases) {
    // Acceptance of the argument is all that is judged here: an id such as -7 must still give a
    // successful call, whatever its record says.
    auto r = app_->Call("ProcessInfo", *ParseJson(c.args));
    EXPECT_EQ(r.ok(), c.ok) << c.args << " " << (r.ok() ? "" : r.error().Text());
  }
  auto r = app_->Call("ProcessInfo", *ParseJson("[2.5]"));
  EXPECT_NE(r.error().Text().find("argument 1"), std::string::npos) << r.error().Text();
  // Written with a fraction point, this number is parsed as a double and rounds up to 2^63, one
  // more than a signed 64-bit integer can hold. A range check that compared carelessly in floating
  // point would let it through.
  EXPECT_FALSE(app_->Call("KillProcess", *ParseJson("[9223372036854775807.0, 0]")).ok());
  EXPECT_FALSE(app_->Call("KillProcess", *ParseJson("[1, 0.25]")).ok());
}

TEST_F(AppTest, CallRefusesUnknownMethodsAndWrongArgumentCounts) {
  EXPECT_EQ(CallError("NoSuchMethod", "[]"), "unknown method: NoSuchMethod");
  EXPECT_NE(CallError("GetEnv", "[]").find("takes 1 argument, received 0"), std::string::npos);
  EXPECT_NE(CallError("GetEnv", "[\"a\", \"b\"]").find("received 2"), std::string::npos);
  EXPECT_NE(CallError("GetEnv", "{}").find("no list"), std::string::npos);
  EXPECT_NE(CallError("ShowDock", "[\"yes\"]").find("boolean"), std::string::npos);
  // Option records: keys matched without regard to case, wrong types refused.
  EXPECT_NE(CallError("ReadFile", "[\"x\", {\"mode\": 5}]").find("Mode"), std::string::npos);
  EXPECT_NE(CallError("ReadFile", "[\"x\", [1]]").find("option record"), std::string::npos);
}

TEST_F(AppTest, GetEnvReportsTheRecordAndVariables) {
  Json env = Call("GetEnv", "[\"\"]");
  std::vector<std::string> keys;
  for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
  // The comparison covers the order of the keys as well as their names. It holds because Json
  // iterates in insertion order; a sorted object would put appDisplayName before appName.
  EXPECT_EQ(keys, (std::vector<std::string>{"appName", "appDisplayName", "appVersion", "basePath",
                                            "os", "arch", "isPrivileged"}));
  EXPECT_EQ(env["os"], "linux");
  EXPECT_EQ(env["appDisplayName"], "Tarnwell");
  EXPECT_EQ(env["appVersion"], "1.8.9");
  EXPECT_EQ(env["basePath"], dir_.Path());
  EXPECT_EQ(env["isPrivileged"], geteuid() == 0);
#if defined(__x86_64__)
  EXPECT_EQ(env["arch"], "amd64");
#endif
  setenv("TARNWELL_TEST_VAR", "v1", 1);
  EXPECT_EQ(Call("GetEnv", "[\"TARNWELL_TEST_VAR\"]"), "v1");
  EXPECT_EQ(Call("GetEnv", "[\"TARNWELL_SURELY_UNSET_VAR\"]"), "");
}

TEST_F(AppTest, IsStartupIsTrueExactlyOnceUnderConcurrentCalls) {
  // The flag is set again here so that the outcome does not depend on earlier calls. The 8 threads
  // make 50 calls apiece, so 400 calls compete for a single true. Reading and clearing the flag
  // must be one atomic step: with a separate load and store, two threads could both see true.
  Env().IsStartup.store(true);
  std::atomic<int> trues{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; k++)
        if (Call("IsStartup") == true) trues++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(trues.load(), 1);
}

TEST_F(AppTest, InterfacesAndHardwareAddress) {
  Json ifs = Call("GetInterfaces");
  EXPECT_TRUE(ifs["flag"].get<bool>());
  EXPECT_NE(ifs["data"].get<std::string>().find("lo"), std::string::npos);
  Json mac = Call("GetMacAddress");
  if (mac["flag"].get<bool>()) {
    // Six pairs of hex digits and five separators make 17 characters. A machine without a usable
    // address is a valid outcome too, handled by the other branch.
    EXPECT_EQ(mac["data"].get<std::string>().size(), 17u);
  } else {
    EXPECT_EQ(mac["data"], "mac address not found");
  }
}

TEST_F(AppTest, EventsReachThePageOnlyOnceReadyAndShellListenersAlways) {
  std::vector<Json> seen;
  // The listener is called before Emit or OnPageEvent returns, so `seen` can be checked without
  // waiting. It holds a reference to that local vector.
  uint64_t id = app_->events().On("x", [&](const Json& v) { seen.push_back(v); });
  app_->Emit("x", Json::array({1}));
  EXPECT_TRUE(window_->events().empty());
  app_->SetPageReady();
  app_->Emit("x", Json::array({2}));
  // The event emitted before the page was ready is not queued for later: one event has arrived,
  // and it carries 2, not 1.
  ASSERT_EQ(window_->events().size(), 1u);
  EXPECT_EQ(window_->events()[0]["data"], Json::array({2}));
  app_->OnPageEvent("x", Json::array({"from page"}));
  EXPECT_EQ(seen,
            (std::vector<Json>{Json::array({1}), Json::array({2}), Json::array({"from page"})}));
  app_->events().Off(id);
  app_->OnPageEvent("x", Json::array());
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(AppTest, WindowMethodsGoToTheWindow) {
  Call("ShowMainWindow");
  Call("ShowDialog", "[\"t\", \"m\", \"info\"]");
  EXPECT_EQ(window_->shown(), 1);
  EXPECT_EQ(window_->dialogs(), std::vector<std::string>{"t|m|info"});
  Call("RequestExitApp");  // the page is not ready: nothing happens
  app_->SetPageReady();
  Call("RequestExitApp");
  // The exit request finishes its work after the call has returned, hence the wait. The count of 2
  // below is one show from ShowMainWindow and one from the second request; the first request, made
  // before the page was ready, adds none.
  ASSERT_TRUE(torvane::testing::Eventually([&] { return !window_->events().empty(); }));
  EXPECT_EQ(window_->events()[0]["name"], "onExitApp");
  EXPECT_EQ(window_->shown(), 2);
}

// RestartApp gives the single-instance lock up before it starts the program anew with the
// shell's own options, then ends this process through ExitApp; a start that fails takes the
// lock back and leaves the process running.
TEST_F(AppTest, RestartAppReleasesTheLockFirstAndReportsFailures) {
  // A successful restart clears the process-wide PreventExit flag. The destructor sets it again
  // even when a failed ASSERT leaves the test early, so later tests do not inherit the cleared
  // flag.
  struct Restore {
    ~Restore() { Env().PreventExit.store(true); }
  } restore;
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  app_->SetRestartHooks({{"--page", "my page"}, [&] { note("release"); }, [&] { note("retake"); }});

  // A program that is not there is found out before anything is given up.
  Env().AppName = "no-such-program";
  Json failed = Call("RestartApp");
  EXPECT_EQ(failed["flag"], false);
  EXPECT_NE(failed["data"].get<std::string>().find("no-such-program"), std::string::npos);
  EXPECT_TRUE(order.empty());
  // One that cannot be started takes the lock back.
  {
    std::ofstream f(dir_.Path() + "/not-a-program");
    f << "\x01\x02 neither a script nor an executable\n";
  }
  // The execute permission lets the file pass as a program, so the failure comes from its content
  // and only shows after the lock has been released.
  ASSERT_EQ(chmod((dir_.Path() + "/not-a-program").c_str(), 0755), 0);
  Env().AppName = "not-a-program";
  failed = Call("RestartApp");
  EXPECT_EQ(failed["flag"], false);
  EXPECT_NE(failed["data"].get<std::string>().find("not-a-program"), std::string::npos);
  EXPECT_EQ(order, (std::vector<std::string>{"release", "retake"}));
  EXPECT_TRUE(Env().PreventExit.load());
  EXPECT_EQ(window_->quits(), 0);

  // The new process records its arguments and whether the lock was free when it started.
  std::string out = dir_.Path() + "/restarted.txt";
  std::string script = dir_.Path() + "/restart-me";
  {
    // The inner scope closes the stream before the script is run, since Linux refuses to execute a
    // file that is still open for writing. The script prints its arguments with a bar after each,
    // writes them to a temporary name and then renames it, so the wait below cannot find a
    // half-written result.
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << out << ".tmp' && mv '" << out << ".tmp' '" << out
      << "'\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  Env().AppName = "restart-me";
  order.clear();
  Json ok = Call("RestartApp");
  EXPECT_EQ(ok, (Json{{"flag", true}, {"data", "Success"}}));
  EXPECT_EQ(order, (std::vector<std::string>{"release"}));
  EXPECT_FALSE(Env().PreventExit.load());  // ExitApp ran
  EXPECT_EQ(window_->quits(), 1);
  ASSERT_TRUE(torvane::testing::Eventually([&] { return access(out.c_str(), F_OK) == 0; }));
  std::ifstream in(out);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The bars show where one argument ends: "my page" arrives as a single argument despite its
  // space.
  EXPECT_EQ(args, "--page|my page|");
}

}  // namespace
}  // namespace torvane::app::bridge::app_test
