/*
 * Joins the page to the process: the constructor fills a method table with this object's members,
 * and Call looks a name up there and runs it. Events go the other way through Emit, to the window
 * once the page is ready and to the shell's listeners in either case. Process-wide facts sit in
 * the single record behind Env, which InitEnv fills from the executable's path and which GetEnv
 * and RestartApp read. The tray and the restart hooks are shared under shell_mu_. Tasks that emit
 * are counted, and the destructor cuts off callbacks and new emits before it waits for them.
 */
#include "app/bridge/app.h"

#include <net/if.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/bridge/applog.h"
#include "app/bridge/bind.h"
#include "app/bridge/http.h"
#include "app/bridge/mmdb.h"
#include "app/bridge/paths.h"
#include "app/bridge/servers.h"
#include "core/common/runtime/task.h"
#include "core/hub/route/configs.h"
#include "host/glue.h"

namespace torvane::app::bridge {

// Built on the first call and shared by every caller. Only IsStartup and PreventExit are atomic;
// the strings have no lock, so they should be written before other threads read them.
EnvResult& Env() {
  static EnvResult env;
  return env;
}

Json EnvResult::ToJson() const {
  return Json{{"appName", AppName},
              {"appDisplayName", AppDisplayName},
              {"appVersion", AppVersion},
              {"basePath", BasePath},
              {"os", OS},
              {"arch", ARCH},
              {"isPrivileged", IsPrivileged}};
}

// Fixed at compile time: a 32-bit x86 build reports "386" even on a 64-bit machine, and a 32-bit
// RISC-V build falls through to "unknown".
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Result<bool> IsPrivileged() {
  if (geteuid() == 0) return true;
  std::ifstream status("/proc/self/status");
  if (!status) return Error::New("cannot read /proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // Skips the 7 characters of "CapEff:"; strtoull passes over the blank that follows and reads
    // the mask as hexadecimal.
    uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    constexpr int kCapNetAdmin = 12;
    // The shift binds tighter than the &. A mask of 0x3000 shifted by 12 gives 3, whose lowest bit
    // is set, so true; 0x0fff gives 0, so false.
    return (caps >> kCapNetAdmin & 1) != 0;
  }
  // A status file without the line counts as unprivileged, not as an error; only a file that
  // cannot be opened gives an error.
  return false;
}

void InitEnv(std::string_view base_path) {
  EnvResult& env = Env();
  std::string exe = ExecutablePath();
  auto slash = exe.rfind('/');
  // For "/opt/app/tool" the name is "tool" and, without a base_path, the folder is "/opt/app".
  env.AppName = slash == std::string::npos ? exe : exe.substr(slash + 1);
  if (!base_path.empty()) {
    env.BasePath = CleanPath(std::string(base_path));
  } else {
    // An executable directly in the root, such as "/tool", has its slash at 0; the substring would
    // be empty there, so "/" is given outright.
    env.BasePath = slash == std::string::npos ? "." : (slash == 0 ? "/" : exe.substr(0, slash));
  }
  env.OS = "linux";
  env.ARCH = std::string(BuildArch());
  auto priv = IsPrivileged();
  // A failed check is recorded as unprivileged.
  env.IsPrivileged = priv.ok() && *priv;
}

App::App(std::shared_ptr<Window> window)
    : window_(std::move(window)),
      http_(std::make_unique<HttpClient>()),
      mmdb_(std::make_unique<MmdbRegistry>()),
      servers_(std::make_shared<LocalServers>()) {
  // ARCH has no default, so it is empty when InitEnv has not run before the object is made.
  if (Env().ARCH.empty()) Env().ARCH = std::string(BuildArch());
  RegisterMethods();
}

App::~App() {
  {
    std::lock_guard lock(shell_mu_);
    if (restart_route_installed_) hub::route::SetRestartExec(nullptr);
  }
  // The core host keeps running; it must not call into an object that is gone.
  if (log_holder_)
    host::LogCallback.CompareAndSwap(
        std::static_pointer_cast<const host::LogCallbackHolder>(log_holder_), nullptr);
  // The swap clears the callback only while it is still the one this object installed, so one put
  // there later by another owner stays.
  if (traffic_holder_)
    host::TrafficCallback.CompareAndSwap(
        std::static_pointer_cast<const host::TrafficCallbackHolder>(traffic_holder_), nullptr);
  // Closed before the waits: from here no gated emit can add itself to emit_tasks_, so the wait on
  // it cannot miss one.
  emit_gate_->Close();
  ReleaseLantrelCallbacks();
  TorvaneCancelMeasureDelayBatch();
  delay_tasks_.Wait();  // cancelled jobs end at once; none may outlive the object it emits on
  emit_tasks_.Wait();
  ShutdownRuntimeLogging();
  servers_->StopAll();
}

Result<Json> App::Call(std::string_view method, const Json& args) const {
  return table_.Call(method, args);
}

void App::SetPageReady() { page_ready_.store(true); }

void App::Emit(std::string_view name, const Json& values) {
  // An event carries a list of values: "x" is sent as ["x"], while [1, 2] goes out as two values.
  // A single value that is itself an array must therefore be wrapped by the caller.
  Json payload = values.is_array() ? values : Json::array({values});
  // Before the page is ready its copy of the event is dropped, not queued; the listeners below
  // still get theirs.
  if (page_ready_.load() && window_) window_->EmitToPage(name, payload);
  events_.Deliver(name, payload);
}

void App::EmitGate::Emit(std::string_view name, const Json& values) {
  App* app;
  {
    std::lock_guard lock(mu_);
    if (!app_) return;
    app = app_;
    app->emit_tasks_.Add(1);  // the destructor waits for it after closing the gate
  }
  // Runs outside mu_, so a slow page does not hold up Close, and a listener may emit through the
  // gate again without deadlock. The count taken above keeps the object alive meanwhile.
  app->Emit(name, values);
  app->emit_tasks_.Done();
}

// Shares the mutex with Emit, so each emit has either counted itself before this or finds null.
// Emits already counted may still be running on return.
void App::EmitGate::Close() {
  std::lock_guard lock(mu_);
  app_ = nullptr;
}

void App::EmitAsync(std::string name, Json values) {
  // Counted before the task starts; counted inside it, the destructor could pass its wait while
  // the task had yet to run.
  emit_tasks_.Add(1);
  StartTask("page-event", [this, name = std::move(name), values = std::move(values)] {
    Emit(name, values);
    emit_tasks_.Done();
  });
}

void App::OnPageEvent(std::string_view name, const Json& values) {
  events_.Deliver(name, values.is_array() ? values : Json::array({values}));
}

// The exchange gives true to exactly one caller, the first; later calls, such as after a page
// reload, get false.
bool App::IsStartup() { return Env().IsStartup.exchange(false); }

// Only asks: the page is sent onExitApp and nothing here ends the process, which is left to
// ExitApp. Before the page is ready there is nobody to ask, so the call does nothing.
void App::RequestExitApp() {
  if (!page_ready_.load()) return;
  emit_tasks_.Add(1);
  StartTask("request-exit", [this] {
    RecoverBoundary("RequestExitApp", [this] {
      if (window_) window_->ShowMainWindow();
      Emit("onExitApp", Json::array());
    });
    emit_tasks_.Done();
  });
}

Json App::GetEnv(const std::string& key) {
  if (key.empty()) return Env().ToJson();
  // An unset variable and one set to nothing both come back as an empty string.
  const char* v = std::getenv(key.c_str());
  return v ? std::string(v) : std::string();
}

namespace {

struct InterfaceInfo {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string hardware;  // "aa:bb:..." or "" when the interface has none (or only zeros)
};

// Gives the first line without its newline, or an empty string when the file cannot be read.
std::string ReadSysFile(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

Result<std::vector<InterfaceInfo>> ListInterfaces() {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return ErrnoError(errno);
  std::vector<InterfaceInfo> out;
  for (auto* p = list; p->if_index != 0 && p->if_name != nullptr; ++p) {
    InterfaceInfo info;
    info.name = p->if_name;
    std::string dir = "/sys/class/net/" + info.name + "/";
    unsigned long flags = 0;
    try {
      // The kernel writes flags as text like "0x1003", which has the up bit (0x1) but not the
      // loopback bit (0x8). stoul throws on empty text, as when an interface vanishes after being
      // listed; flags then stays 0 and the interface counts as down.
      flags = std::stoul(ReadSysFile(dir + "flags"), nullptr, 16);
    } catch (...) {
    }
    info.up = flags & IFF_UP;
    info.loopback = flags & IFF_LOOPBACK;
    std::string addr = ReadSysFile(dir + "address");
    // An address of "00:00:00:00:00:00", usual for loopback, leaves this false, as does an empty
    // one.
    bool nonzero = false;
    for (char c : addr)
      if (c != '0' && c != ':') nonzero = true;
    if (nonzero) info.hardware = addr;
    out.push_back(std::move(info));
  }
  if_freenameindex(list);
  return out;
}

}  // namespace

FlagResult App::GetInterfaces() {
  auto list = ListInterfaces();
  if (!list) return FlagResult::Fail(list.error());
  std::string names;
  // Interfaces that are down are listed too, as in "lo|eth0"; none at all gives success with an
  // empty text.
  for (const auto& i : *list) names += (names.empty() ? "" : "|") + i.name;
  return FlagResult::Ok(names);
}

FlagResult App::GetMacAddress() {
  auto list = ListInterfaces();
  if (!list) return FlagResult::Fail(list.error());
  for (const auto& i : *list)
    if (i.up && !i.loopback && !i.hardware.empty()) return FlagResult::Ok(i.hardware);
  // Second choice when no active interface has an address: the first one with any, even if down.
  // With eth0 down and wlan0 up, the loop above has already picked wlan0.
  for (const auto& i : *list)
    if (!i.hardware.empty()) return FlagResult::Ok(i.hardware);
  return FlagResult::Fail("mac address not found");
}

void App::ShowMainWindow() {
  if (window_) window_->ShowMainWindow();
}

void App::ShowDialog(const std::string& title, const std::string& message,
                     const std::string& kind) {
  if (window_) window_->ShowDialog(title, message, kind);
}

void App::ExitApp() {
  ShutdownCore();
  // Cleared before Quit, so that whatever reads the flag while the window closes already sees
  // false.
  Env().PreventExit.store(false);
  if (window_) window_->Quit();
}

void App::SetRestartHooks(RestartHooks hooks) {
  std::lock_guard lock(shell_mu_);
  restart_ = std::move(hooks);
}

FlagResult App::RestartApp() {
  RestartHooks hooks;
  {
    std::lock_guard lock(shell_mu_);
    // Copied so that the hooks run without shell_mu_ held and may use methods that lock it.
    hooks = restart_;
  }
  std::string program = ResolvePath(Env().AppName);
  // Checked before anything is shut down, so a missing or non-executable program leaves the core
  // running.
  if (access(program.c_str(), X_OK) != 0)
    return FlagResult::Fail("fork/exec " + program + ": " + std::strerror(errno));
  std::vector<std::string> words{program};
  words.insert(words.end(), hooks.args.begin(), hooks.args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until the spawn; the
  // null entry ends the list.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The core shutdown (DNS and proxy reset, SSL VPN off, ports closed) comes first: run after
  // the new process has started, it would undo the settings the new one makes and hold the
  // ports it needs.
  ShutdownCore();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the new process outlives this one and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  if (hooks.release_instance) hooks.release_instance();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    if (hooks.retake_instance) hooks.retake_instance();
    return FlagResult::Fail("fork/exec " + program + ": " + std::strerror(rc));
  }
  // The same ending as ExitApp without ShutdownCore, which has already run.
  Env().PreventExit.store(false);
  if (window_) window_->Quit();
  return FlagResult::Ok("Success");
}

void App::SetTray(std::shared_ptr<TrayControl> tray) {
  std::lock_guard lock(shell_mu_);
  tray_ = std::move(tray);
}

bool App::HasTray() {
  std::lock_guard lock(shell_mu_);
  // Shown runs with shell_mu_ held, so it must not call back into a method that takes that lock.
  return tray_ && tray_->Shown();
}

void App::UpdateTray(const Json& content) {
  std::shared_ptr<TrayControl> tray;
  {
    std::lock_guard lock(shell_mu_);
    // The copy keeps the tray alive through Update even if SetTray replaces it meanwhile, and lets
    // Update run without the lock.
    tray = tray_;
  }
  if (tray) tray->Update(content);
}

void App::UpdateTrayMenus(const Json& items) {
  std::shared_ptr<TrayControl> tray;
  {
    std::lock_guard lock(shell_mu_);
    tray = tray_;
  }
  if (tray) tray->SetMenus(items);
}

void App::UpdateTrayAndMenus(const Json& content, const Json& items) {
  UpdateTray(content);
  UpdateTrayMenus(items);
}

void App::RegisterMethods() {
  MethodTable& t = table_;
  // Window and environment.
  BindMember(t, "IsStartup", this, &App::IsStartup);
  BindMember(t, "RequestExitApp", this, &App::RequestExitApp);
  BindMember(t, "GetEnv", this, &App::GetEnv);
  BindMember(t, "GetInterfaces", this, &App::GetInterfaces);
  BindMember(t, "GetMacAddress", this, &App::GetMacAddress);
  BindMember(t, "ShowMainWindow", this, &App::ShowMainWindow);
  BindMember(t, "ShowDialog", this, &App::ShowDialog);
  BindMember(t, "ExitApp", this, &App::ExitApp);
  BindMember(t, "RestartApp", this, &App::RestartApp);
  BindMember(t, "HasTray", this, &App::HasTray);
  BindMember(t, "UpdateTray", this, &App::UpdateTray);
  BindMember(t, "UpdateTrayMenus", this, &App::UpdateTrayMenus);
  BindMember(t, "UpdateTrayAndMenus", this, &App::UpdateTrayAndMenus);
  // The dock exists on another desktop only.
  t.Bind("ShowDock", std::function<void(bool)>([](bool) {}));
  // Both dock names take their argument and do nothing, so a page that calls them works here as
  // well.
  t.Bind("BounceDock", std::function<void(bool)>([](bool) {}));
  // Files and archives.
  BindMember(t, "WriteFile", this, &App::WriteFile);
  BindMember(t, "ReadFile", this, &App::ReadFile);
  BindMember(t, "MoveFile", this, &App::MoveFile);
  BindMember(t, "RemoveFile", this, &App::RemoveFile);
  BindMember(t, "CopyFile", this, &App::CopyFile);
  BindMember(t, "MakeDir", this, &App::MakeDir);
  BindMember(t, "ReadDir", this, &App::ReadDir);
  BindMember(t, "OpenDir", this, &App::OpenDir);
  BindMember(t, "OpenURI", this, &App::OpenURI);
  BindMember(t, "AbsolutePath", this, &App::AbsolutePath);
  BindMember(t, "FileExists", this, &App::FileExists);
  BindMember(t, "UnzipZIPFile", this, &App::UnzipZIPFile);
  BindMember(t, "UnzipTarGZFile", this, &App::UnzipTarGZFile);
  BindMember(t, "UnzipGZFile", this, &App::UnzipGZFile);
  // Processes.
  BindMember(t, "Exec", this, &App::Exec);
  BindMember(t, "ExecBackground", this, &App::ExecBackground);
  BindMember(t, "ProcessInfo", this, &App::ProcessInfo);
  BindMember(t, "ProcessMemory", this, &App::ProcessMemory);
  BindMember(t, "KillProcess", this, &App::KillProcess);
  // HTTP.
  BindMember(t, "Requests", this, &App::Requests);
  BindMember(t, "Download", this, &App::Download);
  BindMember(t, "Upload", this, &App::Upload);
  // Local servers.
  BindMember(t, "StartServer", this, &App::StartServer);
  BindMember(t, "StopServer", this, &App::StopServer);
  BindMember(t, "ListServer", this, &App::ListServer);
  BindMember(t, "StartDashboard", this, &App::StartDashboard);
  // Network checks.
  BindMember(t, "CheckDNS", this, &App::CheckDNS);
  BindMember(t, "CheckTCP", this, &App::CheckTCP);
  BindMember(t, "CheckHTTP", this, &App::CheckHTTP);
  BindMember(t, "GetCurrentIP", this, &App::GetCurrentIP);
  // Geo-IP databases.
  BindMember(t, "OpenMMDB", this, &App::OpenMMDB);
  BindMember(t, "CloseMMDB", this, &App::CloseMMDB);
  BindMember(t, "QueryMMDB", this, &App::QueryMMDB);
  // Auto-start.
  BindMember(t, "EnableAutoStart", this, &App::EnableAutoStart);
  BindMember(t, "DisableAutoStart", this, &App::DisableAutoStart);
  BindMember(t, "IsAutoStartEnabled", this, &App::IsAutoStartEnabled);
  // The remaining groups join the same table while the constructor runs. Call reads the table
  // without a lock, so bindings belong here and not after construction.
  RegisterCoreMethods();
  RegisterNetworkMethods();
  RegisterLantrelMethods();
}

}  // namespace torvane::app::bridge
