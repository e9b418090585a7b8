// The test driver end to end: JSON lines in, results and events out.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/common/encoding/json.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace torvane::driver_test {
namespace {

// Feeds the input to the driver through a shell redirect and parses each output line. The folder
// serves both as the driver's base path and as the place of the input file. A line that isn't JSON
// fails the test but is left out, so the remaining answers can still be checked.
std::vector<Json> RunDriver(const testing::TempDir& dir, const std::string& input) {
  dir.Write("input.jsonl", input);
  auto r = testing::Run(std::string(TARNWELL_BRIDGE_PATH) + " --base-path " + dir.Path() + " < " +
                        (dir / "input.jsonl"));
  // The status must be 0 even when the input holds bad lines or failing calls.
  EXPECT_EQ(r.status, 0);
  std::vector<Json> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = ParseJson(line);
    EXPECT_TRUE(j.ok()) << line;
    if (j) out.push_back(*j);
  }
  return out;
}

// The pointer leads into out and is valid only as long as that vector is unchanged. Events and
// errors without an id are skipped; null means no answer carried the id.
const Json* WithId(const std::vector<Json>& out, int id) {
  for (const auto& j : out)
    if (j.contains("id") && j["id"] == id) return &j;
  return nullptr;
}

TEST(BridgeDriver, CallsEventsAndErrorsAsJsonLines) {
  testing::TempDir dir("driver");
  // One run covers the cases in turn: two good calls, an unknown method, an argument of the wrong
  // type, a line that isn't JSON, an event from the page, and a request to exit.
  auto out = RunDriver(dir,
                       "{\"id\": 1, \"method\": \"GetEnv\", \"args\": [\"\"]}\n"
                       "{\"id\": 2, \"method\": \"WriteFile\", \"args\": [\"a/b.txt\", \"hi\", "
                       "{\"mode\": \"Text\"}]}\n"
                       "{\"id\": 3, \"method\": \"NoSuch\", \"args\": []}\n"
                       "{\"id\": 4, \"method\": \"ProcessInfo\", \"args\": [1.5]}\n"
                       "not json\n"
                       "{\"emit\": \"ui:log\", \"data\": [\"from the page\", \"error\"]}\n"
                       "{\"id\": 5, \"method\": \"RequestExitApp\", \"args\": []}\n");
  const Json* env = WithId(out, 1);
  // Stops the test here, because the pointer is dereferenced next.
  ASSERT_NE(env, nullptr);
  EXPECT_EQ((*env)["result"]["os"], "linux");
  EXPECT_EQ((*env)["result"]["basePath"], dir.Path());
  EXPECT_EQ((*env)["result"]["appName"], "tarnwell-bridge");
  ASSERT_NE(WithId(out, 2), nullptr);
  EXPECT_EQ((*WithId(out, 2))["result"], (Json{{"flag", true}, {"data", "Success"}}));
  // The relative path landed under the base path, and the folder a, absent before, was created on
  // the way.
  EXPECT_EQ(dir.Read("a/b.txt"), "hi");
  EXPECT_EQ((*WithId(out, 3))["error"], "unknown method: NoSuch");
  EXPECT_TRUE((*WithId(out, 4)).contains("error"));
  // A line that can't be parsed has no id to send back, so its answer is recognised by having an
  // error and no id.
  bool bad_line = false;
  for (const auto& j : out)
    if (!j.contains("id") && j.contains("error")) bad_line = true;
  EXPECT_TRUE(bad_line);
  // The page's log event landed in the application log beside the executable's stand-in.
  std::string log = dir.Read("data/logs/app.log");
  // The log is searched as raw text, so the needles include the JSON quotes and depend on there
  // being no space after the colon.
  EXPECT_NE(log.find("\"msg\":\"from the page\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"source\":\"ui\""), std::string::npos);
}

}  // namespace
}  // namespace torvane::driver_test

namespace torvane::driver_test {
namespace {

// With no network at all (a network namespace of its own: not even loopback is up), every
// check fails, and quickly.
TEST(BridgeDriver, NetworkChecksWithoutANetwork) {
  // Making a namespace may need rights the machine doesn't grant, so a trial run decides whether
  // the test can go ahead.
  if (testing::Run("unshare -n true 2>/dev/null").status != 0)
    GTEST_SKIP() << "cannot make a network namespace";
  testing::TempDir dir("driver-netns");
  // There is no exit request in this input: the driver has to stop by itself, with status 0, once
  // its input ends.
  dir.Write("input.jsonl",
            "{\"id\": 1, \"method\": \"CheckDNS\", \"args\": []}\n"
            "{\"id\": 2, \"method\": \"CheckTCP\", \"args\": []}\n"
            "{\"id\": 3, \"method\": \"CheckHTTP\", \"args\": []}\n"
            "{\"id\": 4, \"method\": \"GetCurrentIP\", \"args\": []}\n");
  auto start = std::chrono::steady_clock::now();
  auto r = testing::Run("unshare -n " + std::string(TARNWELL_BRIDGE_PATH) + " --base-path " +
                        dir.Path() + " < " + (dir / "input.jsonl") + " 2>/dev/null");
  // The limit covers all four calls together with the driver's start. The steady clock keeps
  // changes to the system time out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_EQ(r.status, 0);
  // Matched as text, so key order and compact spacing count. The three checks answer a bare false,
  // while GetCurrentIP answers with a flag and a message.
  EXPECT_NE(r.out.find("{\"id\":1,\"result\":false}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"id\":2,\"result\":false}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"id\":3,\"result\":false}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"id\":4,\"result\":{\"flag\":false,\"data\":\"GetCurrentIP failed\"}}"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace torvane::driver_test
