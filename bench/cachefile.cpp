// The cache file on the paths that run often: a new fake-IP mapping (two writes, each a committed
// transaction), a fake-IP lookup, and a dashboard write with many stored documents (the write
// walks the whole storage bucket to keep its limits).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "core/common/encoding/format.h"
#include "core/component/cachefile/cachefile.h"
#include "core/log/log.h"

namespace {

using torvane::Format;
using torvane::component::cachefile::CacheFile;
namespace net = torvane::net;

std::string TempFile() {
  std::string dir = "/tmp/bench-cachefile-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  return dir + "/cache.db";
}

void BM_FakeIpNewMapping(benchmark::State& state) {
  torvane::log::SetLevel(torvane::log::LogLevel::SILENT);
  CacheFile cf(TempFile());
  auto store = cf.FakeIpStore();
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    net::IP ip = net::IP::V4(198, 18, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
    std::string host = Format("host-%d.example.com", n);
    store.PutByIP(ip, host);
    store.PutByHost(host, ip);
  }
}
BENCHMARK(BM_FakeIpNewMapping);

void BM_FakeIpLookup(benchmark::State& state) {
  CacheFile cf(TempFile());
  auto store = cf.FakeIpStore();
  for (int i = 0; i < 1000; ++i)
    store.PutByHost(Format("host-%d.example.com", i), net::IP::V4(198, 18, 0, 4));
  int i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(store.GetByHost(Format("host-%d.example.com", i++ % 1000)));
}
BENCHMARK(BM_FakeIpLookup);

void BM_StorageWrite(benchmark::State& state) {
  CacheFile cf(TempFile());
  const int docs = static_cast<int>(state.range(0));
  for (int i = 0; i < docs; ++i) cf.SetStorage(Format("doc-%d", i), std::string(32, 'x'));
  for (auto _ : state) cf.SetStorage("doc-0", std::string(32, 'y'));
}
BENCHMARK(BM_StorageWrite)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
