// tarnwell-bridge: the application object without a window, driven as the page drives it.
// Reads one JSON object a line on standard input:
//   {"id": 1, "method": "GetEnv", "args": [""]}   a call (the id is echoed, any JSON value)
//   {"emit": "ui:log", "data": ["hello", "warning"]}   an event the page emits
// and writes one JSON object a line on standard output (anything else the process prints there,
// such as the core's log, is sent to standard error):
//   {"id": 1, "result": ...} or {"id": 1, "error": "text"}   the end of a call
//   {"event": "name", "data": [...]}                      an event sent to the page
// Calls run concurrently, each on a task of its own. At the end of the input the driver waits
// for the calls in flight, then exits.
//
// A line {"event": "onMenuItemClick", "data": ["x"]} sends an event to the page, as the shell
// does (a tray click, say); the page's tray menus come out as {"tray": [...]} lines.
//
//   tarnwell-bridge [--base-path DIR] [--carried DIR] [--time-server HOST:PORT]
//                   [--resolv-conf FILE] [--dns-state DIR] [--shutdown-watcher]
//                   [--websocket PAGE_DIR [--port N]] [--no-tray]
//     --base-path    stands for the executable's folder
//     --carried      the folder whose ".config" tree InitializeCore copies into the home folder
//     --time-server  the NTP server of SyncClockOffset
//     --resolv-conf  the file SetSystemDNS rewrites without systemd-resolved (/etc/resolv.conf)
//     --dns-state    where the DNS settings it changed are saved (data/dns below the base path)
//     --shutdown-watcher  runs ShutdownCore once at the session's end or on SIGTERM/SIGINT,
//                    as the application does (reported on standard error)
//     --websocket    also serves PAGE_DIR and the same calls and events on a WebSocket at
//                    127.0.0.1 (port N, default a free one) for a browser; the first output
//                    line is {"websocket": URL, "origin": ..., "token": ...}. The socket needs
//                    the random token and the page's own origin.
//     --no-tray      stands for a desktop without a tray host (HasTray answers false)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/bridge/app.h"
#include "app/bridge/applog.h"
#include "app/bridge/window.h"
#include "app/driver/ws_host.h"
#include "app/utils/shutdown/shutdown.h"
#include "core/common/encoding/json.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "host/glue.h"

namespace bridge = torvane::app::bridge;
using torvane::Json;

namespace {

std::mutex g_out_mu;
// The protocol's channel: the original standard output. Everything else that prints to
// standard output (the core's log, say) goes to standard error instead.
FILE* g_out = stdout;

void SeparateProtocolOutput() {
  int fd = dup(STDOUT_FILENO);
  if (fd < 0) return;
  FILE* f = fdopen(fd, "w");
  if (!f) return;
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  g_out = f;
}

void WriteLine(const Json& j) {
  std::string line = torvane::DumpJson(j, false);
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), g_out);
  std::fputc('\n', g_out);
  std::fflush(g_out);
}

// The page's tray menus, shown as output lines.
class LineTray : public bridge::TrayControl {
 public:
  explicit LineTray(bool shown) : shown_(shown) {}
  void Update(const Json& content) override { WriteLine(Json{{"tray-content", content}}); }
  void SetMenus(const Json& items) override { WriteLine(Json{{"tray", items}}); }
  bool Shown() const override { return shown_; }

 private:
  bool shown_;
};

std::shared_ptr<torvane::app::driver::WsHost> g_ws_host;
std::mutex g_ws_mu;

}  // namespace

// The application object lives as long as the process (its background tasks refer to it); a
// global keeps it reachable to the end.
bridge::App* g_bridge_app = nullptr;

int main(int argc, char** argv) {
  std::string base, carried, time_server, resolv_conf, dns_state;
  bool watch_shutdown = false, tray_shown = true;
  std::string ws_page;
  int ws_port = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--base-path" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--carried" && i + 1 < argc) {
      carried = argv[++i];
    } else if (a == "--time-server" && i + 1 < argc) {
      time_server = argv[++i];
    } else if (a == "--resolv-conf" && i + 1 < argc) {
      resolv_conf = argv[++i];
    } else if (a == "--dns-state" && i + 1 < argc) {
      dns_state = argv[++i];
    } else if (a == "--websocket" && i + 1 < argc) {
      ws_page = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      ws_port = std::atoi(argv[++i]);
    } else if (a == "--shutdown-watcher") {
      watch_shutdown = true;
    } else if (a == "--no-tray") {
      tray_shown = false;
    } else {
      std::fprintf(stderr,
                   "usage: tarnwell-bridge [--base-path DIR] [--carried DIR] "
                   "[--time-server HOST:PORT] [--resolv-conf FILE] [--dns-state DIR] "
                   "[--shutdown-watcher] [--websocket PAGE_DIR [--port N]] [--no-tray]\n");
      return 2;
    }
  }
  torvane::host::HostCore();  // the core this process runs, before anything touches it
  SeparateProtocolOutput();
  bridge::InitEnv(base);
  bridge::InitAppLogger();
  auto window =
      std::make_shared<bridge::HeadlessWindow>([](std::string_view name, const Json& values) {
        WriteLine(Json{{"event", name}, {"data", values}});
        std::shared_ptr<torvane::app::driver::WsHost> host;
        {
          std::lock_guard lock(g_ws_mu);
          host = g_ws_host;
        }
        if (host) host->Broadcast(name, values);
      });
  g_bridge_app = new bridge::App(window);
  bridge::App& app = *g_bridge_app;
  if (!carried.empty()) app.SetCarriedDataDir(carried);
  if (!time_server.empty()) app.SetTimeServer(time_server);
  app.SetDnsPaths(resolv_conf, dns_state);
  // As the application starts: what a killed run changed is undone, and the control API's
  // restart resets the system settings before the program replaces itself.
  app.ResetSystemNetwork();
  app.InstallRestartRoute();
  if (watch_shutdown) {
    torvane::app::shutdown::Register([&app](std::string_view event) {
      bridge::RecoverBoundary("shutdown", [&app] { app.ShutdownCore(); });
      std::fprintf(stderr, "shutdown watcher: %.*s\n", static_cast<int>(event.size()),
                   event.data());
      std::fflush(stderr);
    });
    torvane::Error e = torvane::app::shutdown::Start();
    std::fprintf(stderr, "shutdown watcher: %s\n",
                 e ? ("logind unavailable: " + e.Text()).c_str() : "watching logind");
    std::fflush(stderr);
  }
  app.SetTray(std::make_shared<LineTray>(tray_shown));
  if (!ws_page.empty()) {
    auto host = torvane::app::driver::WsHost::Start(&app, ws_page, ws_port);
    if (!host) {
      std::fprintf(stderr, "tarnwell-bridge: page host: %s\n", host.error().Text().c_str());
      return 1;
    }
    {
      std::lock_guard lock(g_ws_mu);
      g_ws_host = *host;
    }
    WriteLine(Json{{"websocket", (*host)->PageUrl()},
                   {"origin", (*host)->Origin()},
                   {"token", (*host)->Token()}});
  }
  app.SetPageReady();
  app.SetupRuntimeLogWatchers();

  torvane::WaitGroup inflight;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = torvane::ParseJson(line);
    if (!parsed || !parsed->is_object()) {
      WriteLine(Json{{"error", "bad input line: " + (parsed ? std::string("not an object")
                                                            : parsed.error().Text())}});
      continue;
    }
    Json msg = std::move(*parsed);
    if (msg.contains("emit")) {
      if (!msg["emit"].is_string()) {
        WriteLine(Json{{"error", "emit takes an event name"}});
        continue;
      }
      app.OnPageEvent(msg["emit"].get<std::string>(), msg.value("data", Json::array()));
      continue;
    }
    if (msg.contains("event")) {
      if (!msg["event"].is_string()) {
        WriteLine(Json{{"error", "event takes an event name"}});
        continue;
      }
      app.Emit(msg["event"].get<std::string>(), msg.value("data", Json::array()));
      continue;
    }
    Json id = msg.value("id", Json());
    if (!msg.contains("method") || !msg["method"].is_string()) {
      WriteLine(Json{{"id", id}, {"error", "a call needs a method name"}});
      continue;
    }
    inflight.Add(1);
    torvane::StartTask("bridge-call", [&app, &inflight, id, msg = std::move(msg)] {
      auto result = torvane::runtime::RunBlocking([&] {
        return app.Call(msg["method"].get<std::string>(), msg.value("args", Json::array()));
      });
      if (result)
        WriteLine(Json{{"id", id}, {"result", *result}});
      else
        WriteLine(Json{{"id", id}, {"error", result.error().Text()}});
      inflight.Done();
    });
  }
  inflight.Wait();
  {
    std::lock_guard lock(g_ws_mu);
    if (g_ws_host) g_ws_host->Close();
    g_ws_host.reset();
  }
  app.ShutdownRuntimeLogging();
  return 0;
}
