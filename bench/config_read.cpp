// Reading a large configuration: 10,000 proxies (with anchors and merge keys, as subscription
// configurations are written), 100 groups and 50,000 rules. Reports the time of each stage and
// the memory: the heap the read record keeps and the process's peak resident size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/encoding/structure/decoder.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/config/raw_config.h"

namespace {

using namespace torvane;
using structure::Field;
using structure::RecordInfo;

// Generates one synthetic YAML configuration in memory and times three stages on it: parsing the
// text into a YAML document, unmarshalling it into a raw record, and decoding that record's proxy
// mappings into a typed struct. The benchmarks share the text but build their own documents and
// records from it, so they do not depend on each other's order. The unmarshal stage also checks
// the proxy and rule counts and publishes the memory counters. The decode stage unmarshals once
// before its loop, so only the decoding is timed there.
constexpr int kProxies = 10000;
constexpr int kGroups = 100;
constexpr int kRules = 50000;

// The static string is filled by the lambda on the first call, and later calls return a reference
// to the same text. Callers fetch it before their timing loop so that generation is not measured.
const std::string& LargeConfig() {
  static const std::string text = [] {
    std::string s;
    // 8 << 20 is 8,388,608 bytes, reserved once so that the many small appends do not keep
    // regrowing the string.
    s.reserve(8 << 20);
    s += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
    s += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: "
         "[https://doh.example/dns-query]\n";
    // Holds the mapping that the even-numbered proxies merge. A YAML anchor must appear before the
    // aliases that use it, so this line has to stay ahead of the proxies section.
    s += "x-ss: &ss {type: ss, cipher: aes-128-gcm, password: secret-password, udp: true}\n";
    s += "proxies:\n";
    for (int i = 0; i < kProxies; ++i) {
      std::string n = std::to_string(i);
      // Even indexes give block-style entries that merge the anchor, odd ones give flow-style
      // entries with nested mappings, so both YAML styles are exercised: ss-0, vm-1, ss-2 and so
      // on.
      if (i % 2 == 0) {
        // The merged mapping has no port, so each entry brings its own: proxy 0 gets 10000 and
        // proxy 9998 gets 19998. The modulus keeps the port at 59999 or below, inside 16 bits,
        // even if kProxies grows.
        s += "  - <<: *ss\n    name: ss-" + n + "\n    server: s" + n +
             ".example.com\n    port: " + std::to_string(10000 + i % 50000) + "\n";
      } else {
        s += "  - {name: vm-" + n + ", type: vmess, server: v" + n +
             ".example.com, port: 443, uuid: 6f1c7a2e-0c5b-4d8e-9b1a-3f2e7d6c5b4a, alterId: 0, "
             "cipher: auto, tls: true, network: ws, ws-opts: {path: /ws" +
             n + ", headers: {Host: cdn.example.com}}}\n";
      }
    }
    s += "proxy-groups:\n";
    for (int g = 0; g < kGroups; ++g) {
      s += "  - name: group-" + std::to_string(g) +
           "\n    type: url-test\n    url: http://www.example.com/generate_204\n    interval: "
           "300\n    proxies:\n";
      // Doubling yields only even numbers, which are the ones that have an ss- proxy. Group 1
      // starts at (50 + 0) * 2 = ss-100 and group 99 ends at 4999 * 2 = ss-9998, so each ss- proxy
      // is listed in exactly one group.
      for (int k = 0; k < 50; ++k)
        s += "      - ss-" + std::to_string((g * 50 + k) * 2 % kProxies) + "\n";
    }
    s += "rules:\n";
    for (int r = 0; r < kRules; ++r) {
      std::string n = std::to_string(r);
      // The four rule kinds take turns, 12,500 of each.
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
    // This closing rule comes on top of kRules, which is why the count check in
    // BM_UnmarshalRawConfig expects kRules + 1.
    s += "  - MATCH,group-0\n";
    return s;
  }();
  return text;
}

// The fields a proxy option record of a typical kind has.
struct WsOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  // The table is built once and ties each member to its key. The proxy: prefix in the tags has to
  // match the tag name given to the decoder in BM_DecodeProxyOptions.
  static const RecordInfo& Fields() {
    static const RecordInfo info{
        Field<&WsOptions::Path>("Path", R"(proxy:"path,omitempty")"),
        Field<&WsOptions::Headers>("Headers", R"(proxy:"headers,omitempty")"),
    };
    return info;
  }
};

struct ProxyOption {
  std::string Name, Server, Type, Cipher, Password, UUID, Network;
  uint16_t Port = 0;
  int AlterID = 0;
  bool UDP = false, TLS = false, SkipCertVerify = false;
  std::string Interface, DialerProxy, ServerName, ClientFingerprint;
  std::vector<std::string> ALPN;
  // Optional because only the odd-numbered proxies carry ws-opts.
  std::optional<WsOptions> WsOpts;
  static const RecordInfo& Fields() {
    using S = ProxyOption;
    static const RecordInfo info{
        Field<&S::Name>("Name", R"(proxy:"name")"),
        Field<&S::Type>("Type", R"(proxy:"type")"),
        Field<&S::Server>("Server", R"(proxy:"server")"),
        Field<&S::Port>("Port", R"(proxy:"port")"),
        Field<&S::Cipher>("Cipher", R"(proxy:"cipher,omitempty")"),
        Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
        Field<&S::UUID>("UUID", R"(proxy:"uuid,omitempty")"),
        Field<&S::AlterID>("AlterID", R"(proxy:"alterId,omitempty")"),
        Field<&S::Network>("Network", R"(proxy:"network,omitempty")"),
        Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
        Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
        Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
        Field<&S::Interface>("Interface", R"(proxy:"interface-name,omitempty")"),
        Field<&S::DialerProxy>("DialerProxy", R"(proxy:"dialer-proxy,omitempty")"),
        Field<&S::ServerName>("ServerName", R"(proxy:"servername,omitempty")"),
        Field<&S::ClientFingerprint>("ClientFingerprint",
                                     R"(proxy:"client-fingerprint,omitempty")"),
        Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
        Field<&S::WsOpts>("WsOpts", R"(proxy:"ws-opts,omitempty")"),
    };
    return info;
  }
};

double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process, so it also
  // covers benchmarks that ran earlier.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A process-wide figure, meaningful here only as the difference between two readings.
double HeapInUseMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

void BM_ParseYaml(benchmark::State& state) {
  const std::string& text = LargeConfig();
  for (auto _ : state) {
    auto doc = yaml::Parse(text);
    if (!doc.ok()) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseYaml)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRawConfig(benchmark::State& state) {
  const std::string& text = LargeConfig();
  double kept = 0;
  for (auto _ : state) {
    // The previous iteration's record has already been destroyed by its scope, so this reading
    // does not include it.
    double before = HeapInUseMiB();
    auto raw = config::UnmarshalRawConfig(text);
    // The ok() test must come first, since the record may be read only when unmarshalling
    // succeeded.
    if (!raw.ok() || raw->Proxy.size() != kProxies || raw->Rule.size() != kRules + 1)
      state.SkipWithError(raw.ok() ? "wrong counts" : raw.error().Text().c_str());
    // Read while raw is still alive, so the difference is what the record holds. The counter
    // reports the last iteration.
    kept = HeapInUseMiB() - before;
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["record_heap_MiB"] = kept;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_UnmarshalRawConfig)->Unit(benchmark::kMillisecond);

void BM_DecodeProxyOptions(benchmark::State& state) {
  auto raw = config::UnmarshalRawConfig(LargeConfig());
  if (!raw.ok()) {
    state.SkipWithError(raw.error().Text().c_str());
    return;
  }
  const structure::Decoder decoder({"proxy", true, structure::DashKeyRewriter});
  for (auto _ : state) {
    size_t ok = 0;
    for (const auto& m : raw->Proxy) {
      ProxyOption opt;
      // Decode returns an error value that tests false on success, so the negation counts the
      // proxies that decoded.
      if (!decoder.Decode(m, &opt)) ++ok;
    }
    if (ok != raw->Proxy.size()) state.SkipWithError("a proxy failed to decode");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * raw->Proxy.size()));
}
BENCHMARK(BM_DecodeProxyOptions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
