#pragma once
// The core host: the in-process front of the proxy core that the desktop shell (and the
// headless `torvane` program) drives. It starts the core from a configuration text with the
// application's overrides forced into it (mixed port, controller address, saved selections,
// IPv6 and LAN access, no external UI, TUN settings when TUN is wanted, the shell's super rules),
// re-applies, switches TUN, suspends and resumes it, verifies texts and closes connections.
//
// Operations that return text answer "success" or the text of the first error. The host takes
// no lock of its own for its variables: the shell serialises these calls through its core
// mutex. A parse followed by an apply runs under `config::ConfigMutex()`, which the control
// API's configuration routes also hold, so the two never interleave.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/common/runtime/error.h"
#include "core/config/raw_config.h"
#include "core/parse/config.h"

namespace torvane::hub {
class Core;  // core/hub/core.h
}  // namespace torvane::hub

namespace torvane::host {

// ---- host state, one instance per process ----

struct LogCallbackHolder {
  std::function<void(std::string_view message, std::string_view level)> fn;
};
struct TrafficCallbackHolder {
  std::function<void(int64_t upload, int64_t download)> fn;
};
using LogCallbackHolderPtr = std::shared_ptr<const LogCallbackHolder>;
using TrafficCallbackHolderPtr = std::shared_ptr<const TrafficCallbackHolder>;

// Installed by the shell, read by the forwarding tasks on every event or tick.
extern atomic::TypedValue<LogCallbackHolderPtr>& LogCallback;
extern atomic::TypedValue<TrafficCallbackHolderPtr>& TrafficCallback;
// Non-zero: nothing is forwarded.
extern std::atomic<int32_t> CallbacksPaused;
// TUN is wanted at the next start; cleared by a TUN switch whose TUN did not come up.
extern std::atomic<bool> TunWanted;
// The IPv6 argument of the last start; re-apply, TUN switch and resume pass it on.
extern std::atomic<bool> IPv6Enabled;
// Appended to "super-rules" by every parse the host does.
extern std::vector<std::string> SuperRuleList;
// Overrides the shell may set; empty: the step that reads them does nothing.
extern std::string SecretOverride;
extern std::string TunRouteExclusions;
extern std::string ExternalUIFolder;

// The mixed port a text without any port gets.
inline constexpr int64_t kDefaultMixedPort = 7890;
// What the TUN overrides force.
inline constexpr std::string_view kTunDevice = "KesTun";
inline constexpr std::string_view kTunFakeIPRange = "198.19.0.1/16";
inline constexpr std::string_view kTunFailedText =
    "TUN failed: operation not permitted (requires elevated privileges)";
inline constexpr std::string_view kSuccess = "success";

// ---- initialisation and start ----

// The core this process runs: made by the first call and kept for the process (the programs end
// with their core still running). The headless program and the desktop shell call it before
// anything else touches the core.
hub::Core& HostCore();

// Sets the core home folder and the configuration file path (home joined with the file name
// held at that moment, initially "config.yaml"), and creates the folder (MakeHomeDir). The task
// pool has no thread cap to lower, so the processor-count step of the desktop build has nothing
// to do here.
void InitTorvaneCore(std::string_view homeDir);

// Creates the core home folder, with any missing parents, readable only by the user (mode
// 0700), so that "cache.db" can keep group choices and the dashboard's storage. A failure is
// logged at error level and returned; the core then runs without its cache file, and the routes
// that would save a choice or a document answer with an error.
Error MakeHomeDir();

// Starts or restarts the core from text; "success" or the first error's text. An error up to
// and including the parse leaves the running core untouched.
std::string RunWithConfigData(std::string_view config, bool checkAddresses, bool allowLan,
                              bool ipv6, uint32_t mixedPort, std::string_view controller);

// ParseRawConfigContent, then ParseDefaultConfigThenStartWithRaw; the configuration put into force.
Result<config::Config> ParseDefaultConfigThenStart(std::string_view config, bool checkAddresses,
                                                   bool allowLan, bool ipv6, uint32_t mixedPort,
                                                   std::string_view controller);
Result<config::Config> ParseDefaultConfigThenStartWithRaw(config::RawConfig raw,
                                                          bool checkAddresses, bool allowLan,
                                                          bool ipv6, uint32_t mixedPort,
                                                          std::string_view controller);

// "config content is empty" for a text that is empty after trimming white space; otherwise the
// configuration reader's record or error.
Result<config::RawConfig> ParseRawConfigContent(std::string_view text);
// The whole file; a missing file gives the system's error, an empty one
// "Configuration file %s is empty".
Result<std::string> ReadConfig(const std::string& path);
// ReadConfig of the home folder's configuration file.
Result<std::string> ReadCurrentConfigContent();

// The start's mixed-port rule: a non-zero mixedPort becomes "mixed-port"; with 0 and no mixed
// port in the text, "port", then "socks-port", then kDefaultMixedPort is taken; "port" and
// "socks-port" equal to the result are dropped. A text's own mixed port (mixedPort 0) leaves
// the three ports as written.
void ApplyMixedPort(config::RawConfig& raw, uint32_t mixedPort);

// The TUN overrides: the device, stack, routes, hijacked DNS and the fake-IP DNS section.
void ApplyTunConfig(config::RawConfig& raw);
// Merges TunRouteExclusions into the route exclusions (prefixes) and the fake-IP filter
// (domains); "invalid TUN route exclude entries: %s" changes nothing.
Error ApplyTunRouteExclusions(config::RawConfig& raw);

// The ports the availability checks below accept; any other port counts as unavailable.
inline constexpr int kMinCheckedPort = 1;
inline constexpr int kMaxCheckedPort = 65534;

// The last piece after ':' is a port 1..65534 on which the address's host can listen
// (CheckListenAvailable); false for "".
bool IsAddrValid(std::string_view address);
// Whether TCP listeners on all interfaces and on 127.0.0.1 can be opened on port (1..65534).
bool CheckPortAvailable(int port);
// Whether the core can listen on host:port: for all interfaces ("", "*", "0.0.0.0", "::") the
// two listeners of CheckPortAvailable, for a named host a listener on that address only. A
// socket of another program on another address of the port does not stop a loopback listener,
// so it does not make a loopback port busy.
bool CheckListenAvailable(std::string_view host, int port);
// A port the system assigns on 127.0.0.1, or the error of trying.
Result<int> PickFreePort();

// ---- operations on a running core ----

// Re-applies text without the start's overrides and without force; the control API keeps
// running with its old settings.
std::string TorvaneUpdateConfigData(std::string_view config);
// Switches TUN with text; "success", kTunFailedText when TUN did not come up (TunWanted is then
// cleared), or an error text.
std::string TorvaneSetTunEnabledWithConfigData(std::string_view config, bool enable,
                                               std::string_view controller);
// The same on the text of the configuration file.
std::string TorvaneSetTunEnabled(bool enable, std::string_view controller);
// Closes the HTTP, SOCKS, mixed, redirect and transparent-proxy listeners, stops the control
// API (returning once it stopped) and closes the cache file's database. TUN, DNS, the named
// listeners, the tunnel and the forwarding stay.
void TorvaneSuspendCore();
// Reopens "cache.db" when the cache file has no database; a failure is ignored.
void TorvaneReopenCacheDB();
// Reopens the cache file and starts the core again without a controller address.
std::string TorvaneResumeCoreWithConfigData(std::string_view config);
std::string TorvaneResumeCore();
// Stores the rules (also when they fail to parse), parses them against the running core and
// installs them ahead of the mode and the rules.
Error TorvaneSetSuperRules(const std::vector<std::string>& rules);
// Parses text as a start would (an empty text is judged as an empty configuration); the running
// configuration is not touched.
std::string VerifyTorvaneConfig(std::string_view config);
// Closes every connection and packet session the statistics manager knows.
void TorvaneCloseAllConnections();

// The current TUN settings' "enable": those of the running TUN listener, else of the last
// apply, which records "enable" false when TUN failed to start (as it always does in a build
// without the TUN listener).
bool CurrentTunEnabled();

}  // namespace torvane::host
