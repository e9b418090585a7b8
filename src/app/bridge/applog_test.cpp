#include "app/bridge/applog.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/bridge/fixture_test.h"

namespace torvane::app::bridge::applog_test {
namespace {

std::vector<Json> Records(const std::string& path) {
  std::ifstream f(path);
  std::vector<Json> out;
  std::string line;
  while (std::getline(f, line)) out.push_back(*ParseJson(line));
  return out;
}

// The process's log lives below the base folder of the first test that starts it; every test
// here reads only the records it added.
class AppLogTest : public testutil::AppTest {
 protected:
  AppLogTest() {
    // The log starts once per process, below a folder that outlives every test.
    static torvane::testing::TempDir* log_base = new torvane::testing::TempDir("applog-base");
    std::string saved = Env().BasePath;
    Env().BasePath = log_base->Path();
    InitAppLogger();
    Env().BasePath = saved;
    path_ = AppLogger()->path();
    before_ = Records(path_).size();
    app_->SetupRuntimeLogWatchers();
  }
  std::vector<Json> NewRecords() {
    auto all = Records(path_);
    return std::vector<Json>(all.begin() + static_cast<long>(std::min(before_, all.size())),
                             all.end());
  }
  std::string path_;
  size_t before_ = 0;
};

TEST_F(AppLogTest, UiLogWithExtraValuesBecomesAWarnRecord) {
  app_->OnPageEvent("ui:log", Json::array({"hello", "warning", 1, "x"}));
  auto recs = NewRecords();
  ASSERT_EQ(recs.size(), 1u);
  const Json& r = recs[0];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"level", "ts", "caller", "msg", "source", "event", "extra"}));
  EXPECT_EQ(r["level"], "warn");
  EXPECT_EQ(r["msg"], "hello");
  EXPECT_EQ(r["source"], "ui");
  EXPECT_EQ(r["event"], "ui:log");
  EXPECT_EQ(r["extra"], "[1,\"x\"]");
  EXPECT_NE(r["caller"].get<std::string>().find(".cpp:"), std::string::npos);
  // 2026-12-15T15:53:25.123+0100 or ...Z
  EXPECT_EQ(r["ts"].get<std::string>()[10], 'T');
  EXPECT_EQ(r["ts"].get<std::string>()[19], '.');
}

TEST_F(AppLogTest, InformationLevelsAndWrongCaseWriteNothing) {
  for (const char* level :
       {"info", "Info", "WARN", "Warning", "silent", "unknown", "debug", "trace"})
    app_->OnPageEvent("ui:log", Json::array({"hello", level}));
  app_->OnPageEvent("ui:log", Json::array({"hello"}));
  app_->OnPageEvent("ui:log", Json::array());
  EXPECT_TRUE(NewRecords().empty());
}

TEST_F(AppLogTest, CoreErrorsCarryAStackAndEachWatchedEventItsSource) {
  app_->SetupRuntimeLogWatchers();  // a second set-up registers nothing more
  app_->OnPageEvent("torvane:log", Json::array({"dial failed", "error"}));
  app_->Emit("lantrel:log", Json::array({"tunnel down", "fatal"}));
  app_->OnPageEvent("plugin:log", Json::array({"p", "warn"}));
  auto recs = NewRecords();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["source"], "torvane");
  // The shell's stack at an event's delivery says nothing of a message made elsewhere: the
  // record names its origin in clean text instead.
  EXPECT_EQ(recs[0]["stacktrace"], "none: reported by the core through \"torvane:log\"");
  EXPECT_EQ(recs[1]["source"], "lantrel");
  EXPECT_EQ(recs[1]["event"], "lantrel:log");
  EXPECT_EQ(recs[2]["source"], "plugin");
  EXPECT_FALSE(recs[2].contains("stacktrace"));
  app_->ShutdownRuntimeLogging();
  app_->OnPageEvent("ui:log", Json::array({"after", "error"}));
  EXPECT_EQ(NewRecords().size(), 3u);
}

TEST_F(AppLogTest, TheShellsOwnErrorsCarryReadableFrames) {
  LogWithFallback(kLogError, "the shell failed", {});
  auto recs = NewRecords();
  ASSERT_EQ(recs.size(), 1u);
  // One frame a line, "at NAME" (demangled) or "at MODULE+0xOFFSET": not backtrace_symbols'
  // raw lines with absolute addresses and mangled names.
  const std::string stack = recs[0].value("stacktrace", "");
  ASSERT_FALSE(stack.empty());
  size_t begin = 0;
  while (begin < stack.size()) {
    size_t end = stack.find('\n', begin);
    if (end == std::string::npos) end = stack.size();
    const std::string line = stack.substr(begin, end - begin);
    EXPECT_EQ(line.rfind("at ", 0), 0u) << line;
    EXPECT_EQ(line.find(" [0x"), std::string::npos) << line;
    EXPECT_EQ(line.find("_ZN"), std::string::npos) << line;
    begin = end + 1;
  }
}

TEST_F(AppLogTest, RecoverBoundaryLogsAFailureAndReturns) {
  RecoverBoundary("runtime.ui_log", [] { throw std::runtime_error("boom"); });
  RecoverBoundary("quiet", [] {});
  auto recs = NewRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"], "panic recovered");
  EXPECT_EQ(recs[0]["boundary"], "runtime.ui_log");
  EXPECT_EQ(recs[0]["panic"], "boom");
  EXPECT_TRUE(recs[0]["stack"].is_string());
  // A listener that fails is stopped at its boundary; the next one still runs.
  int after = 0;
  app_->events().On("e", [](const Json&) { throw std::runtime_error("listener"); });
  app_->events().On("e", [&](const Json&) { after++; });
  RecoverBoundary("runtime.e", [&] { app_->OnPageEvent("e", Json::array()); });
  EXPECT_EQ(NewRecords().size(), 2u);
}

TEST(AppLogRotation, RotatesBeforePassingTheLimitAndPrunesBackups) {
  torvane::testing::TempDir dir("applog");
  // Stale and surplus backups: 12 recent ones and one older than 14 days.
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 12; i++) {
    std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(i + 1));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "app-%Y-%m-%dT%H-%M-%S.000.log", &tm);
    dir.Write(name, "old\n");
  }
  dir.Write("app-2020-01-01T00-00-00.000.log", "ancient\n");
  dir.Write("other.log", "kept\n");
  AppLog log({dir / "app.log", 600, 10, std::chrono::hours(14 * 24)});
  // Two records of about 290 bytes stay below 600; the third would pass it.
  for (int i = 0; i < 2; i++) log.Write(kLogWarn, std::string(200, 'a'), {});
  struct stat st;
  ASSERT_EQ(stat((dir / "app.log").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 600);
  log.Write(kLogWarn, std::string(200, 'b'), {});  // would pass 600 bytes: rotated first
  ASSERT_EQ(stat((dir / "app.log").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 400);
  EXPECT_NE(dir.Read("app.log").find("bbbb"), std::string::npos);
  int backups = 0;
  bool fresh_has_a = false;
  DIR* d = opendir(dir.Path().c_str());
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("app-", 0) == 0) {
      backups++;
      if (dir.Read(n).find("aaaa") != std::string::npos) fresh_has_a = true;
    }
    EXPECT_NE(n, "app-2020-01-01T00-00-00.000.log");
  }
  closedir(d);
  EXPECT_EQ(backups, 10);
  EXPECT_TRUE(fresh_has_a);
  EXPECT_EQ(dir.Read("other.log"), "kept\n");
  log.Write(kLogInfo, "dropped", {});
  log.Write(kLogDebug, "dropped", {});
  EXPECT_EQ(dir.Read("app.log").find("dropped"), std::string::npos);
}

TEST(RuntimeLogEvents, ValuesBecomeTexts) {
  EXPECT_EQ(ValueText(Json(1.5)), "1.5");
  EXPECT_EQ(ValueText(Json(3)), "3");
  EXPECT_EQ(ValueText(Json(true)), "true");
  EXPECT_EQ(ValueText(Json()), "");
  EXPECT_EQ(ValueText(Json::object({{"a", 1}})), "{\"a\":1}");
  auto ev = ParseRuntimeLogEvent(Json::array({7, Json::array({1})}));
  EXPECT_EQ(ev.message, "7");
  EXPECT_EQ(ev.level, "[1]");
  EXPECT_EQ(ev.extra, "");
}

}  // namespace
}  // namespace torvane::app::bridge::applog_test
