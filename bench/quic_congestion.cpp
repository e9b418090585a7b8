// The congestion controllers over a simulated bottleneck (20 Mbit/s, 25 ms each way, a 50 ms
// tail-drop queue, random loss of 0 to 10 %), 30 simulated seconds per run on a fake clock:
// goodput, what was sent per byte delivered, and the CPU time the controller and the simulation
// take per delivered packet. A model, not a network: the transfer over the QUIC stack between
// two namespaces belongs beside the stack.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

#include "core/transport/quic/congestion/brutal.h"
#include "core/transport/quic/congestion/select.h"
#include "core/transport/quic/congestion/trace_driver.h"

namespace {

using namespace torvane;
using namespace torvane::transport::quic::congestion;

struct Controller {
  const char* label;
  const char* name;
  const char* profile;
};

constexpr Controller kControllers[] = {
    {"cubic", "cubic", ""},
    {"new_reno", "new_reno", ""},
    {"bbr_selvane_v1", "bbr_selvane_v1", ""},
    {"bbr/standard", "bbr", "standard"},
    {"bbr/aggressive", "bbr", "aggressive"},
    {"bbr/conservative", "bbr", "conservative"},
    {"brutal@20Mbit", nullptr, ""},
};
constexpr double kLoss[] = {0, 0.01, 0.02, 0.05, 0.10};

void BM_Goodput(benchmark::State& state) {
  const Controller& c = kControllers[state.range(0)];
  LinkOptions o;
  o.rate = 20000000;
  o.rtt = milliseconds(50);
  o.loss = kLoss[state.range(1)];
  o.duration = seconds(30);
  LinkResult r;
  double cpuSeconds = 0;
  for (auto _ : state) {
    std::unique_ptr<CongestionControl> cc =
        c.name != nullptr ? NewCongestionController(c.name, 1200, 0, c.profile)
                          : NewBrutalSender(static_cast<ByteCount>(o.rate / 8));
    std::clock_t start = std::clock();
    r = SimulateLink(*cc, o);
    cpuSeconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  }
  state.SetLabel(std::string(c.label) + " loss " + std::to_string(o.loss * 100).substr(0, 4) + "%");
  state.counters["goodput_Mbit"] = static_cast<double>(r.goodput) / 1e6;
  state.counters["share_of_link"] = static_cast<double>(r.goodput) / static_cast<double>(o.rate);
  state.counters["sent_per_delivered"] =
      static_cast<double>(r.sent) / static_cast<double>(std::max<ByteCount>(1, r.delivered));
  // Sent packets cost the controller as much as delivered ones: per sent packet.
  state.counters["cpu_ns_per_packet"] = cpuSeconds * 1e9 / static_cast<double>(r.sent / 1200);
}

BENCHMARK(BM_Goodput)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
