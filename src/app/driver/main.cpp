// tarnwell-bridge: the application object without a window, driven as the page drives it.
// Reads one JSON object a line on standard input:
//   {"id": 1, "method": "GetEnv", "args": [""]}   a call (the id is echoed, any JSON value)
//   {"emit": "ui:log", "data": ["hello", "warning"]}   an event the page emits
// and writes one JSON object a line on standard output:
//   {"id": 1, "result": ...} or {"id": 1, "error": "text"}   the end of a call
//   {"event": "name", "data": [...]}                      an event sent to the page
// Calls run concurrently, each on a task of its own. At the end of the input the driver waits
// for the calls in flight, then exits.
//
//   tarnwell-bridge [--base-path DIR]   DIR stands for the executable's folder
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/bridge/app.h"
#include "app/bridge/applog.h"
#include "core/common/encoding/json.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"

namespace bridge = torvane::app::bridge;
using torvane::Json;

namespace {

std::mutex g_out_mu;

void WriteLine(const Json& j) {
  std::string line = torvane::DumpJson(j, false);
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// The application object lives as long as the process (its background tasks refer to it); a
// global keeps it reachable to the end.
bridge::App* g_bridge_app = nullptr;

int main(int argc, char** argv) {
  std::string base;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--base-path" && i + 1 < argc) {
      base = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tarnwell-bridge [--base-path DIR]\n");
      return 2;
    }
  }
  bridge::InitEnv(base);
  bridge::InitAppLogger();
  auto window =
      std::make_shared<bridge::HeadlessWindow>([](std::string_view name, const Json& values) {
        WriteLine(Json{{"event", name}, {"data", values}});
      });
  g_bridge_app = new bridge::App(window);
  bridge::App& app = *g_bridge_app;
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
  app.ShutdownRuntimeLogging();
  return 0;
}
