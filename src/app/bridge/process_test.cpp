/*
 * Drives the process calls of the page API end to end, with real children such as sh, printf and
 * sleep. Exec answers with the collected output, while ExecBackground answers with the process id
 * and then sends output lines and the end as window events, which the tests poll for. KillProcess,
 * ProcessInfo and ProcessMemory take such an id. The app, the window and the scratch folder come
 * from the shared fixture, so a test that needs a clean event list replaces the window and the app
 * together.
 */
#include "app/bridge/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "app/bridge/fixture_test.h"
#include "testing/wait.h"

namespace torvane::app::bridge::process_test {
namespace {

using testutil::J;

// Adds event lookups to the shared fixture. The constructor marks only the first App as ready, so
// a test that builds another one has to call SetPageReady again.
class ProcessTest : public testutil::AppTest {
 protected:
  ProcessTest() { app_->SetPageReady(); }
  // The payloads of the events named `name` sent so far.
  std::vector<Json> EventsNamed(const std::string& name) {
    // The payloads are copied out, so the caller's list does not change when more events arrive.
    std::vector<Json> out;
    for (const auto& e : window_->events())
      if (e["name"] == name) out.push_back(e["data"]);
    return out;
  }
  // Returns at the first event of that name, or false after the timeout. It says nothing about
  // later events, so tests wait for "end" before they compare the whole "out" list.
  bool WaitEvent(const std::string& name, int seconds = 10) {
    return torvane::testing::Eventually([&] { return !EventsNamed(name).empty(); },
                                        std::chrono::seconds(seconds));
  }
};

TEST_F(ProcessTest, ExecPassesArgumentsLiterallyAndReportsFailures) {
  // Shell metacharacters reach the program as they are: no shell sees them.
  Json r =
      app_->Call("Exec", Json::array({"printf", Json::array({"%s|", "$(id)", "a b;c", "`x`", "*"}),
                                      nullptr}))
          .value();
  // printf repeats its format for each argument, so four arguments give four pieces, each ended by
  // "|".
  EXPECT_EQ(r["flag"], true);
  EXPECT_EQ(r["data"], "$(id)|a b;c|`x`|*|");
  // On failure the output takes precedence: "abc" is reported here, and the exit status only when
  // the program printed nothing, as in the next case.
  EXPECT_EQ(Flag("Exec", "[\"sh\", [\"-c\", \"printf abc; exit 1\"], {}]"), "false:abc");
  EXPECT_EQ(Flag("Exec", "[\"sh\", [\"-c\", \"exit 3\"], {}]"), "false:exit status 3");
  // The program writes "  out " and "err" as two lines. The outer white space is trimmed, the
  // blank before the inner line end stays, and stderr is joined to stdout.
  EXPECT_EQ(Flag("Exec", "[\"sh\", [\"-c\", \"echo '  out '; echo err >&2\"], {}]"),
            "true:out \nerr");
  EXPECT_EQ(Flag("Exec",
                 "[\"sh\", [\"-c\", \"printf \\\"$X\\\"; pwd\"], {\"Env\": {\"X\": \"y\"}, "
                 "\"WorkingDirectory\": \"/tmp\"}]"),
            "true:y/tmp");
  // After the C++ and JSON escapes printf sees octal 304 343, the bytes C4 E3. That is U+4F60 in
  // GBK, and Convert returns it as the UTF-8 bytes E4 BD A0.
  EXPECT_EQ(Flag("Exec", "[\"printf\", [\"\\\\304\\\\343\"], {\"Convert\": true}]"),
            "true:\xe4\xbd\xa0");
  EXPECT_EQ(Flag("Exec", "[\"no-such-program-here\", [], {}]"),
            "false:exec: \"no-such-program-here\": executable file not found in $PATH");
  // A program below the base folder is found by its page path.
  Put("bin/hello.sh", "#!/bin/sh\necho hello from base\n");
  // The kernel starts a script through its "#!" line only when the file has an execute bit.
  chmod((dir_ / "bin/hello.sh").c_str(), 0755);
  EXPECT_EQ(Flag("Exec", "[\"bin/hello.sh\", [], {}]"), "true:hello from base");
}

TEST_F(ProcessTest, BackgroundOrderLinesKeywordPidFileThenEnd) {
  // The folder has to exist first: a PID file in a missing folder makes the call fail, as
  // BackgroundPidFileFailureStopsTheChild shows.
  MakeDirAll(dir_ / "run", 0755);
  std::string script = "printf 'one\\n\\nSTOP here\\nafter\\nlast'; exit 0";
  Json r =
      app_->Call("ExecBackground",
                 Json::array({"sh", Json::array({"-c", script}), "out", "end",
                              Json{{"PidFile", "run/child.pid"}, {"StopOutputKeyword", "STOP"}}}))
          .value();
  ASSERT_EQ(r["flag"], true) << r.dump();
  ASSERT_TRUE(WaitEvent("end"));
  std::vector<Json> lines = EventsNamed("out");
  // The line holding the keyword is still forwarded, "after" and "last" are not, and the empty
  // line arrives as "" when output comes through the pipe.
  EXPECT_EQ(lines, (std::vector<Json>{Json::array({"one"}), Json::array({""}),
                                      Json::array({"STOP here"})}));
  // Exit code 0 gives an empty payload; a failing program puts its status text there.
  EXPECT_EQ(EventsNamed("end")[0], Json::array());
  // The end comes after the last line, and the PID file is gone by then.
  auto all = window_->events();
  EXPECT_EQ(all.back()["name"], "end");
  struct stat st;
  EXPECT_NE(stat((dir_ / "run/child.pid").c_str(), &st), 0);
}

TEST_F(ProcessTest, BackgroundPidFileWhileRunningAndLastLineWithoutEnd) {
  MakeDirAll(dir_ / "run", 0755);
  // The one-second sleep keeps the child running while the PID file is checked, and "b" stays
  // without a line end.
  Json r = app_->Call("ExecBackground",
                      Json::array({"sh", Json::array({"-c", "printf 'a\\nb'; sleep 1; exit 2"}),
                                   "out", "end", Json{{"PidFile", "run/p.pid"}}}))
               .value();
  ASSERT_EQ(r["flag"], true);
  // The file holds exactly the id the call returned, with no line end after it.
  EXPECT_EQ(dir_.Read("run/p.pid"), r["data"].get<std::string>());
  struct stat st;
  ASSERT_EQ(stat((dir_ / "run/p.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(WaitEvent("end"));
  EXPECT_EQ(EventsNamed("out"), (std::vector<Json>{Json::array({"a"}), Json::array({"b"})}));
  EXPECT_EQ(EventsNamed("end")[0], Json::array({"exit status 2"}));
}

TEST_F(ProcessTest, BackgroundThroughALogFileSkipsEmptyLines) {
  Json r =
      app_->Call(
              "ExecBackground",
              Json::array({"sh", Json::array({"-c", "echo x; echo; echo KEY; echo y; printf tail"}),
                           "out", "end",
                           Json{{"LogFile", "logs/child.log"}, {"StopOutputKeyword", "KEY"}}}))
          .value();
  ASSERT_EQ(r["flag"], true);
  ASSERT_TRUE(WaitEvent("end"));
  // Unlike the pipe, the log file path drops the empty line. The keyword stops only the events:
  // the file below still receives everything.
  EXPECT_EQ(EventsNamed("out"), (std::vector<Json>{Json::array({"x"}), Json::array({"KEY"})}));
  EXPECT_EQ(dir_.Read("logs/child.log"), "x\n\nKEY\ny\ntail");
  // Without a keyword the last line without its end comes too.
  window_ = std::make_shared<HeadlessWindow>();
  // A new window and app start with no events, so the lists below hold the second run alone.
  app_ = std::make_unique<App>(window_);
  app_->SetPageReady();
  r = app_->Call("ExecBackground",
                 Json::array({"sh", Json::array({"-c", "echo x; echo; printf tail"}), "out", "end",
                              Json{{"LogFile", "logs/child2.log"}}}))
          .value();
  ASSERT_TRUE(WaitEvent("end"));
  EXPECT_EQ(EventsNamed("out"), (std::vector<Json>{Json::array({"x"}), Json::array({"tail"})}));
}

TEST_F(ProcessTest, TheLastLineOfAQuickChildIsNeverLost) {
  // The forwarder is parked when the child writes and exits at once: the exit's read deadline
  // must not win over the data that woke it.
  for (int i = 0; i < 30; i++) {
    window_ = std::make_shared<HeadlessWindow>();
    app_ = std::make_unique<App>(window_);
    app_->SetPageReady();
    Json r = app_->Call("ExecBackground",
                        Json::array({"sh", Json::array({"-c", "sleep 0.02; echo line"}), "out",
                                     "end", nullptr}))
                 .value();
    ASSERT_EQ(r["flag"], true);
    ASSERT_TRUE(WaitEvent("end"));
    ASSERT_EQ(EventsNamed("out"), (std::vector<Json>{Json::array({"line"})})) << "run " << i;
  }
}

TEST_F(ProcessTest, BackgroundPidFileFailureStopsTheChild) {
  // Nothing creates no/such/dir, so the PID file cannot be written and the call answers false with
  // the system's error text.
  Json r = app_->Call("ExecBackground", Json::array({"sleep", Json::array({"30"}), "", "",
                                                     Json{{"PidFile", "no/such/dir/p.pid"}}}))
               .value();
  EXPECT_EQ(r["flag"], false);
  EXPECT_NE(r["data"].get<std::string>().find("no such file or directory"), std::string::npos)
      << r.dump();
}

TEST_F(ProcessTest, AnOverlongLineStopsForwardingButTheChildIsDrained) {
  // 3 MiB without a line end, then 4 MiB more: the child must be able to write it all.
  Json r =
      app_->Call("ExecBackground",
                 Json::array({"sh",
                              Json::array({"-c",
                                           "echo first; head -c 3000000 /dev/zero | tr '\\0' a; "
                                           "head -c 4000000 /dev/zero; echo; echo never"}),
                              "out", "end", nullptr}))
          .value();
  ASSERT_EQ(r["flag"], true);
  ASSERT_TRUE(WaitEvent("end", 30));
  // The overlong line ends the forwarding for good, so the later "never" does not appear.
  EXPECT_EQ(EventsNamed("out"), std::vector<Json>{Json::array({"first"})});
  // An empty payload means exit code 0: the shell got through its last echo, which a closed pipe
  // would have prevented.
  EXPECT_EQ(EventsNamed("end")[0], Json::array());
}

// A program that outlives the object that started it: its output and end find the object gone
// and go nowhere (they were emitted on the freed object).
TEST_F(ProcessTest, AProgramOutlivingTheAppEmitsNothing) {
  Json r =
      app_->Call("ExecBackground", Json::array({"sh", Json::array({"-c", "sleep 0.3; echo late"}),
                                                "out", "end", nullptr}))
          .value();
  ASSERT_EQ(r["flag"], true);
  // The app goes while the child still sleeps its 0.3 seconds. The window is kept, so a late event
  // would be seen.
  app_.reset();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(EventsNamed("out").empty());
}

TEST_F(ProcessTest, KillProcessStopsPolitelyThenForcibly) {
  // A child that ignores SIGINT is killed when the time runs out.
  Json r = app_->Call("ExecBackground",
                      Json::array({"sh", Json::array({"-c", "trap '' INT; echo ready; sleep 30"}),
                                   "out", "end", nullptr}))
               .value();
  ASSERT_EQ(r["flag"], true);
  // "ready" is printed after the trap is set, so SIGINT cannot arrive before the shell ignores it.
  ASSERT_TRUE(WaitEvent("out"));
  int64_t pid = std::stoll(r["data"].get<std::string>());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Flag("KillProcess", "[" + std::to_string(pid) + ", 1]"), "true:Success");
  // The limit is 1 second; 900 ms leaves some room for timing and still proves that the wait took
  // place.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The sleep below the shell keeps the output pipe open; the end still comes.
  ASSERT_TRUE(WaitEvent("end"));
  // A negative id addresses the whole group, which ends the sleep that inherited the ignored
  // SIGINT.
  kill(-static_cast<pid_t>(pid), SIGKILL);
  EXPECT_EQ(EventsNamed("end")[0], Json::array({"signal: killed"}));
  // One that honours SIGINT ends at once.
  r = app_->Call("ExecBackground", Json::array({"sleep", Json::array({"30"}), "", "", nullptr}))
          .value();
  pid = std::stoll(r["data"].get<std::string>());
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Flag("KillProcess", "[" + std::to_string(pid) + ", 10]"), "true:Success");
  // Well below the 10-second limit, so the signal ended it and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // To kill(), 0 means the caller's own group and -1 every process it may signal, so both must be
  // refused before a signal is sent.
  EXPECT_EQ(Flag("KillProcess", "[0, 0]"), "false:invalid process id 0");
  EXPECT_EQ(Flag("KillProcess", "[-1, 0]"), "false:invalid process id -1");
  EXPECT_EQ(Flag("KillProcess", "[2147483000, 0]"), "false:no such process");
  EXPECT_FALSE(*IsProcessAlive(2147483000));
}

TEST_F(ProcessTest, ZombieCountsAsEnded) {
  pid_t pid = fork();
  // _exit leaves without running the exit handlers and buffers copied from the test program.
  if (pid == 0) _exit(0);
  // The child is not collected yet, so it stays a zombie while this polls; waitpid then removes
  // it.
  ASSERT_TRUE(torvane::testing::Eventually([&] { return !*IsProcessAlive(pid); }));
  waitpid(pid, nullptr, 0);
}

TEST_F(ProcessTest, InfoAndMemoryOfAProcess) {
  // The test's own id is one process certain to exist.
  std::string self = std::to_string(getpid());
  Json r = Call("ProcessInfo", "[" + self + "]");
  EXPECT_EQ(r["flag"], true);
  EXPECT_FALSE(r["data"].get<std::string>().empty());
  r = Call("ProcessMemory", "[" + self + "]");
  EXPECT_EQ(r["flag"], true);
  EXPECT_GT(std::stoll(r["data"].get<std::string>()), 0);
  EXPECT_EQ(Flag("ProcessInfo", "[2147483000]"), "false:process does not exist");
  EXPECT_EQ(Flag("ProcessMemory", "[-5]"), "false:process does not exist");
}

}  // namespace
}  // namespace torvane::app::bridge::process_test
