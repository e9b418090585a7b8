// Costs of the runtime primitives that every connection pays for: channel hand-over between two
// tasks, select, spawning a task, arming and stopping a timer, making and cancelling contexts.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"

namespace torvane {
namespace {

// One round trip: a value to an echo task and back, over unbuffered or buffered channels.
void BM_ChanPingPong(benchmark::State& state) {
  Chan<int> ping(state.range(0)), pong(state.range(0));
  std::thread echo([&] {
    while (auto v = ping.Recv()) pong.Send(*v);
  });
  int i = 0;
  for (auto _ : state) {
    ping.Send(i++);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  echo.join();
}
BENCHMARK(BM_ChanPingPong)->Arg(0)->Arg(1)->UseRealTime();

// Values streamed one way through a buffered channel.
void BM_ChanStream(benchmark::State& state) {
  Chan<int> ch(state.range(0));
  std::thread sink([&] {
    while (ch.Recv()) {
    }
  });
  int i = 0;
  for (auto _ : state) ch.Send(i++);
  ch.Close();
  sink.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanStream)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// The deadline-emulation shape: a ready one-slot result raced against a deadline signal.
void BM_SelectReadyRecv(benchmark::State& state) {
  Chan<int> slot(1);
  auto deadline = std::make_shared<Signal>();
  for (auto _ : state) {
    slot.TrySend(1);
    int got = 0;
    Select().Recv(slot, [&](std::optional<int> v) { got = *v; }).Done(deadline).Run();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SelectReadyRecv);

void BM_GoAndWait(benchmark::State& state) {
  for (auto _ : state) {
    Signal done;
    StartTask("bench", [&] { done.Fire(); });
    done.Wait();
  }
}
BENCHMARK(BM_GoAndWait)->UseRealTime();

void BM_TimerArmStop(benchmark::State& state) {
  for (auto _ : state) {
    Timer t = AfterFunc(seconds(30), [] {});
    benchmark::DoNotOptimize(t.Stop());
  }
}
BENCHMARK(BM_TimerArmStop);

void BM_ContextTimeoutCancel(benchmark::State& state) {
  auto [parent, cancel_parent] = WithCancel(Background());
  for (auto _ : state) {
    auto [ctx, cancel] = WithTimeout(parent, seconds(30));
    cancel();
  }
  cancel_parent();
}
BENCHMARK(BM_ContextTimeoutCancel);

}  // namespace
}  // namespace torvane

BENCHMARK_MAIN();
