// Timed geo updates against python3's http.server on loopback: one "hour" of the interval is a
// few milliseconds through the updater's test hook, so no test waits for real hours.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/httpclient/http.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/geodata/geodata.h"
#include "core/rules/updater/updater.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::updater::geo_timer_test {
namespace {

using namespace std::chrono_literals;

// A geo-site list in the protobuf wire form: one entry `code` with one plain domain.
std::string SiteList(const std::string& code, const std::string& domain) {
  std::string dom = std::string("\x08\x03\x12") + static_cast<char>(domain.size()) + domain;
  std::string entry = std::string("\x0a") + static_cast<char>(code.size()) + code + "\x12" +
                      static_cast<char>(dom.size()) + dom;
  return std::string("\x0a") + static_cast<char>(entry.size()) + entry;
}

// Sets a file's modification time `age` into the past.
void Age(const std::string& path, std::chrono::seconds age) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class GeoTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("python3")) TORVANE_SKIP_WITHOUT_PEER() << "python3 missing";
    saved_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.Path());
    component::http::Install();
    saved_ = geodata::CurrentSettings();
  }
  void TearDown() override {
    SetGeoAutoUpdate(false);
    ApplyAutoUpdate();
    EXPECT_TRUE(testing::Eventually([] { return !Updating(); }));
    SetHourForTest(std::chrono::hours(1));
    if (saved_home_) constant::Path().SetHomeDir(*saved_home_);
    geodata::Configure(saved_);
    geodata::ClearGeoSiteCache();
    component::resource::SetRequester(nullptr);
  }

  // python3's http.server over the folder `served` (or the given script); the list's address.
  void Serve(const std::string& script = "") {
    ASSERT_TRUE(server_.Start([&](uint16_t port) {
      if (!script.empty())
        return std::vector<std::string>{"python3", "-c", script, std::to_string(port)};
      return std::vector<std::string>{"python3",     "-m",          "http.server",
                                      "--bind",      "127.0.0.1",   std::to_string(port),
                                      "--directory", served_.Path()};
    })) << server_.Output();
    geodata::Settings s = saved_;
    s.geosite_url = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/GeoSite.dat";
    geodata::Configure(s);
  }

  // Arms the timer with an interval of `hours` "hours" of `hour` each.
  static void Arm(Duration hour, int64_t hours) {
    SetHourForTest(hour);
    SetGeoAutoUpdate(true);
    SetGeoUpdateInterval(hours);
    ApplyAutoUpdate();
  }

  testing::TempDir home_{"geo-timer-home"};
  testing::TempDir served_{"geo-timer-served"};
  testing::Peer server_{"geo-timer-http"};
  std::optional<std::string> saved_home_;
  geodata::Settings saved_;
};

// Every tick downloads the list; a list without "cn" and an empty body are refused and leave
// the good file in place, and the next tick after them takes a good list again.
TEST_F(GeoTimer, TicksReplaceTheListRefuseBadOnesAndRetry) {
  home_.Write("GeoSite.dat", SiteList("cn", "old.test"));
  ASSERT_FALSE(geodata::InitGeoSite());
  Age(home_ / "GeoSite.dat", 3600s);
  served_.Write("GeoSite.dat", SiteList("cn", "new.test"));
  Serve();
  Arm(50ms, 1);
  ASSERT_TRUE(AutoUpdateRunning());
  ASSERT_TRUE(
      testing::Eventually([&] { return home_.Read("GeoSite.dat") == SiteList("cn", "new.test"); }));
  auto m = geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_TRUE((*m)->MatchDomain("new.test"));

  for (const std::string& bad : {SiteList("us", "bad.test"), std::string()}) {
    served_.Write("GeoSite.dat", bad);
    const uint64_t before = AutoUpdateRuns();
    ASSERT_TRUE(testing::Eventually([&] { return AutoUpdateRuns() >= before + 2; }));
    EXPECT_EQ(home_.Read("GeoSite.dat"), SiteList("cn", "new.test"));
  }
  served_.Write("GeoSite.dat", SiteList("cn", "third.test"));
  ASSERT_TRUE(testing::Eventually(
      [&] { return home_.Read("GeoSite.dat") == SiteList("cn", "third.test"); }));

  // A configuration without auto-update stops the ticks.
  SetGeoAutoUpdate(false);
  ApplyAutoUpdate();
  EXPECT_FALSE(AutoUpdateRunning());
  ASSERT_TRUE(testing::Eventually([] { return !Updating(); }));  // a run in flight ends
  served_.Write("GeoSite.dat", SiteList("cn", "fourth.test"));
  const uint64_t stopped = AutoUpdateRuns();
  std::this_thread::sleep_for(300ms);  // six intervals
  EXPECT_EQ(AutoUpdateRuns(), stopped);
  EXPECT_EQ(home_.Read("GeoSite.dat"), SiteList("cn", "third.test"));
}

// A server that refuses connections: every tick fails and is retried at the next one, and the
// list in the home folder stays as it was.
TEST_F(GeoTimer, AnUnreachableServerFailsEachTickAndKeepsTheFile) {
  home_.Write("GeoSite.dat", SiteList("cn", "kept.test"));
  ASSERT_FALSE(geodata::InitGeoSite());
  geodata::Settings s = saved_;
  s.geosite_url = "http://127.0.0.1:1/GeoSite.dat";
  geodata::Configure(s);
  const uint64_t before = AutoUpdateRuns();
  Arm(20ms, 1);
  ASSERT_TRUE(testing::Eventually([&] { return AutoUpdateRuns() >= before + 3; }));
  EXPECT_EQ(home_.Read("GeoSite.dat"), SiteList("cn", "kept.test"));
  auto m = geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_TRUE((*m)->MatchDomain("kept.test"));
}

// The first timed run waits until the list is one interval old: a fresh file is left alone
// while an old one is fetched within the shortest first wait (a sixtieth of an hour).
TEST_F(GeoTimer, FirstRunComesWhenTheFileIsOneIntervalOld) {
  home_.Write("GeoSite.dat", SiteList("cn", "old.test"));
  ASSERT_FALSE(geodata::InitGeoSite());
  served_.Write("GeoSite.dat", SiteList("cn", "new.test"));
  Serve();
  const uint64_t before = AutoUpdateRuns();
  // An hour of 60 s: a loaded machine cannot make the fresh file an interval old by chance.
  Arm(60s, 1);  // the file is new: the first run is about 60 s away
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(AutoUpdateRuns(), before);
  EXPECT_EQ(home_.Read("GeoSite.dat"), SiteList("cn", "old.test"));

  SetGeoAutoUpdate(false);
  ApplyAutoUpdate();
  Age(home_ / "GeoSite.dat", 61s);
  Arm(60s, 1);  // now older than the interval: due after the shortest wait, 1 s
  ASSERT_TRUE(
      testing::Eventually([&] { return home_.Read("GeoSite.dat") == SiteList("cn", "new.test"); }));
}

// A download equal to the file in place leaves the bytes alone and renews the file's time, so
// the first timed run after a restart counts from that check.
TEST_F(GeoTimer, AnUnchangedDownloadRenewsTheFileTime) {
  home_.Write("GeoSite.dat", SiteList("cn", "same.test"));
  ASSERT_FALSE(geodata::InitGeoSite());
  Age(home_ / "GeoSite.dat", 3600s);
  served_.Write("GeoSite.dat", SiteList("cn", "same.test"));
  Serve();
  ASSERT_FALSE(UpdateGeoDatabases());
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "GeoSite.dat").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, ::time(nullptr) - 600);
  EXPECT_EQ(home_.Read("GeoSite.dat"), SiteList("cn", "same.test"));
}

// The timer and the control API share one run: a tick that falls into a slow update of the API
// is skipped and the API's update completes undisturbed.
TEST_F(GeoTimer, ATickDuringAnUpdateOfTheApiIsSkipped) {
  home_.Write("GeoSite.dat", SiteList("cn", "old.test"));
  ASSERT_FALSE(geodata::InitGeoSite());
  served_.Write("GeoSite.dat", SiteList("cn", "slow.test"));
  // http.server answering after 800 ms.
  Serve(
      "import http.server, sys, time\n"
      "class H(http.server.SimpleHTTPRequestHandler):\n"
      "    def __init__(self, *a, **k):\n"
      "        super().__init__(*a, directory='" +
      served_.Path() +
      "', **k)\n"
      "    def do_GET(self):\n"
      "        time.sleep(0.8)\n"
      "        super().do_GET()\n"
      "http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
  Error api;
  std::thread manual([&] { api = UpdateGeoDatabases(); });
  ASSERT_TRUE(testing::Eventually([] { return Updating(); }));
  const uint64_t before = AutoUpdateRuns();
  Arm(60ms, 1);  // the file is fresh: ticks begin one interval from now, inside the slow reply
  ASSERT_TRUE(testing::Eventually([&] { return AutoUpdateRuns() > before; }));
  EXPECT_TRUE(Updating());  // still the API's run
  manual.join();
  EXPECT_FALSE(api) << api.Text();
  EXPECT_EQ(home_.Read("GeoSite.dat"), SiteList("cn", "slow.test"));
}

// Intervals that are not a positive number of hours run at the default; huge ones are capped.
TEST(GeoTimerSettings, IntervalBounds) {
  struct Case {
    int64_t stored, effective;
  } cases[] = {{1, 1},
               {24, 24},
               {48, 48},
               {0, 24},
               {-5, 24},
               {kMaxUpdateHours, kMaxUpdateHours},
               {kMaxUpdateHours + 1, kMaxUpdateHours},
               {INT64_MAX, kMaxUpdateHours}};
  for (const auto& c : cases) EXPECT_EQ(EffectiveUpdateHours(c.stored), c.effective) << c.stored;

  // The stored values read back as given.
  SetGeoUpdateInterval(-5);
  EXPECT_EQ(GeoUpdateInterval(), -5);
  SetGeoAutoUpdate(true);
  ApplyAutoUpdate();  // runs at 24 hours
  EXPECT_TRUE(AutoUpdateRunning());
  SetGeoAutoUpdate(false);
  ApplyAutoUpdate();
  EXPECT_FALSE(AutoUpdateRunning());
  SetGeoUpdateInterval(kDefaultUpdateHours);
}

}  // namespace
}  // namespace torvane::updater::geo_timer_test
