// Resolver lookups per second against a DNS server on loopback (bench/dns.sh starts dnsmasq and
// runs dnsperf beside it): cache hits (one name asked again and again) and misses (a new name
// each time), with 1 and with 8 callers. Figures only. CASES picks some of them (for profiling
// one), such as "misses8" or "hits1,hits8".
//   bench_dns PORT SECONDS [CASES]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/dns/resolver.h"

using namespace torvane;

namespace {

double Rate(const dns::DnsResolverPtr& r, int callers, double seconds, bool hits) {
  std::atomic<long> done{0}, failed{0}, next{0};
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < stop) {
        const std::string name =
            hits ? "hit.bench.test" : "m" + std::to_string(next++) + ".bench.test";
        auto a = r->Exchange(Background(), dns::Message::NewQuery(name, dns::kTypeA));
        if (a.ok() && !a->AnswerAddresses().empty()) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "bench_dns: %ld failed lookups\n", failed.load());
  return static_cast<double>(done) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_dns PORT SECONDS [CASES]\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  const std::string cases = argc > 3 ? argv[3] : "";
  for (int callers : {1, 8}) {
    for (bool hits : {true, false}) {
      const std::string kind = hits ? "hits" : "misses";
      if (!cases.empty() && cases.find(kind + std::to_string(callers)) == std::string::npos)
        continue;
      dns::Config c;
      c.Main = {dns::NameServer{"udp", std::string("127.0.0.1:") + argv[1]}};
      // A cache large enough that the misses never evict, so that they measure the upstream path.
      c.CacheMaxSize = 1 << 20;
      auto rs = dns::NewResolver(c);
      std::printf("resolver %s callers=%d qps=%.0f\n", kind.c_str(), callers,
                  Rate(rs.Main, callers, seconds, hits));
      std::fflush(stdout);
    }
  }
  return 0;
}
