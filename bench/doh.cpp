// DNS-over-HTTPS exchanges per second through the upstream client against a local server
// (bench/doh.sh starts unbound with DNS over HTTPS and runs dnsperf beside it), with 1 and 8
// callers sharing one client (one HTTP/2 connection). Figures only.
//   bench_doh URL SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/component/dialer/dialer.h"
#include "core/dns/client.h"

using namespace torvane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_doh URL SECONDS\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  for (int callers : {1, 8}) {
    auto client = dns::NewHTTPSClient(argv[1], {{"skip-cert-verify", "true"}}, false,
                                      std::make_shared<dialer::Dialer>());
    std::atomic<long> done{0}, failed{0};
    const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
      threads.emplace_back([&, c] {
        for (int i = 0; std::chrono::steady_clock::now() < stop; ++i) {
          const std::string name = "n" + std::to_string((c * 7 + i) % 100) + ".bench.test";
          auto a = client->Exchange(Background(), dns::Message::NewQuery(name, dns::kTypeA));
          if (a.ok() && !a->AnswerAddresses().empty()) {
            ++done;
          } else {
            ++failed;
          }
        }
      });
    for (auto& t : threads) t.join();
    if (failed) std::fprintf(stderr, "bench_doh: %ld failed exchanges\n", failed.load());
    std::printf("doh callers=%d qps=%.0f\n", callers, static_cast<double>(done) / seconds);
    std::fflush(stdout);
  }
  return 0;
}
