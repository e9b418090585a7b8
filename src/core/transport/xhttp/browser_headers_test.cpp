/*
 * Tests the version formulas at fixed dates, the client-hint brand lists, and the headers each
 * preset puts on a request. The formula tests pass the date and lag directly, so their results are
 * exact. Tests that draw random lags pin the clock through SetWallClockForTesting and check a
 * range, a pattern, or the fields of the very presets they built. The clock is shared by the whole
 * process, so whoever replaces it restores it before returning.
 */
#include "core/transport/xhttp/browser_headers.h"

#include <gtest/gtest.h>

#include <regex>

namespace torvane::transport::xhttp::browser_headers_test {
namespace {

using namespace std::chrono;

// Midnight UTC of the given calendar day, moved on by whole days. Working in days keeps the
// boundary cases below exact.
system_clock::time_point At(year_month_day d, int plus_days = 0) {
  return sys_days(d) + days(plus_days);
}

// The lags are chosen in pairs on both sides of a version change, so that an error of one day
// shows up.
TEST(BrowserVersions, FollowTheReleaseRhythmWithTheLag) {
  struct Case {
    const char* what;
    int got;
    int want;
  };
  // On this day lags 34 and 35 give 143 and 142, and lags 69 and 70 give 142 and 141. Seventy days
  // later one day of lag already turns 145 into 144, and lag 70 leads back to the 143 of the base
  // day.
  const auto chrome_base = year{2026} / January / 13;
  const auto firefox_base = year{2024} / July / 29;
  const Case cases[] = {
      {"chrome base, lag 0", ChromeVersionAt(At(chrome_base), 0), 143},
      {"chrome base, lag 34", ChromeVersionAt(At(chrome_base), 34), 143},
      {"chrome base, lag 35", ChromeVersionAt(At(chrome_base), 35), 142},
      {"chrome base, lag 69", ChromeVersionAt(At(chrome_base), 69), 142},
      {"chrome base, lag 70", ChromeVersionAt(At(chrome_base), 70), 141},
      {"chrome base, lag 104", ChromeVersionAt(At(chrome_base), 104), 141},
      {"chrome +70, lag 0", ChromeVersionAt(At(chrome_base, 70), 0), 145},
      {"chrome +70, lag 1", ChromeVersionAt(At(chrome_base, 70), 1), 144},
      {"chrome +70, lag 69", ChromeVersionAt(At(chrome_base, 70), 69), 144},
      {"chrome +70, lag 70", ChromeVersionAt(At(chrome_base, 70), 70), 143},
      {"chrome +70, lag 104", ChromeVersionAt(At(chrome_base, 70), 104), 143},
      {"chrome +140, lag 0", ChromeVersionAt(At(chrome_base, 140), 0), 147},
      // Late in the day still counts as that day.
      {"chrome +70 at 23:59", ChromeVersionAt(At(chrome_base, 70) + hours(23) + minutes(59), 0),
       145},
      {"firefox base, lag 0", FirefoxVersionAt(At(firefox_base), 0), 128},
      {"firefox base, lag 4", FirefoxVersionAt(At(firefox_base), 4), 128},
      {"firefox base, lag 5", FirefoxVersionAt(At(firefox_base), 5), 127},
      {"firefox base, lag 34", FirefoxVersionAt(At(firefox_base), 34), 127},
      {"firefox base, lag 35", FirefoxVersionAt(At(firefox_base), 35), 126},
      {"firefox base, lag 49", FirefoxVersionAt(At(firefox_base), 49), 126},
  };
  // The results are plain numbers by now, so the text in what is needed to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Safari's text depends on the days since its autumn release and curl's on the days since 20 March
// 2023, so both are tested next to the days on which the text changes.
TEST(BrowserVersions, SafariAndCurlTexts) {
  EXPECT_EQ(SafariVersionAt(At(year{2025} / September / 22), 0), "25.6");
  EXPECT_EQ(SafariVersionAt(At(year{2025} / September / 23), 0), "26.0");
  // Three 15-day periods after the release the minor version moves to 1.
  EXPECT_EQ(SafariVersionAt(At(year{2025} / September / 23, 44), 0), "26.0");
  EXPECT_EQ(SafariVersionAt(At(year{2025} / September / 23, 45), 0), "26.1");
  // A lag moves the release date: ten days after 23 September with a 20-day lag it is still
  // the previous year's last minor version.
  EXPECT_EQ(SafariVersionAt(At(year{2025} / October / 3), 20), "25.6");
  // From 23 September to 1 January are 100 days, which hold two full spans of 45 days, hence minor
  // version 2.
  EXPECT_EQ(SafariVersionAt(At(year{2026} / January / 1), 0), "26.2");
  // A long lag puts the release into December.
  EXPECT_EQ(SafariVersionAt(At(year{2024} / December / 31), 74), "25.0");
  // 23 September plus 74 days is 6 December. The 5th is therefore still one day before the shifted
  // release and shows the previous major version.
  EXPECT_EQ(SafariVersionAt(At(year{2024} / December / 5), 74), "24.6");

  EXPECT_EQ(CurlVersionAt(At(year{2026} / March / 1), 0), "8.17.0");
  EXPECT_EQ(CurlVersionAt(At(year{2023} / March / 20, 60), 0), "8.0.0");
  // The minor version changes between day 116 and day 117. The next case reaches day 116 through a
  // lag of one day and gets the older version.
  EXPECT_EQ(CurlVersionAt(At(year{2023} / March / 20, 117), 0), "8.1.0");
  EXPECT_EQ(CurlVersionAt(At(year{2023} / March / 20, 117), 1), "8.0.0");
}

// The lag is random here, so the test can only bound the result: the largest lag gives the oldest
// version allowed and lag 0 the newest.
TEST(BrowserVersions, DrawnVersionsStayInTheirWindow) {
  const auto now = At(year{2026} / March / 1);
  SetWallClockForTesting([now] { return now; });
  for (int i = 0; i < 200; ++i) {
    const int c = ChromeVersion();
    EXPECT_GE(c, ChromeVersionAt(now, 104));
    EXPECT_LE(c, ChromeVersionAt(now, 0));
    const int f = FirefoxVersion();
    EXPECT_GE(f, FirefoxVersionAt(now, 49));
    EXPECT_LE(f, FirefoxVersionAt(now, 0));
    EXPECT_TRUE(std::regex_match(SafariVersion(), std::regex(R"(2[67]\.[0-6])")));
    EXPECT_TRUE(std::regex_match(CurlVersion(), std::regex(R"(8\.[0-9]+\.0)")));
  }
  // EXPECT failures do not leave the test early, so this line is reached even then and later tests
  // get the system clock back.
  SetWallClockForTesting({});
}

TEST(ClientHints, BrandListsByVersion) {
  // For 144 the entries keep the order of GetUngreasedChUa: placeholder, Chromium, own brand.
  EXPECT_EQ(GetGreasedChUa(144, "chrome"),
            R"("Not(A:Brand";v="8", "Chromium";v="144", "Google Chrome";v="144")");
  // 145: placeholder characters ':' and '-', grease version "99", permutation (0, 2, 1).
  EXPECT_EQ(GetGreasedChUa(145, "edge"),
            R"("Not:A-Brand";v="99", "Microsoft Edge";v="145", "Chromium";v="145")");
  // 147: permutation (1, 2, 0) puts the placeholder second and Chromium third.
  EXPECT_EQ(GetGreasedChUa(147, "chrome"),
            R"("Google Chrome";v="147", "Not.A/Brand";v="8", "Chromium";v="147")");
  // A browser other than "chrome" and "edge" has no brand entry of its own, which leaves the
  // placeholder and Chromium.
  EXPECT_EQ(GetUngreasedChUa(144, "firefox").size(), 2u);
  EXPECT_EQ(GetUngreasedChUa(149, "edge"),
            (std::vector<std::string>{R"("Not)A;Brand";v="24")", R"("Chromium";v="149")",
                                      R"("Microsoft Edge";v="149")"}));
}

// Presets as of 24 March 2026. The lags are still drawn at random, so two calls may differ; tests
// have to compare with the fields of the returned value and not with literal versions.
BrowserPresets FixedPresets() {
  SetWallClockForTesting([] { return At(year{2026} / January / 13, 70); });
  BrowserPresets p = MakeBrowserPresets();
  SetWallClockForTesting({});
  return p;
}

// Takes the headers by value so that a test can pass a braced list and compare the result as a
// whole.
HeaderSet Apply(HeaderSet h, const BrowserPresets& p) {
  TryDefaultHeadersWith(h, "fetch", p);
  return h;
}

TEST(BrowserPresets, UserAgentsFollowTheVersions) {
  const BrowserPresets p = FixedPresets();
  const std::string cv = std::to_string(p.chrome_version);
  EXPECT_EQ(p.chrome_user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/" +
                cv + ".0.0.0 Safari/537.36");
  // Edge shares Chrome's version, so its user agent must be Chrome's with one suffix added.
  EXPECT_EQ(p.edge_user_agent, p.chrome_user_agent + " Edg/" + cv + ".0.0.0");
  const std::string fv = std::to_string(p.firefox_version);
  EXPECT_EQ(p.firefox_user_agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + fv +
                                      ".0) Gecko/20100101 Firefox/" + fv + ".0");
  // BrowserPresets keeps no separate Safari version to rebuild the text from, so a pattern is
  // matched instead.
  EXPECT_TRUE(std::regex_match(p.safari_user_agent,
                               std::regex(R"(Mozilla/5\.0 \(Macintosh; Intel Mac OS X 10_15_7\) )"
                                          R"(AppleWebKit/605\.1\.15 \(KHTML, like Gecko\) )"
                                          R"(Version/26\.[0-6] Safari/605\.1\.15)")));
  EXPECT_TRUE(std::regex_match(p.curl_user_agent, std::regex(R"(curl/8\.[0-9]+\.0)")));
  EXPECT_EQ(p.chrome_ch_ua, GetGreasedChUa(p.chrome_version, "chrome"));
  EXPECT_EQ(p.edge_ch_ua, GetGreasedChUa(p.chrome_version, "edge"));
}

// Configured Priority and Accept values survive the preset, while a configured Accept-Language is
// replaced by the browser's. Headers the preset does not know stay.
TEST(BrowserPresets, ChromeByDefaultKeepsConfiguredFetchHeaders) {
  const BrowserPresets p = FixedPresets();
  const HeaderSet got = Apply({{"Priority", {"u=0"}},
                               {"Accept", {"application/json"}},
                               {"Accept-Language", {"de"}},
                               {"X-Extra", {"kept"}}},
                              p);
  const HeaderSet want = {
      {"Sec-CH-UA", {p.chrome_ch_ua}},
      {"Sec-CH-UA-Mobile", {"?0"}},
      {"Sec-CH-UA-Platform", {"\"Windows\""}},
      {"DNT", {"1"}},
      {"User-Agent", {p.chrome_user_agent}},
      {"Accept-Language", {"en-US,en;q=0.9"}},
      {"Sec-Fetch-Mode", {"cors"}},
      {"Sec-Fetch-Dest", {"empty"}},
      {"Sec-Fetch-Site", {"same-origin"}},
      {"Priority", {"u=0"}},
      {"Cache-Control", {"no-cache"}},
      {"Pragma", {"no-cache"}},
      {"Accept", {"application/json"}},
      {"X-Extra", {"kept"}},
  };
  // Comparing whole maps also catches a header that should not have been added.
  EXPECT_EQ(got, want);
  EXPECT_EQ(Apply({}, p).at("Priority"), std::vector<std::string>{"u=1, i"});
}

TEST(BrowserPresets, EachPresetByName) {
  const BrowserPresets p = FixedPresets();
  struct Case {
    std::string ua;
    HeaderSet want;
  };
  // The headers that the four browser presets have in common for a fetch request. The curl and
  // plain cases below are expected without them.
  const HeaderSet fetch_tail = {{"Sec-Fetch-Mode", {"cors"}},
                                {"Sec-Fetch-Dest", {"empty"}},
                                {"Sec-Fetch-Site", {"same-origin"}},
                                {"Cache-Control", {"no-cache"}},
                                {"Pragma", {"no-cache"}},
                                {"Accept", {"*/*"}}};
  // Inserting into a map leaves existing names alone, so a case could state its own value for one
  // of the common headers.
  auto with_tail = [&](HeaderSet h) {
    h.insert(fetch_tail.begin(), fetch_tail.end());
    return h;
  };
  const Case cases[] = {
      {"edge", with_tail({{"Sec-CH-UA", {p.edge_ch_ua}},
                          {"Sec-CH-UA-Mobile", {"?0"}},
                          {"Sec-CH-UA-Platform", {"\"Windows\""}},
                          {"DNT", {"1"}},
                          {"User-Agent", {p.edge_user_agent}},
                          {"Accept-Language", {"en-US,en;q=0.9"}},
                          {"Priority", {"u=1, i"}}})},
      {"firefox", with_tail({{"DNT", {"1"}},
                             {"User-Agent", {p.firefox_user_agent}},
                             {"Accept-Language", {"en-US,en;q=0.5"}},
                             {"Priority", {"u=4"}}})},
      {"safari", with_tail({{"User-Agent", {p.safari_user_agent}},
                            {"Accept-Language", {"en-US,en;q=0.9"}},
                            {"Priority", {"u=3, i"}}})},
      {"curl", {{"User-Agent", {p.curl_user_agent}}}},
      {std::string(kPlainPreset), {}},
      // Any other value, letter case included, is sent as configured and nothing is added.
      {"Chrome", {{"User-Agent", {"Chrome"}}}},
      {"MyAgent/1.0", {{"User-Agent", {"MyAgent/1.0"}}}},
      {"", {{"User-Agent", {""}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply({{"User-Agent", {c.ua}}}, p), c.want) << c.ua;
}

// Equal addresses show that both calls return the same object, so the versions cannot change
// between requests of one process.
TEST(BrowserPresets, ProcessPresetsAreFixed) {
  const BrowserPresets& a = ProcessBrowserPresets();
  const BrowserPresets& b = ProcessBrowserPresets();
  EXPECT_EQ(&a, &b);
  EXPECT_FALSE(a.chrome_user_agent.empty());
  HeaderSet h;
  // Leaves out the presets argument, which makes this the test of the default, the presets of the
  // process.
  TryDefaultHeadersWith(h, "fetch");
  EXPECT_EQ(h.at("User-Agent"), std::vector<std::string>{a.chrome_user_agent});
}

}  // namespace
}  // namespace torvane::transport::xhttp::browser_headers_test
