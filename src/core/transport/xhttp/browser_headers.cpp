/*
 * Fills a header set so that it matches a named browser preset. Version numbers are estimated from
 * the current date minus a random lag, then built into user agent and client hint strings that are
 * kept in a BrowserPresets. TryDefaultHeadersWith picks the preset from the User-Agent already in
 * the set, and ApplyMasqueradedHeaders writes the headers. ProcessBrowserPresets builds its
 * strings once, so a test clock has to be installed before its first call to affect them.
 */
#include "core/transport/xhttp/browser_headers.h"

#include <array>
#include <cmath>
#include <mutex>
#include <random>

namespace torvane::transport::xhttp {

namespace {

using SysClock = std::chrono::system_clock;
using namespace std::chrono;

// Guards the clock slot. NowWall holds it while the installed clock runs, so that clock must not
// call NowWall or SetWallClockForTesting itself.
std::mutex clock_mu;
WallClock& ClockSlot() {
  static WallClock clock;
  return clock;
}

SysClock::time_point NowWall() {
  std::lock_guard lk(clock_mu);
  const WallClock& c = ClockSlot();
  return c ? c() : SysClock::now();
}

// A uniform fraction in [0, 1) with 53 random bits, from a process-wide generator that needs
// no cryptographic strength (it only spreads the advertised versions).
double RandomFraction() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

int64_t SecondsOf(SysClock::time_point t) {
  return duration_cast<seconds>(t.time_since_epoch()).count();
}

// Whole days since 1970-01-01 00:00 UTC, rounded toward zero.
int64_t Days(SysClock::time_point t) { return SecondsOf(t) / 86400; }

int64_t DaysSince(SysClock::time_point now, year_month_day base) {
  return Days(now) - Days(sys_days(base));
}

// Maps r in [0, 1) to whole days from 0 to span - 1. A higher power pushes results towards zero:
// span 105, power 2 and r = 0.5 give 26, so about half the draws lag by 26 days or less.
int LagOf(double r, int span, int power) {
  return static_cast<int>(std::floor(span * std::pow(r, power)));
}

// The lengths of this table and the next two are repeated as the literals 11, 3 and 6 where they
// are indexed, so a resize must change both places.
constexpr std::array<char, 11> kGreaseChars = {' ', '(', ':', '-', '.', '/',
                                               ')', ';', '=', '?', '_'};
constexpr std::array<const char*, 3> kGreaseVersions = {"8", "99", "24"};
constexpr std::array<std::array<int, 3>, 6> kPermutations = {
    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
// One entry per 15 days after the yearly release; repeats set how long each minor version lasts.
constexpr std::array<int, 25> kSafariMinor = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                              4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

std::string Brand(std::string_view name, std::string_view version) {
  std::string out = "\"";
  out.append(name);
  out += "\";v=\"";
  out.append(version);
  out += '"';
  return out;
}

void Set(HeaderSet& h, const std::string& name, std::string value) { h[name] = {std::move(value)}; }

void SetIfAbsent(HeaderSet& h, const std::string& name, std::string value) {
  if (h.find(name) == h.end()) h[name] = {std::move(value)};
}

bool IsPreset(std::string_view name) {
  return name == "chrome" || name == "edge" || name == "firefox" || name == "safari" ||
         name == "curl" || name == kPlainPreset;
}

}  // namespace

void SetWallClockForTesting(WallClock clock) {
  std::lock_guard lk(clock_mu);
  ClockSlot() = std::move(clock);
}

// Steps one version per 35 days from the base date. With d = 100 and a lag of 26, (100 - 26 - 35)
// / 35 is 1, giving 145.
int ChromeVersionAt(SysClock::time_point now, int lag_days) {
  const int64_t d = DaysSince(now, year{2026} / January / 13);
  return static_cast<int>(144 + (d - lag_days - 35) / 35);
}

int FirefoxVersionAt(SysClock::time_point now, int lag_days) {
  const int64_t d = DaysSince(now, year{2024} / July / 29);
  return static_cast<int>(128 + (d - lag_days - 25) / 30);
}

// Only the middle number moves, once per 57 days: d = 1000 and a lag of 41 give 899 / 57 = 15, so
// "8.15.0".
std::string CurlVersionAt(SysClock::time_point now, int lag_days) {
  const int64_t d = DaysSince(now, year{2023} / March / 20);
  return "8." + std::to_string((d - lag_days - 60) / 57) + ".0";
}

std::string SafariVersionAt(SysClock::time_point now, int lag_days) {
  // Major releases come each 23 September; minor ones about every six weeks after that.
  int y = static_cast<int>(year_month_day(floor<days>(now)).year());
  // The lag shifts the release date itself, so it delays the major and the minor version together.
  auto base = [&](int of) { return sys_days(year{of} / September / 23) + days(lag_days); };
  // Before this year's shifted release, last year's still counts. For 10 January 2026 without lag,
  // y becomes 2025, 109 days have passed, k is 7 and the result is "26.2".
  if (now < base(y)) --y;
  const int64_t since = SecondsOf(now) - SecondsOf(base(y));
  int64_t k = since / 1296000;
  if (k < 0) k = 0;
  if (k >= static_cast<int64_t>(kSafariMinor.size())) k = kSafariMinor.size() - 1;
  return std::to_string(y - 1999) + "." + std::to_string(kSafariMinor[k]);
}

// Each call draws a new lag, so two calls can disagree; a caller that needs one version in several
// strings must keep the result.
int ChromeVersion() { return ChromeVersionAt(NowWall(), LagOf(RandomFraction(), 105, 2)); }
int FirefoxVersion() { return FirefoxVersionAt(NowWall(), LagOf(RandomFraction(), 50, 2)); }
std::string SafariVersion() { return SafariVersionAt(NowWall(), LagOf(RandomFraction(), 75, 3)); }
std::string CurlVersion() { return CurlVersionAt(NowWall(), LagOf(RandomFraction(), 165, 2)); }

// The version alone picks the placeholder's punctuation and number, so equal versions give equal
// lists. For 144, 144 % 11 = 1 and 145 % 11 = 2 select '(' and ':', and 144 % 3 = 0 selects "8",
// giving "Not(A:Brand" with v="8".
std::vector<std::string> GetUngreasedChUa(int version, std::string_view browser) {
  const size_t v = static_cast<size_t>(version < 0 ? 0 : version);
  std::string placeholder = "Not";
  placeholder += kGreaseChars[v % 11];
  placeholder += 'A';
  placeholder += kGreaseChars[(v + 1) % 11];
  placeholder += "Brand";
  const std::string ver = std::to_string(version);
  std::vector<std::string> out = {Brand(placeholder, kGreaseVersions[v % 3]),
                                  Brand("Chromium", ver)};
  if (browser == "chrome") out.push_back(Brand("Google Chrome", ver));
  if (browser == "edge") out.push_back(Brand("Microsoft Edge", ver));
  return out;
}

std::string GetGreasedChUa(int version, std::string_view browser) {
  std::vector<std::string> natural = GetUngreasedChUa(version, browser);
  std::string out;
  // Browsers other than chrome and edge have just two entries, which the three-way permutations
  // don't fit, so they are joined in their natural order.
  if (natural.size() != 3) {
    for (const auto& e : natural) out += (out.empty() ? "" : ", ") + e;
    return out;
  }
  const auto& perm = kPermutations[static_cast<size_t>(version < 0 ? 0 : version) % 6];
  std::array<std::string, 3> placed;
  // perm[i] is the destination of entry i. Version 145 selects row 1, {0, 2, 1}: the placeholder
  // stays first, Chromium goes last and the browser's own brand lands in the middle.
  for (size_t i = 0; i < 3; ++i) placed[perm[i]] = natural[i];
  return placed[0] + ", " + placed[1] + ", " + placed[2];
}

BrowserPresets MakeBrowserPresets() {
  BrowserPresets p;
  p.curl_user_agent = "curl/" + CurlVersion();
  p.firefox_version = FirefoxVersion();
  const std::string fv = std::to_string(p.firefox_version);
  p.firefox_user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + fv +
                         ".0) Gecko/20100101 Firefox/" + fv + ".0";
  p.safari_user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/" +
      SafariVersion() + " Safari/605.1.15";
  // Drawn once and shared by the Chrome and Edge strings, so user agent and client hints always
  // name the same version.
  p.chrome_version = ChromeVersion();
  const std::string cv = std::to_string(p.chrome_version);
  p.chrome_user_agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
      cv + ".0.0.0 Safari/537.36";
  p.chrome_ch_ua = GetGreasedChUa(p.chrome_version, "chrome");
  p.edge_user_agent = p.chrome_user_agent + " Edg/" + cv + ".0.0.0";
  p.edge_ch_ua = GetGreasedChUa(p.chrome_version, "edge");
  return p;
}

const BrowserPresets& ProcessBrowserPresets() {
  static const BrowserPresets presets = MakeBrowserPresets();
  return presets;
}

void ApplyMasqueradedHeaders(HeaderSet& h, std::string_view browser, std::string_view kind,
                             const BrowserPresets& p) {
  const bool chromium = browser == "chrome" || browser == "edge";
  if (chromium) {
    Set(h, "Sec-CH-UA", browser == "chrome" ? p.chrome_ch_ua : p.edge_ch_ua);
    Set(h, "Sec-CH-UA-Mobile", "?0");
    Set(h, "Sec-CH-UA-Platform", "\"Windows\"");
  }
  if (chromium || browser == "firefox") Set(h, "DNT", "1");
  if (browser == "chrome") {
    Set(h, "User-Agent", p.chrome_user_agent);
  } else if (browser == "edge") {
    Set(h, "User-Agent", p.edge_user_agent);
  } else if (browser == "firefox") {
    Set(h, "User-Agent", p.firefox_user_agent);
  } else if (browser == "safari") {
    Set(h, "User-Agent", p.safari_user_agent);
  } else if (browser == "curl") {
    Set(h, "User-Agent", p.curl_user_agent);
    return;
  } else if (browser == kPlainPreset) {
    // The header may hold the preset's own name at this point, so it is removed rather than sent.
    h.erase("User-Agent");
    return;
  } else {
    return;
  }
  Set(h, "Accept-Language", browser == "firefox" ? "en-US,en;q=0.5" : "en-US,en;q=0.9");
  // Kinds other than "fetch" stop here with just the identity and language headers.
  if (kind != "fetch") return;
  Set(h, "Sec-Fetch-Mode", "cors");
  Set(h, "Sec-Fetch-Dest", "empty");
  Set(h, "Sec-Fetch-Site", "same-origin");
  // From here on, values the caller has already set win, unlike the headers above, which are
  // overwritten.
  SetIfAbsent(h, "Priority", chromium ? "u=1, i" : (browser == "safari" ? "u=3, i" : "u=4"));
  SetIfAbsent(h, "Cache-Control", "no-cache");
  SetIfAbsent(h, "Pragma", "no-cache");
  SetIfAbsent(h, "Accept", "*/*");
}

std::string PresetHeaderName(std::string_view canonical) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNames = {{
      {"Sec-Ch-Ua", "Sec-CH-UA"},
      {"Sec-Ch-Ua-Mobile", "Sec-CH-UA-Mobile"},
      {"Sec-Ch-Ua-Platform", "Sec-CH-UA-Platform"},
      {"Dnt", "DNT"},
  }};
  // The match is exact and case-sensitive; names not in the table come back unchanged.
  for (const auto& [canon, spelled] : kNames)
    if (canonical == canon) return std::string(spelled);
  return std::string(canonical);
}

void TryDefaultHeadersWith(HeaderSet& h, std::string_view kind, const BrowserPresets& presets) {
  auto ua = h.find("User-Agent");
  if (ua == h.end()) {
    ApplyMasqueradedHeaders(h, "chrome", kind, presets);
    return;
  }
  // A copy is needed because ApplyMasqueradedHeaders replaces or erases this header while still
  // comparing the browser name. A value that names no preset is taken as a real user agent, and
  // the set is left alone.
  const std::string value = ua->second.empty() ? std::string() : ua->second.front();
  if (IsPreset(value)) ApplyMasqueradedHeaders(h, value, kind, presets);
}

}  // namespace torvane::transport::xhttp
