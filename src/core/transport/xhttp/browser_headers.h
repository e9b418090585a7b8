#pragma once
// Browser header presets for the split-HTTP client: the headers a current desktop browser sends
// with a script ("fetch") request, so that the requests look like ordinary web traffic. The
// user picks a preset by configuring a User-Agent that names it ("chrome", "edge", "firefox",
// "safari", "curl" or "plain"); without a User-Agent the chrome preset applies, and any other
// User-Agent is sent as configured with nothing added.
//
// The advertised versions follow each browser's release rhythm from the current date with a
// small random lag (short lags most likely), computed once per process, so that they stay
// current without updates and differ between processes. The clock is injectable for tests.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::transport::xhttp {

// Header name → values. Names are in canonical form ("User-Agent"), except the client hints
// and "DNT", which the presets store exactly as browsers write them ("Sec-CH-UA").
using HeaderSet = std::map<std::string, std::vector<std::string>>;

using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clock the versions are computed from (the system clock by default); an empty
// function restores it. Affects the version functions and presets computed afterwards.
void SetWallClockForTesting(WallClock clock);

// The preset that removes the User-Agent, so that the HTTP client's own default is sent.
inline constexpr std::string_view kPlainPreset = "plain";

// Versions for a given time and random lag in days (the lag the functions below draw).
int ChromeVersionAt(std::chrono::system_clock::time_point now, int lag_days);
int FirefoxVersionAt(std::chrono::system_clock::time_point now, int lag_days);
std::string SafariVersionAt(std::chrono::system_clock::time_point now, int lag_days);
std::string CurlVersionAt(std::chrono::system_clock::time_point now, int lag_days);

// Versions for now, each with a freshly drawn lag. The presets call each once per process.
int ChromeVersion();
int FirefoxVersion();
std::string SafariVersion();  // "26.0"
std::string CurlVersion();    // "8.17.0"

// The client-hint brand entries for a Chrome major version: the placeholder brand, "Chromium"
// and, for "chrome" or "edge", the browser's own brand, in this order.
std::vector<std::string> GetUngreasedChUa(int version, std::string_view browser);
// The "Sec-CH-UA" value: the entries above reordered by the version and joined with ", ".
std::string GetGreasedChUa(int version, std::string_view browser);

// The user agents and brand lists a process advertises.
struct BrowserPresets {
  std::string curl_user_agent;
  int firefox_version = 0;
  std::string firefox_user_agent;
  std::string safari_user_agent;
  int chrome_version = 0;
  std::string chrome_user_agent;
  std::string chrome_ch_ua;
  std::string edge_user_agent;
  std::string edge_ch_ua;
};
// Builds the presets for now, drawing one lag per browser (in the order of the fields).
BrowserPresets MakeBrowserPresets();
// The presets of this process, made on first use and fixed from then on.
const BrowserPresets& ProcessBrowserPresets();

// Applies the preset of browser and the headers of a request kind ("fetch") to h, in place.
// An unknown browser changes nothing.
void ApplyMasqueradedHeaders(HeaderSet& h, std::string_view browser, std::string_view kind,
                             const BrowserPresets& presets = ProcessBrowserPresets());
// The name a preset stores a header under, for a name in canonical form: the client hints and
// "DNT" as browsers write them ("Sec-Ch-Ua" gives "Sec-CH-UA"), any other name unchanged. Header
// names compare without case, so a configured "sec-ch-ua" is the header a preset replaces.
std::string PresetHeaderName(std::string_view canonical);

// Chooses the preset from h's User-Agent (none: chrome; a preset's exact name: that preset;
// anything else: h stays as it is) and applies it with the given request kind.
void TryDefaultHeadersWith(HeaderSet& h, std::string_view kind,
                           const BrowserPresets& presets = ProcessBrowserPresets());

}  // namespace torvane::transport::xhttp
