// The whole configuration pipeline on a large configuration: 10,000 proxies, 100 groups of 50
// members each and 50,000 rules, read and parsed into the configuration the executor applies.
// Reports the time of reading alone, of parsing a read record, and of both, with the heap the
// parsed configuration keeps and the process's peak resident size.
//
// Group kinds register with the pipeline from their own subsystem; here a stand-in builder that
// makes one named outbound per group keeps the dependency sort, the option decoding and the
// group table in the measured path.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <string>

#include "core/adapter/outbound/reject.h"
#include "core/log/log.h"
#include "core/parse/config.h"

namespace {

using namespace torvane;

constexpr int kProxies = 10000;
constexpr int kGroups = 100;
constexpr int kRules = 50000;

const std::string& LargeConfig() {
  static const std::string text = [] {
    std::string s;
    s.reserve(8 << 20);
    s += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: silent\n";
    s += "x-socks: &socks {type: socks5, port: 1080, username: u, password: secret-password, udp: "
         "true}\n";
    s += "proxies:\n";
    for (int i = 0; i < kProxies; ++i) {
      std::string n = std::to_string(i);
      if (i % 2 == 0) {
        s += "  - <<: *socks\n    name: socks-" + n + "\n    server: s" + n + ".example.com\n";
      } else {
        s += "  - {name: http-" + n + ", type: http, server: h" + n +
             ".example.com, port: 3128, headers: {X-Client: bench}}\n";
      }
    }
    s += "proxy-groups:\n";
    for (int g = 0; g < kGroups; ++g) {
      s += "  - name: group-" + std::to_string(g) +
           "\n    type: url-test\n    url: http://www.example.com/generate_204\n"
           "    interval: 300\n    proxies:\n";
      // Every group but the last also lists the next one, so the sort has a chain to order.
      if (g + 1 < kGroups) s += "      - group-" + std::to_string(g + 1) + "\n";
      for (int k = 0; k < 50; ++k)
        s += "      - socks-" + std::to_string((g * 50 + k) * 2 % kProxies) + "\n";
    }
    s += "rules:\n";
    for (int r = 0; r < kRules; ++r) {
      std::string n = std::to_string(r);
      switch (r % 4) {
        case 0:
          s += "  - DOMAIN-SUFFIX,site" + n + ".example.com,group-" + std::to_string(r % kGroups) +
               "\n";
          break;
        case 1: s += "  - DOMAIN,host" + n + ".example.org,DIRECT\n"; break;
        case 2:
          s += "  - IP-CIDR,10." + std::to_string(r % 256) + "." + std::to_string(r / 256 % 256) +
               ".0/24,DIRECT,no-resolve\n";
          break;
        default: s += "  - DOMAIN-KEYWORD,kw" + n + ",REJECT\n"; break;
      }
    }
    s += "  - MATCH,group-0\n";
    return s;
  }();
  return text;
}

void RegisterStandInGroups() {
  config::SectionBuilders b;
  b.ParseProxyGroup = [](const yaml::Node& mapping, config::ProxyTable&, config::ProviderTable&,
                         const std::vector<std::string>&,
                         const std::vector<std::string>&) -> Result<constant::ProxyAdapterPtr> {
    adapter::outbound::RejectOption opt;
    opt.Name = mapping.Find("name")->Text();
    return constant::ProxyAdapterPtr(adapter::outbound::NewRejectWithOption(opt));
  };
  config::SetSectionBuilders(std::move(b));
}

double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double HeapInUseMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

void Setup() {
  log::SetLevel(log::LogLevel::SILENT);
  RegisterStandInGroups();
  (void)LargeConfig();
}

void BM_UnmarshalOnly(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    auto raw = config::UnmarshalRawConfig(LargeConfig());
    if (!raw.ok()) state.SkipWithError(raw.error().Text().c_str());
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_UnmarshalOnly)->Unit(benchmark::kMillisecond);

void BM_ParseRawConfig(benchmark::State& state) {
  Setup();
  auto raw = config::UnmarshalRawConfig(LargeConfig());
  if (!raw.ok()) {
    state.SkipWithError(raw.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    config::RawConfig copy = *raw;
    state.ResumeTiming();
    auto cfg = config::ParseRawConfig(std::move(copy));
    if (!cfg.ok()) state.SkipWithError(cfg.error().Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ParseRawConfig)->Unit(benchmark::kMillisecond);

void BM_ParseWholeText(benchmark::State& state) {
  Setup();
  double kept = 0;
  for (auto _ : state) {
    const double before = HeapInUseMiB();
    auto cfg = config::Parse(LargeConfig());
    if (!cfg.ok()) state.SkipWithError(cfg.error().Text().c_str());
    kept = HeapInUseMiB() - before;
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["config_heap_MiB"] = kept;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["proxies"] = kProxies;
  state.counters["rules"] = kRules;
}
BENCHMARK(BM_ParseWholeText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
