// Costs of a core log call on the connection path: a line below the current level with nobody
// subscribed (the common case: it reaches no one), the same line with a subscriber listening,
// and a spawned task (naming and wake-up of a pooled thread).
#include <benchmark/benchmark.h>

#include <string>

#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"

namespace torvane {
namespace {

void LogConnectionLine() {
  std::string src = "127.0.0.2:53124", dst = "127.0.0.1:8080";
  log::Infoln("[%s] %s --> %s match %s using %s", "TCP", src, dst, "Match", "DIRECT");
}

// Below the level, no subscriber.
void BM_LogSuppressedUnheard(benchmark::State& state) {
  log::SetLevel(log::LogLevel::WARNING);
  for (auto _ : state) LogConnectionLine();
  log::SetLevel(log::LogLevel::INFO);
}
BENCHMARK(BM_LogSuppressedUnheard)->UseRealTime();

// Below the level, one subscriber that drains its queue.
void BM_LogSuppressedHeard(benchmark::State& state) {
  log::SetLevel(log::LogLevel::WARNING);
  auto sub = log::Subscribe().value();
  Signal drained;
  StartTask("bench-log-reader", [sub, &drained] {
    while (sub->Recv()) {
    }
    drained.Fire();
  });
  for (auto _ : state) LogConnectionLine();
  log::UnSubscribe(sub);
  drained.Wait();
  log::SetLevel(log::LogLevel::INFO);
}
BENCHMARK(BM_LogSuppressedHeard)->UseRealTime();

// StartTask, then wait for the task to run; tasks alternate between two names like a connection's.
void BM_GoAndWaitTwoNames(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Signal done;
    StartTask(++i % 2 ? "relay" : "tunnel-peek", [&] { done.Fire(); });
    done.Wait();
  }
}
BENCHMARK(BM_GoAndWaitTwoNames)->UseRealTime();

}  // namespace
}  // namespace torvane

BENCHMARK_MAIN();
