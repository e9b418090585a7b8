// The desktop application's start: the application object in a window with the page, a tray
// icon, the single-instance lock and the shutdown watcher.
//
//   tarnwell [--page DIR] [--instance-key KEY] [--inspector] [ARGUMENT...]
//     --page          the page folder the window serves (default: "page" beside the executable,
//                     the installed share/tarnwell/page, or the source tree's build/ui/page)
//     --instance-key  the single-instance key (default: the executable's name); launches with
//                     the same key and user share one instance
//     --inspector     allows the web inspector (always on in debug builds; also
//                     TARNWELL_INSPECTOR=1)
// A launch while an instance runs hands its arguments to it ("onLaunchApp") and ends.
#include "app/window/application.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bridge/app.h"
#include "app/bridge/applog.h"
#include "app/shell/instance.h"
#include "app/shell/page.h"
#include "app/tray/tray.h"
#include "app/utils/shutdown/shutdown.h"
#include "app/window/indicator.h"
#include "app/window/shell_window.h"
#include "core/common/encoding/json.h"
#include "host/glue.h"

namespace torvane::app::window {

namespace {

// The application object lives as long as the process (its background tasks refer to it).
bridge::App* g_app = nullptr;

// Second launches: brought forward and told to the page ("onLaunchApp" with the arguments).
class LaunchInbox {
 public:
  void Take(shell::Launch launch) {
    std::unique_lock lock(mu_);
    if (!app_) {
      pending_.push_back(std::move(launch));
      return;
    }
    bridge::App* app = app_;
    lock.unlock();
    Deliver(*app, launch);
  }
  void Attach(bridge::App* app) {
    std::vector<shell::Launch> pending;
    {
      std::lock_guard lock(mu_);
      app_ = app;
      pending.swap(pending_);
    }
    for (const auto& l : pending) Deliver(*app, l);
  }

 private:
  static void Deliver(bridge::App& app, const shell::Launch& launch) {
    bridge::RecoverBoundary("window.on_second_instance_launch", [&] {
      app.ShowMainWindow();
      app.EmitAsync("onLaunchApp", Json::array({Json(launch.args)}));
    });
  }

  std::mutex mu_;
  bridge::App* app_ = nullptr;
  std::vector<shell::Launch> pending_;
};

}  // namespace

int RunApplication(int argc, char** argv) {
  host::HostCore();  // the core this process runs, before anything touches it
  std::string page, key;
  bool inspector = false;
#ifndef NDEBUG
  inspector = true;
#endif
  if (const char* v = std::getenv("TARNWELL_INSPECTOR"); v && std::string(v) == "1")
    inspector = true;
  std::vector<std::string> own;  // the shell's options, kept for a restart
  shell::Launch launch;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--page" && i + 1 < argc) {
      page = argv[++i];
      own.insert(own.end(), {"--page", page});
    } else if (a == "--instance-key" && i + 1 < argc) {
      key = argv[++i];
      own.insert(own.end(), {"--instance-key", key});
    } else if (a == "--inspector") {
      inspector = true;
      own.push_back(a);
    } else {
      launch.args.push_back(a);
    }
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) launch.cwd = cwd;

  bridge::InitEnv();
  bridge::EnvResult& env = bridge::Env();
  if (env.AppName.empty()) {
    std::fprintf(stderr, "Error: cannot find the running executable\n");
    return 1;
  }
  for (const auto& a : launch.args)
    if (a == "tasksch") env.FromTaskSch = true;
  if (key.empty()) key = env.AppName;

  std::unique_ptr<shell::InstanceLock> lock;
  auto outcome =
      shell::InstanceLock::Acquire(shell::InstanceSocketName(getuid(), key), launch, &lock);
  if (!outcome) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().Text().c_str());
    return 1;
  }
  if (*outcome == shell::InstanceLock::Outcome::kHandedOver) return 0;
  // Hand-overs are taken from now on, so that a launch during the start-up is not kept waiting;
  // those that come before the application object exists are delivered once it does.
  auto launches = std::make_shared<LaunchInbox>();
  lock->Serve([launches](shell::Launch l) { launches->Take(std::move(l)); });

  if (!InitToolkit(&argc, &argv)) {
    std::fprintf(stderr, "Error: tarnwell needs a display (set DISPLAY or WAYLAND_DISPLAY)\n");
    return 1;
  }
  bridge::InitAppLogger();
#ifndef TARNWELL_BUILT_PAGE
#define TARNWELL_BUILT_PAGE ""
#endif
  // Without --page and without a page folder the window shows the page it carries.
  if (page.empty()) page = shell::DefaultPageDir(env.BasePath, TARNWELL_BUILT_PAGE);
  if (!page.empty() && access((page + "/index.html").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "Error: no page at %s (index.html missing)\n", page.c_str());
    return 1;
  }

  auto win = std::make_shared<ShellWindow>(WindowOptions{page, env.AppDisplayName, inspector});
  g_app = new bridge::App(win);
  bridge::App& app = *g_app;
  win->SetApp(&app);
  shell::InstanceLock* held = lock.get();
  app.SetRestartHooks({own, [held] { held->Release(); }, [held] { (void)held->Retake(); }});
  app.InstallRestartRoute();

  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::string icon_dir = std::string(runtime_dir && *runtime_dir ? runtime_dir : "/tmp") +
                         "/tarnwell-" + std::to_string(getpid());
  auto host = MakeDesktopTrayHost(key, icon_dir);
  auto tray = std::make_shared<torvane::app::tray::Tray>(app, win, host);
  app.SetTray(tray);
  tray->Ready({});

  // The end of the session (logind) or SIGTERM/SIGINT: the core is shut down once (system proxy
  // and DNS given back, listeners closed) before the process ends.
  torvane::app::shutdown::Register([&app](std::string_view event) {
    bridge::RecoverBoundary("shutdown", [&app] { app.ShutdownCore(); });
    std::fprintf(stderr, "shutdown watcher: %.*s\n", static_cast<int>(event.size()), event.data());
    std::fflush(stderr);
  });

  launches->Attach(&app);

  win->SetCallbacks({
      .on_startup =
          [&app, host] {
            // What a killed run left of the system proxy and DNS, given back while WebKit's
            // processes start (the page's calls wait for it).
            app.ResetSystemNetwork();
            (void)torvane::app::shutdown::Start();
            app.SetupRuntimeLogWatchers();
            host->Start();
          },
      .on_before_close =
          [&app, host] {
            if (bridge::Env().PreventExit.load()) {
              // Without a tray icon a hidden window could never come back: closing it asks the
              // page to end the program (it stops the core, then calls ExitApp).
              if (!app.HasTray()) app.RequestExitApp();
              return true;
            }
            app.ShutdownRuntimeLogging();
            host->Stop();
            return false;
          },
  });
  int rc = win->Run();
  lock->Release();
  std::fflush(nullptr);
  // Tasks of the application object may still run; end without tearing it down under them.
  std::_Exit(rc);
}

}  // namespace torvane::app::window
