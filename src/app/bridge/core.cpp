// Core control: the core home folder and its carried files, the log and traffic forwarding to
// the page, the wrappers over the core host under the core mutex, node selection, the tunnel's
// mode, the privilege check, the clock offset and the per-user system proxy.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <random>

#include "app/bridge/app.h"
#include "app/bridge/applog.h"
#include "app/bridge/bind.h"
#include "app/bridge/paths.h"
#include "app/utils/dns/dns.h"
#include "core/adapter/outboundgroup/group.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/dialer/dialer.h"
#include "core/component/profile/profile.h"
#include "core/component/resolver/resolver.h"
#include "core/hub/route/server.h"
#include "core/ntp/ntp.h"
#include "core/ntp/ntp/sntp.h"
#include "core/tunnel/tunnel.h"
#include "host/forward.h"
#include "host/glue.h"
#include "host/home.h"
#include "host/share_links.h"
#include "host/sockets.h"
#include "platform/api/sysproxy.h"
#include "platform/api/system.h"
#include "sslvpn/golantrel/lantrel.h"
#include "sslvpn/utils/vpnc/vpnc.h"

namespace torvane::app::bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCoreHomeName = "vpn.for.tarnwell";
constexpr std::string_view kProxyBypass = "127.0.0.1,localhost";
constexpr auto kClockDeadline = std::chrono::seconds(5);

// The result rule: the host's "success" gives true, any other text false; the text is the data.
FlagResult TextResult(std::string text) {
  // Compared before the text is moved into the result.
  bool ok = text == host::kSuccess;
  return {ok, std::move(text)};
}

// The reverse search finds the last non-blank character and base() points just behind it. A blank
// text is already empty after the first erase, which leaves the second nothing to do. The lambda
// takes unsigned char because std::isspace is undefined for negative values.
std::string Trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), sp));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), sp).base(), s.end());
  return s;
}

// A wait of the clock query's back-off: base varied at random by up to half either way.
Duration Jittered(double base_seconds) {
  // One generator per thread, seeded at its first use, so concurrent queries need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.5, 1.5);
  // A base of 2 s gives a wait between 1 and 3 s; no wait exceeds 60 s.
  double s = std::min(base_seconds * factor(rng), 60.0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Makes a single attempt: split the server text, resolve the host, open a UDP socket and send one
// SNTP query. Any step's error is returned as it is; the retries are up to SyncClockOffsetWith.
Result<std::chrono::nanoseconds> QueryClockOffset(const ContextPtr& ctx,
                                                  const std::string& server) {
  auto hp = net::SplitHostPort(server);
  if (!hp) return hp.error();
  // The standard NTP port, used when the server text names none.
  int port = 123;
  if (!hp->second.empty()) {
    // std::stoi throws both for text without a leading number and for a value too large for int;
    // both become an ordinary error here.
    try {
      port = std::stoi(hp->second);
    } catch (...) {
      return Error::New("invalid time server \"" + server + "\"");
    }
  }
  auto ip = resolver::ResolveIPWithResolver(ctx, hp->first, resolver::DirectHostResolver());
  if (!ip) return ip.error();
  const net::AddrPort addr(*ip, static_cast<uint16_t>(port));
  auto d = dialer::NewDialer();
  auto pc = d.ListenPacket(ctx, "udp", "", addr);
  if (!pc) return pc.error();
  // Closes the socket on the error return as well as on success.
  struct Closer {
    net::PacketConnPtr c;
    ~Closer() { c->Close(); }
  } closer{*pc};
  auto r = ntp::sntp::Query(ctx, **pc, addr);
  if (!r) return r.error();
  return r->offset;
}

// Five tries with a back-off within kClockDeadline; the offset is set when one answers.
void SyncClockOffsetWith(const std::string& server) {
  auto [ctx, cancel] = WithTimeout(Background(), kClockDeadline);
  // The waits before tries two to five start from 1, 1.5, 2.25 and 3.375 s, 8.125 s together
  // before jitter, so the deadline can end the loop before the fifth try.
  double wait = 1.0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) {
      // The wait ends early, with true, once the deadline passes; another try would then have no
      // time left.
      if (ctx->Done()->WaitFor(Jittered(wait))) break;
      wait *= 1.5;
    }
    auto offset = QueryClockOffset(ctx, server);
    if (offset) {
      // Set only by a successful query. When every try fails, the offset in use stays as it was.
      ntp::SetOffset(*offset);
      break;
    }
    if (ctx->Err()) break;
  }
  cancel();
}

// Set while a clock query started by InitializeCore runs, so that repeated calls start one.
std::atomic<bool> g_clock_query_running{false};

}  // namespace

// Picks the first usable base: an absolute XDG_CONFIG_HOME, then ".config" in the user's home,
// then ".config" relative to the working folder. A relative XDG_CONFIG_HOME is ignored, as the XDG
// specification demands. A blank name falls back to a fixed one, so the result is never the bare
// configuration folder.
std::string App::ResolveTorvaneHomeRoot(const std::string& name) {
  std::string n = Trim(name);
  if (n.empty()) n = "vostrel";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return (fs::path(xdg) / n).string();
  auto home = platform::UserHomeDir();
  if (home && !home->empty()) return (fs::path(*home) / ".config" / n).string();
  return (fs::path(".config") / n).string();
}

Error App::InitializeTorvaneHome(const std::string& home) {
  std::string carried;
  {
    // The lock covers only the read of the setting and is released before the file work in
    // InitializeHome.
    std::lock_guard lk(settings_mu_);
    carried = carried_dir_.empty() ? Env().BasePath + "/carried" : carried_dir_;
  }
  return host::InitializeHome(home, carried);
}

// The order matters: system settings left by an earlier run are reset first, then the home folder
// is prepared, and only then is the core set up on it. If the folder fails, the error returns
// before any callback is installed or clock query started.
Error App::InitializeCore() {
  ResetSystemNetwork();
  const std::string home = ResolveTorvaneHomeRoot(std::string(kCoreHomeName));
  if (Error e = InitializeTorvaneHome(home)) return e;
  InitTorvaneCore(home);
  // The clock query waits for a resolver and a time server (up to 5 s without a network): it
  // runs on a task of its own, so the page can start the core at once. It touches nothing of
  // this object, which may be gone before it ends.
  if (!g_clock_query_running.exchange(true)) {
    // Copied under the lock and then moved into the task, which therefore needs neither `this` nor
    // settings_mu_.
    std::string server;
    {
      std::lock_guard lk(settings_mu_);
      server = time_server_;
    }
    StartTask("clock-offset", [server = std::move(server)] {
      SyncClockOffsetWith(server);
      g_clock_query_running.store(false);
    });
  }
  return Error();
}

bool App::ClockQueryRunning() { return g_clock_query_running.load(); }

// Connects the core's log and traffic streams to page events and then starts the host's side. The
// callbacks are stored before the logger and traffic setup, so that these find them in place.
void App::InitTorvaneCore(const std::string& home) {
  auto log = std::make_shared<host::LogCallbackHolder>();
  log->fn = [this](std::string_view line, std::string_view level) {
    // Lines that arrive before the page is ready are dropped, not queued.
    if (!PageReady()) return;
    EmitAsync("torvane:log", Json::array({std::string(line), std::string(level)}));
  };
  auto traffic = std::make_shared<host::TrafficCallbackHolder>();
  traffic->fn = [this](int64_t up, int64_t down) {
    if (!PageReady()) return;
    EmitAsync("torvane:traffic", Json::array({up, down}));
  };
  host::LogCallback.Store(log);
  host::TrafficCallback.Store(traffic);
  // The object keeps its own reference to the holders whose functions capture `this`, besides the
  // one in the host's global slots.
  log_holder_ = log;
  traffic_holder_ = traffic;
  host::InitTorvaneCore(home);
  host::TorvaneSetupLogger();
  host::TorvaneSetupTraffic();
  // Callbacks begin paused; TorvaneSetTunEnabledWithConfigData clears the flag when it turns the
  // tunnel on.
  host::CallbacksPaused.store(1);
}

void App::ShutdownCore() {
  // The SSL VPN first: its DNS sits on top of ours and gives back what was there before it.
  (void)LantrelDisconnectAnyConnect();
  ResetSystemNetwork();
  host::CallbacksPaused.store(1);
  host::TorvaneSuspendCore();
}

// Runs at start as well as at shutdown, so it must cope with a system where nothing is left to
// undo. Failures are logged and not returned: a DNS reset that fails must not keep the proxy from
// being reset.
void App::ResetSystemNetwork() {
  EnsureDnsPaths();
  // A resolv.conf that an SSL VPN of a run that was killed left rewritten comes back first.
  if (!sslvpn::IsConnected()) sslvpn::vpnc::RestoreDns();
  if (Error e = runtime::RunBlocking([] { return dns::ResetDNS(); }))
    LogWithFallback(kLogWarn, "reset system dns failed", {{"error", e.Text()}});
  Error e = platform::DisableSystemProxy();
  // A system without proxy settings has nothing to reset, so this error is not worth a warning.
  if (e && !Is(e, platform::ErrNoSystemProxySettings))
    LogWithFallback(kLogWarn, "reset system proxy failed", {{"error", e.Text()}});
}

// Keeps the answer in Env().IsPrivileged for other code. A check that itself fails returns its own
// error and leaves the stored value alone; a clear "no" returns the text that tells the user how
// to obtain the rights.
Error App::EnsureCorePermission() {
  auto priv = IsPrivileged();
  if (!priv) return priv.error();
  Env().IsPrivileged = *priv;
  if (*priv) return Error();
  return Error::New("builtin acceleration requires administrator privileges, please restart " +
                    Env().AppDisplayName +
                    " as administrator (or give the program the capability: setcap "
                    "cap_net_admin,cap_net_bind_service+ep " +
                    ExecutablePath() + ")");
}

// Applies the choice to every selectable group that has a member of this name, then stores it for
// each of those groups. The name must match exactly, including case.
FlagResult App::SelectNode(const std::string& name) {
  namespace group = adapter::outboundgroup;
  // As the control API: a choice that could not be kept is refused before any group changes.
  auto& cache = component::cachefile::Cache();
  if (component::profile::StoreSelected().load() && !cache.HasDB())
    return FlagResult::Fail("choice not saved: cache file " + cache.Path() + " is not open");
  bool found = false;
  std::vector<std::string> chosen_in;
  auto table = tunnel::Default()->ProxyTable();
  for (const auto& entry : table->proxies) {
    const auto& proxy = entry.second;
    if (!proxy) continue;
    auto adapter = proxy->Adapter();
    // Two views of the same adapter are needed: the group lists its members and the selectable
    // side takes the choice. Plain nodes and groups that offer no manual choice fail one of the
    // casts and are passed over.
    auto g = std::dynamic_pointer_cast<group::ProxyGroup>(adapter);
    auto selectable = std::dynamic_pointer_cast<group::SelectAble>(adapter);
    if (!g || !selectable) continue;
    for (const auto& member : g->Proxies()) {
      if (!member || member->Name() != name) continue;
      if (Error e = selectable->Set(name)) return TextResult(e.Text());
      found = true;
      // Remembered by group name, because the cache file stores one selection per group.
      chosen_in.push_back(proxy->Name());
    }
  }
  if (!found) return FlagResult::Fail("node not found");
  // The choice is kept in the cache file as the control API keeps it, so that the next start
  // restores what the running core uses (a choice from here was lost at every relaunch).
  for (const auto& group_name : chosen_in) {
    if (Error e = cache.SetSelected(group_name, name))
      return FlagResult::Fail("choice not saved: " + e.Text());
  }
  return FlagResult::Ok(std::string(host::kSuccess));
}

// An empty text means "use the last configuration", any other text replaces it: after a run with
// text A, an update with "" works on A again. It takes no lock itself; core_content_ is guarded by
// core_mu_, which each caller in this file holds.
std::string App::StoredText(const std::string& text) {
  if (!text.empty()) core_content_ = text;
  return core_content_;
}

void App::TorvaneSwitchMode(int32_t mode) {
  std::lock_guard lk(core_mu_);
  tunnel::Default()->SetMode(tunnel::TunnelMode(mode));
}

FlagResult App::VerifyTorvaneConfig(const std::string& text) {
  std::lock_guard lk(core_mu_);
  return TextResult(host::VerifyTorvaneConfig(text));
}

// TextResult does not fit here: on success the data is the converted configuration and not the
// word "success", which that rule would report as a failure.
FlagResult App::TorvaneConvertShareLinks(const std::string& text) {
  auto converted = host::TorvaneConvertShareLinks(text);
  if (!converted.ok()) return {false, converted.error().Text()};
  return {true, std::move(*converted)};
}

// The unnamed bool keeps the page's argument list at four values; its value has no effect. An
// empty text runs the stored configuration.
FlagResult App::TorvaneRunWithConfigData(const std::string& text, uint32_t port, bool,
                                         const std::string& controller) {
  std::lock_guard lk(core_mu_);
  return TextResult(
      host::RunWithConfigData(StoredText(text), true, false, false, port, controller));
}

FlagResult App::TorvaneUpdateConfigData(const std::string& text) {
  std::lock_guard lk(core_mu_);
  return TextResult(host::TorvaneUpdateConfigData(StoredText(text)));
}

void App::TorvaneCloseAllConnections() {
  std::lock_guard lk(core_mu_);
  host::TorvaneCloseAllConnections();
}

FlagResult App::TorvaneGetProgressInfo() {
  std::lock_guard lk(core_mu_);
  // Ok is given directly because the progress text is data, not a verdict to compare with
  // "success".
  return FlagResult::Ok(host::TorvaneGetProgressInfo());
}

void App::TorvanePresetTunEnabled(bool enabled) {
  std::lock_guard lk(core_mu_);
  // Only records the wish, without calling into the host; TorvaneSetTunEnabled is the call that
  // makes the host act on it.
  host::TunWanted.store(enabled);
}

bool App::TorvaneGetTunEnabled() {
  std::lock_guard lk(core_mu_);
  return host::TunWanted.load();
}

FlagResult App::TorvaneSetTunEnabled(bool enabled, const std::string& controller) {
  std::lock_guard lk(core_mu_);
  return TextResult(host::TorvaneSetTunEnabled(enabled, controller));
}

FlagResult App::TorvaneSetTunEnabledWithConfigData(const std::string& text, bool enabled,
                                                   const std::string& controller) {
  std::lock_guard lk(core_mu_);
  // Set before the host switches, so callbacks are already let through when the tunnel comes up,
  // and already held back when it goes down.
  host::CallbacksPaused.store(enabled ? 0 : 1);
  // TUN carries the traffic now (or nothing does): the system proxy must not point at it.
  if (Error e = platform::DisableSystemProxy(); e && !Is(e, platform::ErrNoSystemProxySettings))
    LogWithFallback(kLogWarn, "reset system proxy failed", {{"error", e.Text()}});
  return TextResult(
      host::TorvaneSetTunEnabledWithConfigData(StoredText(text), enabled, controller));
}

FlagResult App::TorvaneSetSuperRules(const std::vector<std::string>& rules) {
  std::lock_guard lk(core_mu_);
  // The rules are stored even when they do not parse; the page gets "success" either way.
  (void)host::TorvaneSetSuperRules(rules);
  return FlagResult::Ok(std::string(host::kSuccess));
}

void App::TorvaneSuspendCore() {
  std::lock_guard lk(core_mu_);
  host::TorvaneSuspendCore();
}

void App::TorvaneReopenCacheDB() {
  std::lock_guard lk(core_mu_);
  host::TorvaneReopenCacheDB();
}

// Resumes without handing over a configuration; the variant below passes the given text or, when
// that is empty, the stored one.
FlagResult App::TorvaneResumeCore() {
  std::lock_guard lk(core_mu_);
  return TextResult(host::TorvaneResumeCore());
}

FlagResult App::TorvaneResumeCoreWithConfigData(const std::string& text) {
  std::lock_guard lk(core_mu_);
  return TextResult(host::TorvaneResumeCoreWithConfigData(StoredText(text)));
}

FlagResult App::TorvaneGetControllerAddress() {
  net::Addr addr = hub::route::PlainServerAddress();
  // An invalid address means no plain listener is bound, which the page gets as a failure instead
  // of an empty address.
  if (!addr.IsValid()) return FlagResult::Fail("controller is not running");
  return FlagResult::Ok(addr.String());
}

// Takes effect with the next clock query; one already running works on its own copy.
void App::SetTimeServer(std::string host_port) {
  std::lock_guard lk(settings_mu_);
  time_server_ = std::move(host_port);
}

void App::SetCarriedDataDir(std::string dir) {
  std::lock_guard lk(settings_mu_);
  carried_dir_ = std::move(dir);
}

// Runs on the calling thread and returns only when an answer came, the tries ran out or the five
// seconds passed. It leaves the running flag alone, so ClockQueryRunning reports only the query
// started by InitializeCore.
void App::SyncClockOffset() {
  std::string server;
  {
    std::lock_guard lk(settings_mu_);
    server = time_server_;
  }
  SyncClockOffsetWith(server);
}

FlagResult App::SetSystemProxy(bool enabled, const std::string& address) {
  // Capturing by reference is fine because RunBlocking hands back the lambda's result, so the
  // arguments outlive its use.
  Error e = runtime::RunBlocking([&] {
    return enabled ? platform::EnableSystemProxy(address, kProxyBypass)
                   : platform::DisableSystemProxy();
  });
  if (e) return TextResult(e.Text());
  return FlagResult::Ok(std::string(host::kSuccess));
}

FlagResult App::GetSystemProxy() {
  auto state = runtime::RunBlocking([] { return platform::ReadSystemProxy(); });
  if (!state) return FlagResult::Fail(state.error());
  // The flag tells whether the proxy is on and the data is its HTTP address. False is therefore
  // also the normal answer for a proxy that is switched off, not only a sign of failure.
  return FlagResult{state->enabled, state->http};
}

// The texts are the names the page calls, so renaming a C++ method must leave its text alone.
// Parameter and result types are deduced from the member pointer: a changed signature changes the
// arguments the page has to send, and a wrong count is refused at the call.
void App::RegisterCoreMethods() {
  MethodTable& t = table_;
  BindMember(t, "InitializeCore", this, &App::InitializeCore);
  BindMember(t, "InitTorvaneCore", this, &App::InitTorvaneCore);
  BindMember(t, "ShutdownCore", this, &App::ShutdownCore);
  BindMember(t, "EnsureCorePermission", this, &App::EnsureCorePermission);
  BindMember(t, "SelectNode", this, &App::SelectNode);
  BindMember(t, "TorvaneSwitchMode", this, &App::TorvaneSwitchMode);
  BindMember(t, "VerifyTorvaneConfig", this, &App::VerifyTorvaneConfig);
  BindMember(t, "TorvaneConvertShareLinks", this, &App::TorvaneConvertShareLinks);
  BindMember(t, "TorvaneRunWithConfigData", this, &App::TorvaneRunWithConfigData);
  BindMember(t, "TorvaneUpdateConfigData", this, &App::TorvaneUpdateConfigData);
  BindMember(t, "TorvaneCloseAllConnections", this, &App::TorvaneCloseAllConnections);
  BindMember(t, "TorvaneGetProgressInfo", this, &App::TorvaneGetProgressInfo);
  BindMember(t, "TorvanePresetTunEnabled", this, &App::TorvanePresetTunEnabled);
  BindMember(t, "TorvaneSetTunEnabled", this, &App::TorvaneSetTunEnabled);
  BindMember(t, "TorvaneSetTunEnabledWithConfigData", this,
             &App::TorvaneSetTunEnabledWithConfigData);
  BindMember(t, "TorvaneSetSuperRules", this, &App::TorvaneSetSuperRules);
  BindMember(t, "TorvaneGetTunEnabled", this, &App::TorvaneGetTunEnabled);
  BindMember(t, "TorvaneSuspendCore", this, &App::TorvaneSuspendCore);
  BindMember(t, "TorvaneReopenCacheDB", this, &App::TorvaneReopenCacheDB);
  BindMember(t, "TorvaneResumeCore", this, &App::TorvaneResumeCore);
  BindMember(t, "TorvaneResumeCoreWithConfigData", this, &App::TorvaneResumeCoreWithConfigData);
  BindMember(t, "TorvaneGetControllerAddress", this, &App::TorvaneGetControllerAddress);
  BindMember(t, "SyncClockOffset", this, &App::SyncClockOffset);
  BindMember(t, "SetSystemProxy", this, &App::SetSystemProxy);
  BindMember(t, "GetSystemProxy", this, &App::GetSystemProxy);
  BindMember(t, "TorvaneMeasureDelay", this, &App::TorvaneMeasureDelay);
  BindMember(t, "TorvaneMeasureDelayWithConfig", this, &App::TorvaneMeasureDelayWithConfig);
  BindMember(t, "TorvaneMeasureRuntimeDelay", this, &App::TorvaneMeasureRuntimeDelay);
  BindMember(t, "TorvaneMeasureDelayBatchWithConfig", this,
             &App::TorvaneMeasureDelayBatchWithConfig);
  BindMember(t, "TorvaneCancelMeasureDelayBatch", this, &App::TorvaneCancelMeasureDelayBatch);
}

}  // namespace torvane::app::bridge
