#pragma once
// `App`, the one object bound to the page: its method table (every bound method by name), the
// page's events both ways, and the process record `Env` that the page reads with `GetEnv`.
// The methods are grouped by service, each group in a file of its own (files.cpp, process.cpp,
// ...); app.cpp holds the record, the window methods and the table.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/bridge/events.h"
#include "app/bridge/window.h"
#include "core/common/encoding/json.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/sync.h"

namespace torvane::host {
struct ProxyDelayTarget;
}

namespace torvane::app::bridge {

// The process record.
struct EnvResult {
  std::atomic<bool> IsStartup{true};
  std::atomic<bool> PreventExit{true};
  bool FromTaskSch = false;
  std::string WebviewPath;
  std::string WebViewDataPath;
  std::string AppName;
  std::string AppDisplayName = "Tarnwell";
  std::string AppVersion = "1.8.9";
  std::string BasePath;  // the executable's folder, '/' separators
  std::string OS = "linux";
  std::string ARCH;
  bool IsPrivileged = false;

  Json ToJson() const;
};

// The single process record.
EnvResult& Env();
// Fills the record from the running executable (name, folder, privilege). `base_path`, when
// not empty, stands for the executable's folder (the test driver serves a scratch folder).
void InitEnv(std::string_view base_path = {});
// The build's architecture in the page's words ("amd64", "arm64", ...).
std::string_view BuildArch();
// Whether the process may change the network: effective uid 0 or an effective CAP_NET_ADMIN.
Result<bool> IsPrivileged();

// The result of most bound methods: {"flag": success, "data": result or error text}.
struct FlagResult {
  bool flag = false;
  Json data = "";

  static FlagResult Ok(Json data) { return {true, std::move(data)}; }
  static FlagResult Fail(std::string text) { return {false, std::move(text)}; }
  static FlagResult Fail(const Error& e) { return {false, e.Text()}; }
  Json ToJson() const { return Json{{"flag", flag}, {"data", data}}; }
};

// Options of ReadFile and WriteFile.
struct IOOptions {
  std::string Mode;
  std::string Range;
  static Result<IOOptions> FromJson(const Json& j);
};

// Options of Exec and ExecBackground.
struct ExecOptions {
  std::string PidFile;
  std::string LogFile;
  std::string StopOutputKeyword;
  std::string WorkingDirectory;
  bool Convert = false;
  std::map<std::string, std::string> Env;
  static Result<ExecOptions> FromJson(const Json& j);
};

// Options of Requests, Download and Upload.
struct RequestOptions {
  std::string Proxy;
  bool Insecure = false;
  bool Redirect = false;
  int64_t Timeout = 0;  // seconds; 0 or negative: 15
  std::string CancelId;
  std::string FileField;
  static Result<RequestOptions> FromJson(const Json& j);
};

// The result of the HTTP methods: {"flag", "status", "headers", "body"}.
struct HTTPResult {
  bool flag = false;
  int64_t status = 500;
  Json headers;  // canonical name -> [values]; null when the call failed
  std::string body;
  Json ToJson() const {
    return Json{{"flag", flag}, {"status", status}, {"headers", headers}, {"body", body}};
  }
  static HTTPResult Fail(const Error& e) { return {false, 500, nullptr, e.Text()}; }
};

class HttpClient;

// The public endpoints of the network checks, tried in order (tests put loopback ones here).
struct NetworkProbes {
  std::vector<std::string> dns_names;      // resolved with the system's resolver
  std::vector<std::string> tcp_addresses;  // "ip:port", dialled without name resolution
  std::vector<std::string> http_urls;      // answer 2xx/3xx
  std::vector<std::string> ip_echo_urls;   // answer the caller's public address as text
  static NetworkProbes Defaults();
};
class MmdbRegistry;
class LocalServers;

// Options of StartServer.
struct ServerOptions {
  std::string Cert;
  std::string Key;
  std::string StaticPath;
  std::string StaticRoute;
  std::map<std::string, std::string> StaticHeaders;
  std::string UploadPath;
  std::string UploadRoute;
  std::map<std::string, std::string> UploadHeaders;
  int64_t MaxUploadSize = 0;  // 0 or negative: 50 MiB
  static Result<ServerOptions> FromJson(const Json& j);
};

class App {
 public:
  explicit App(std::shared_ptr<Window> window);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The page's call: a method by name with a JSON array of arguments.
  Result<Json> Call(std::string_view method, const Json& args) const;
  const MethodTable& methods() const { return table_; }

  // The shell's listeners (events from the page and from the shell).
  Events& events() { return events_; }
  // The window reports that the page has started; events reach the page from now on.
  void SetPageReady();
  bool PageReady() const { return page_ready_.load(); }
  // Sends an event to the page (once it is ready) and to the shell's listeners, on the
  // caller's task, so that events of one sender keep their order.
  void Emit(std::string_view name, const Json& values);
  // The same from a task of its own, so that the caller never waits for the page.
  void EmitAsync(std::string name, Json values);
  // An event that the page emitted: goes to the shell's listeners.
  void OnPageEvent(std::string_view name, const Json& values);

  // Emits for tasks that may outlive this object, such as a background program's output and
  // end events: the destructor closes the gate, then waits for the emits already through it
  // (with the object's other emitting tasks), and an emit through a closed gate does nothing.
  class EmitGate {
   public:
    explicit EmitGate(App* app) : app_(app) {}
    void Emit(std::string_view name, const Json& values);
    void Close();

   private:
    std::mutex mu_;
    App* app_;  // null once closed
  };
  const std::shared_ptr<EmitGate>& emit_gate() const { return emit_gate_; }

  // Window and environment methods.
  bool IsStartup();
  void RequestExitApp();
  Json GetEnv(const std::string& key);
  FlagResult GetInterfaces();
  FlagResult GetMacAddress();
  void ShowMainWindow();
  void ShowDialog(const std::string& title, const std::string& message, const std::string& kind);

  // The end of the process: `ShutdownCore`, `PreventExit` cleared, the window asked to close.
  void ExitApp();
  // Starts the program anew (Env's AppName below BasePath, with the shell's own options), then
  // `ExitApp`. The single-instance lock is released before the new process starts, so that it
  // becomes the instance rather than handing itself to this dying one.
  FlagResult RestartApp();
  // How the shell restarts: the arguments after the program (the shell's own options, not the
  // user's), and the release and re-take of the single-instance lock around the start.
  struct RestartHooks {
    std::vector<std::string> args;
    std::function<void()> release_instance;
    std::function<void()> retake_instance;  // the new process could not be started
  };
  void SetRestartHooks(RestartHooks hooks);

  // Tray icon and menu (the tray is set by the process entry; without one they do nothing).
  void SetTray(std::shared_ptr<TrayControl> tray);
  // Whether a tray icon is shown (the page's × then hides the window; without one it ends the
  // program, as a hidden window could not be brought back).
  bool HasTray();
  void UpdateTray(const Json& content);
  void UpdateTrayMenus(const Json& items);
  void UpdateTrayAndMenus(const Json& content, const Json& items);

  // Files and archives.
  FlagResult WriteFile(const std::string& path, const std::string& content,
                       const IOOptions& options);
  FlagResult ReadFile(const std::string& path, const IOOptions& options);
  FlagResult MoveFile(const std::string& source, const std::string& target);
  FlagResult RemoveFile(const std::string& path);
  FlagResult CopyFile(const std::string& source, const std::string& target);
  FlagResult MakeDir(const std::string& path);
  FlagResult ReadDir(const std::string& path);
  FlagResult OpenDir(const std::string& path);
  FlagResult OpenURI(const std::string& uri);
  FlagResult AbsolutePath(const std::string& path);
  FlagResult FileExists(const std::string& path);
  FlagResult UnzipZIPFile(const std::string& archive, const std::string& destination);
  FlagResult UnzipTarGZFile(const std::string& archive, const std::string& destination);
  FlagResult UnzipGZFile(const std::string& archive, const std::string& destination);

  // Processes.
  FlagResult Exec(const std::string& program, const std::vector<std::string>& args,
                  const ExecOptions& options);
  FlagResult ExecBackground(const std::string& program, const std::vector<std::string>& args,
                            const std::string& out_event, const std::string& end_event,
                            const ExecOptions& options);
  FlagResult ProcessInfo(int32_t pid);
  FlagResult ProcessMemory(int32_t pid);
  FlagResult KillProcess(int64_t pid, int64_t seconds);

  // HTTP exchanges.
  HTTPResult Requests(const std::string& method, const std::string& url,
                      const std::map<std::string, std::string>& headers, const std::string& body,
                      const RequestOptions& options);
  HTTPResult Download(const std::string& method, const std::string& url, const std::string& path,
                      const std::map<std::string, std::string>& headers,
                      const std::string& progress_event, const RequestOptions& options);
  HTTPResult Upload(const std::string& method, const std::string& url, const std::string& path,
                    const std::map<std::string, std::string>& headers,
                    const std::string& progress_event, const RequestOptions& options);

  // Local HTTP servers whose requests go to the page.
  FlagResult StartServer(const std::string& address, const std::string& id,
                         const ServerOptions& options);
  FlagResult StopServer(const std::string& id);
  FlagResult ListServer();

  // The dashboard of the control API, served from the bundle the executable carries.
  Error StartDashboard(const std::string& address);

  // Network checks, independent of the core and of any proxy.
  bool CheckDNS();
  bool CheckTCP();
  bool CheckHTTP();
  FlagResult GetCurrentIP();
  void SetNetworkProbes(NetworkProbes probes);

  // Geo-IP databases.
  FlagResult OpenMMDB(const std::string& path, const std::string& consumer);
  FlagResult CloseMMDB(const std::string& path, const std::string& consumer);
  FlagResult QueryMMDB(const std::string& path, const std::string& ip, const std::string& type);

  // Auto-start.
  Error EnableAutoStart();
  Error DisableAutoStart();
  bool IsAutoStartEnabled();

  // The application log's watchers of the log events ("ui:log", "torvane:log", "lantrel:log",
  // "plugin:log"): started once the window has started, removed (with a flush of the log) when
  // it may close.
  void SetupRuntimeLogWatchers();
  void ShutdownRuntimeLogging();

  // Core control (core.cpp). The locked wrappers take the core mutex; a non-empty text
  // replaces the stored one, an empty text uses it; "success" gives flag true.
  // The home folder with its carried files and the core's paths; the clock query it starts
  // runs in the background.
  Error InitializeCore();
  // Whether the clock query InitializeCore started still runs.
  static bool ClockQueryRunning();
  void InitTorvaneCore(const std::string& home);
  void ShutdownCore();
  Error EnsureCorePermission();
  FlagResult SelectNode(const std::string& name);
  void TorvaneSwitchMode(int32_t mode);
  FlagResult VerifyTorvaneConfig(const std::string& text);
  FlagResult TorvaneConvertShareLinks(const std::string& text);
  FlagResult TorvaneRunWithConfigData(const std::string& text, uint32_t port, bool enable,
                                      const std::string& controller);
  FlagResult TorvaneUpdateConfigData(const std::string& text);
  void TorvaneCloseAllConnections();
  FlagResult TorvaneGetProgressInfo();
  void TorvanePresetTunEnabled(bool enabled);
  FlagResult TorvaneSetTunEnabled(bool enabled, const std::string& controller);
  FlagResult TorvaneSetTunEnabledWithConfigData(const std::string& text, bool enabled,
                                                const std::string& controller);
  FlagResult TorvaneSetSuperRules(const std::vector<std::string>& rules);
  bool TorvaneGetTunEnabled();
  void TorvaneSuspendCore();
  void TorvaneReopenCacheDB();
  FlagResult TorvaneResumeCore();
  FlagResult TorvaneResumeCoreWithConfigData(const std::string& text);
  // The address the running control API listens on (a busy port is moved at start).
  FlagResult TorvaneGetControllerAddress();
  // Measures the clock offset against the time server; returns within 5 seconds.
  void SyncClockOffset();
  // The adapters' DNS reset and the system proxy off; failures are logged.
  void ResetSystemNetwork();

  // System DNS and TUN repair (network.cpp). SetSystemDNS points every link's DNS at the
  // address (port 53), or with enabled false undoes that.
  FlagResult SetSystemDNS(bool enabled, const std::string& address);
  void RepairTunComponents();
  // Where the DNS settings are written and saved (the process entry and tests); by default
  // /etc/resolv.conf and "data/dns" below the executable's folder.
  void SetDnsPaths(std::string resolv_conf, std::string state_dir);
  // POST /restart of the control API: the system DNS and proxy are reset and the SSL VPN
  // disconnected before the program starts again, so that nothing points at the core that is
  // gone and the new process's own settings are not undone by this one afterwards.
  // exec stands for the replacement of the program (tests); empty: the real one.
  void InstallRestartRoute(
      std::function<Error(const std::string& path, const std::vector<std::string>& argv)> exec =
          nullptr);

  // The SSL VPN (sslvpn.cpp), under one mutex of its own. The fifth argument of
  // LantrelConnectAnyConnect, a record of "CertFile", "KeyFile", "CAFile" and "KeyPassword", is
  // optional (absent or null: the password login).
  bool LantrelGetAnyConnectEnabled();
  FlagResult LantrelConnectAnyConnect(const std::string& host, const std::string& user,
                                      const std::string& password, const std::string& group,
                                      const Json& cert);
  FlagResult LantrelDisconnectAnyConnect();
  FlagResult LantrelMeasureSpeed(const std::string& url, int64_t timeout_ms, int64_t attempts);

  // The per-user system proxy.
  FlagResult SetSystemProxy(bool enabled, const std::string& address);
  FlagResult GetSystemProxy();

  // Node delays (delay.cpp).
  FlagResult TorvaneMeasureDelay(const std::string& name, const std::string& url, int32_t timeout,
                                 int32_t attempts);
  FlagResult TorvaneMeasureDelayWithConfig(const std::string& text, const std::string& name,
                                           const std::string& url, int32_t timeout,
                                           int32_t attempts);
  FlagResult TorvaneMeasureRuntimeDelay(const std::string& name, const std::string& url,
                                        int32_t timeout, int32_t attempts);
  FlagResult TorvaneMeasureDelayBatchWithConfig(const std::string& text, const std::string& url,
                                                int32_t timeout, int32_t attempts);
  void TorvaneCancelMeasureDelayBatch();

  // Settings of the shell (the process entry and the tests set them before the page runs).
  // The time server as "host:port".
  void SetTimeServer(std::string host_port);
  // The folder whose ".config" sub-tree InitializeCore copies into the core home folder
  // (default: "carried" beside the executable).
  void SetCarriedDataDir(std::string dir);

 private:
  void RegisterMethods();
  void RegisterCoreMethods();
  void RegisterNetworkMethods();
  void RegisterLantrelMethods();
  void EnsureDnsPaths();
  // The SSL VPN client's callbacks into this object, removed when it goes.
  void ReleaseLantrelCallbacks();
  // The core home folder for a name: $XDG_CONFIG_HOME (or ~/.config) joined with it.
  static std::string ResolveTorvaneHomeRoot(const std::string& name);
  Error InitializeTorvaneHome(const std::string& home);
  // A non-empty text replaces the stored one; the text to use. Under core_mu_.
  std::string StoredText(const std::string& text);
  void FinishDelayBatch(const ContextPtr& ctx);
  void RunDelayBatch(ContextPtr ctx, std::vector<host::ProxyDelayTarget> entries, std::string url,
                     int32_t timeout, int32_t attempts);
  void EmitDelayBatchEvent(const std::string& name, int64_t delay, const std::string& error);

  std::shared_ptr<Window> window_;
  std::mutex shell_mu_;  // over the two fields below
  std::shared_ptr<TrayControl> tray_;
  RestartHooks restart_;
  bool restart_route_installed_ = false;
  Events events_;
  MethodTable table_;
  std::atomic<bool> page_ready_{false};
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<MmdbRegistry> mmdb_;
  std::shared_ptr<LocalServers> servers_;
  std::mutex dashboards_mu_;
  std::map<std::string, std::shared_ptr<void>> dashboards_;  // listen address -> its server
  std::mutex probes_mu_;
  NetworkProbes probes_ = NetworkProbes::Defaults();
  std::mutex watch_mu_;
  std::vector<uint64_t> watchers_;

  Mutex vpn_mu_;  // over connect, disconnect and the connected state of the SSL VPN
  std::atomic<bool> lantrel_callbacks_{false};  // this object's callbacks are installed
  std::mutex dns_paths_mu_;
  bool dns_paths_set_ = false;
  Mutex core_mu_;             // over the locked core wrappers
  std::string core_content_;  // the last non-empty text, under core_mu_
  std::mutex settings_mu_;
  std::string time_server_ = "pool.ntp.org:123";
  std::string carried_dir_;
  std::mutex delay_batch_mu_;  // over the two fields below only
  ContextPtr delay_batch_ctx_;
  CancelFunc delay_batch_cancel_;
  WaitGroup delay_tasks_;  // batch tasks and their jobs still running; the destructor waits
  WaitGroup emit_tasks_;   // page events and exit requests sent from tasks; the destructor waits
  const std::shared_ptr<EmitGate> emit_gate_ = std::make_shared<EmitGate>(this);
  // The callbacks this object installed into the core host, removed when it ends.
  std::shared_ptr<const void> log_holder_;
  std::shared_ptr<const void> traffic_holder_;
};

}  // namespace torvane::app::bridge
