// Proxy providers at scale: a base64 subscription of 10,000 share links of mixed kinds through
// the converter; a provider file of 10,000 SOCKS5 and HTTP proxies through the content parser,
// next to the same 10,000 entries in a configuration's "proxies" through the whole parse
// pipeline; and an unchanged refresh of that provider file (read, hash, nothing parsed).
// Peak resident memory is reported after each run (ru_maxrss, so it only grows in one process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/adapter/convert/convert.h"
#include "core/adapter/provider/parse.h"
#include "core/adapter/provider/provider.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/parse/config.h"

namespace {

using namespace torvane;

// Generates its inputs in memory and times how fast the converter, the provider parser, the
// configuration parser and the provider refresh get through them. ProxyEntries() feeds the last
// three, so their figures rest on the same text, while LinkSubscription() feeds the converter
// alone. Each benchmark checks its result inside or after the loop, so a run that loses entries is
// reported as an error and not as a good time. The refresh case also needs a scratch folder as
// home directory for its duration.
constexpr int kCount = 10000;

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB.
double PeakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Older bits shift out of the top of acc, which does no harm: at most 4 bits are left over
    // between bytes, so no more than 12 are ever needed.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The leftover bits are filled with zeros on the right. For "Ma" the loop emits T and W and
  // keeps 0001, which becomes 000100, or E; padding then gives "TWE=".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

const std::string& LinkSubscription() {
  static const std::string body = [] {
    std::string links;
    for (int i = 0; i < kCount; ++i) {
      const std::string host = "n" + std::to_string(i) + ".example";
      // Six kinds in turn. Kinds 0 to 3 occur 1667 times and the last two 1666 times. Hosts are
      // unique, but only the ss links carry the index in their name, so the converter also meets
      // repeated names and must still return an entry for each.
      switch (i % 6) {
        case 0:
          links += "ss://YWVzLTEyOC1nY206cGFzcw@" + host + ":8388#ss" + std::to_string(i);
          break;
        case 1: links += "trojan://pw@" + host + ":443?sni=s&type=ws&path=%2Fw#tr"; break;
        case 2:
          links += "vless://11111111-2222-3333-4444-555555555555@" + host +
                   ":443?security=reality&pbk=k&sid=1&type=grpc&serviceName=g#vl";
          break;
        case 3: links += "hy2://secret@" + host + ":443?sni=s#hy"; break;
        case 4: links += "socks5://u:p@" + host + ":1080#socks"; break;
        default: links += "https://u:p@" + host + ":443#web"; break;
      }
      links += "\r\n";
    }
    return Base64(links);
  }();
  return body;
}

// Even entries are SOCKS5 and odd ones HTTP: entry 0 is s0 on port 1024, entry 1 is h1 on port
// 1025, and the last uses port 11023. The top-level "proxies" key makes the text valid both as a
// provider file and as a configuration.
std::string ProxyEntries() {
  std::string out = "proxies:\n";
  for (int i = 0; i < kCount; ++i) {
    out += i % 2 ? "  - {name: h" : "  - {name: s";
    out += std::to_string(i) + (i % 2 ? ", type: http" : ", type: socks5") +
           ", server: 127.0.0.1, port: " + std::to_string(1024 + i % 60000) + "}\n";
  }
  return out;
}

void BM_ConvertLinks(benchmark::State& state) {
  const std::string& body = LinkSubscription();
  for (auto _ : state) {
    auto maps = convert::ConvertsV2Ray(body);
    if (!maps.ok() || maps->size() != kCount) state.SkipWithError("conversion lost links");
    benchmark::DoNotOptimize(maps);
  }
  state.counters["links"] = kCount;
  state.counters["body_KiB"] = static_cast<double>(body.size()) / 1024.0;
  state.counters["peak_rss_MiB"] = PeakMiB();
}
BENCHMARK(BM_ConvertLinks)->Unit(benchmark::kMillisecond);

void BM_ProviderFileParse(benchmark::State& state) {
  const std::string text = ProxyEntries();
  // The parser is made once outside the loop, so only its calls on the text are timed, together
  // with the release of each result.
  auto parser = adapter::provider::NewProxiesParser({.ProviderName = "bench"});
  for (auto _ : state) {
    auto proxies = (*parser)(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!proxies.ok() || proxies->size() != kCount) state.SkipWithError("parse lost proxies");
    benchmark::DoNotOptimize(proxies);
  }
  state.counters["peak_rss_MiB"] = PeakMiB();
}
BENCHMARK(BM_ProviderFileParse)->Unit(benchmark::kMillisecond);

void BM_ConfigProxiesPipeline(benchmark::State& state) {
  const std::string text = ProxyEntries();
  for (auto _ : state) {
    auto cfg = config::Parse(text);
    if (!cfg.ok()) state.SkipWithError(cfg.error().Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["peak_rss_MiB"] = PeakMiB();
}
BENCHMARK(BM_ConfigProxiesPipeline)->Unit(benchmark::kMillisecond);

void BM_ProviderUnchangedRefresh(benchmark::State& state) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char folder[] = "/tmp/bench-providers-XXXXXX";
  if (mkdtemp(folder) == nullptr) return state.SkipWithError("no scratch folder");
  // The home directory is shared by the whole process. It is saved here and put back below, and in
  // between the relative path list.yaml leads to the scratch file.
  const std::string saved = constant::Path().HomeDir();
  constant::Path().SetHomeDir(folder);
  std::ofstream(std::string(folder) + "/list.yaml") << ProxyEntries();
  auto mapping = yaml::Parse("{type: file, path: list.yaml}");
  auto provider = adapter::provider::ParseProxyProvider("bench", *mapping, nullptr);
  auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(*provider);
  // The first load does the parsing outside the timed loop, so the loop measures only refreshes of
  // unchanged content.
  if (!set || set->Load()) return state.SkipWithError("provider did not load");
  for (auto _ : state) {
    if (set->Update()) state.SkipWithError("refresh failed");
  }
  // The load sets version 1; a higher number would mean that some refresh had taken the file as
  // changed.
  if (set->Version() != 1) state.SkipWithError("an unchanged refresh raised the version");
  constant::Path().SetHomeDir(saved);
  std::remove((std::string(folder) + "/list.yaml").c_str());
  rmdir(folder);
}
BENCHMARK(BM_ProviderUnchangedRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own, in place of the library's macro, silences the log before any benchmark runs,
// so that log output does not count in the timings.
int main(int argc, char** argv) {
  log::SetLevel(log::LogLevel::SILENT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
