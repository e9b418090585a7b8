// Lookups in the rule-set structures: a domain set of 100,000 generated names (plain names, "+."
// and "*." forms, as large rule sets and geo-site lists hold them) next to the trie it was built
// from, and an IP range set of 50,000 ranges. Hits and misses are measured apart, since a miss
// can end early or try every wildcard alternative. Also reports the bytes of the set's image.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/rules/cidr/ipcidr_set.h"
#include "core/rules/trie/domain_trie.h"

namespace {

using namespace torvane;

constexpr size_t kDomains = 100000;
constexpr size_t kRanges = 50000;
constexpr size_t kQueries = 4096;

std::string RandomLabel(std::mt19937& rng, size_t min, size_t max) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(min + rng() % (max - min + 1), 'a');
  for (char& c : s) c = kChars[rng() % 36];
  return s;
}

struct DomainFixture {
  trie::DomainTrie<> trie;
  std::unique_ptr<trie::DomainSet> set;
  std::vector<std::string> hits, misses;
  size_t imageBytes = 0;

  DomainFixture() {
    std::mt19937 rng(42);
    static const char* kTlds[] = {"com", "net", "org", "cn", "io", "de", "co.uk", "info"};
    std::vector<std::string> bases;
    for (size_t i = 0; i < kDomains; ++i) {
      std::string base = RandomLabel(rng, 3, 12) + "." + kTlds[rng() % 8];
      if (rng() % 3 == 0) base = RandomLabel(rng, 2, 8) + "." + base;
      const unsigned form = rng() % 10;  // 60% plain, 30% "+.", 10% "*."
      std::string stored = form < 6 ? base : (form < 9 ? "+." + base : "*." + base);
      (void)trie.Insert(stored);
      bases.push_back(form < 6 ? base : (form < 9 ? "www." + base : "cdn." + base));
    }
    trie.Optimize();
    set = trie.NewDomainSet();
    std::vector<uint8_t> image;
    set->WriteBin(image);
    imageBytes = image.size();
    for (size_t i = 0; i < kQueries; ++i) {
      hits.push_back(bases[rng() % bases.size()]);
      misses.push_back(RandomLabel(rng, 3, 12) + "." + RandomLabel(rng, 4, 10) + "." +
                       kTlds[rng() % 8]);
    }
  }
};

const DomainFixture& Domains() {
  static const DomainFixture f;
  return f;
}

// `found` feeds a counter, which keeps the lookups alive; it is not passed to DoNotOptimize, whose
// in/out asm constraint GCC 12 miscompiles at -O3 (the count was read back from the wrong slot).
template <typename Lookup>
void RunQueries(benchmark::State& state, const std::vector<std::string>& names, Lookup lookup) {
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += lookup(names[i++ % names.size()]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["found%"] =
      100.0 * static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_DomainSetHit(benchmark::State& state) {
  const auto& f = Domains();
  RunQueries(state, f.hits, [&](const std::string& n) { return f.set->Has(n); });
  state.counters["image_bytes"] = static_cast<double>(f.imageBytes);
}
void BM_DomainSetMiss(benchmark::State& state) {
  const auto& f = Domains();
  RunQueries(state, f.misses, [&](const std::string& n) { return f.set->Has(n); });
}
void BM_DomainTrieHit(benchmark::State& state) {
  const auto& f = Domains();
  RunQueries(state, f.hits, [&](const std::string& n) { return f.trie.Search(n) != nullptr; });
}
void BM_DomainTrieMiss(benchmark::State& state) {
  const auto& f = Domains();
  RunQueries(state, f.misses, [&](const std::string& n) { return f.trie.Search(n) != nullptr; });
}
void BM_DomainSetBuild(benchmark::State& state) {
  const auto& f = Domains();
  for (auto _ : state) benchmark::DoNotOptimize(f.trie.NewDomainSet());
}
void BM_DomainSetReadImage(benchmark::State& state) {
  std::vector<uint8_t> image;
  Domains().set->WriteBin(image);
  for (auto _ : state) benchmark::DoNotOptimize(trie::ReadDomainSetBin(image));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}

struct CidrFixture {
  cidr::IpCidrSet set;
  std::vector<net::IP> hits, misses;

  CidrFixture() {
    std::mt19937 rng(7);
    // Disjoint ranges: every /24 of the first 1/4 of the IPv4 space is a candidate, 40,000 of
    // them taken (with gaps) as /24 to /28 prefixes, and 10,000 IPv6 /48 prefixes.
    std::vector<net::Prefix> v4;
    for (size_t i = 0; i < kRanges * 4 / 5; ++i) {
      const uint32_t slot = static_cast<uint32_t>(i) * 7 + rng() % 3;  // at most one per slot
      const int bits = 24 + static_cast<int>(rng() % 5);
      const uint32_t base = slot << 8;
      v4.emplace_back(net::IP::V4(base >> 24, base >> 16, base >> 8, 0), bits);
      (void)set.AddIpCidr(v4.back());
      hits.push_back(net::IP::V4(base >> 24, base >> 16, base >> 8, rng() % (1u << (32 - bits))));
      misses.push_back(net::IP::V4(base >> 24, base >> 16, base >> 8, 128 + rng() % 128));
    }
    for (size_t i = 0; i < kRanges / 5; ++i) {
      std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
      b[4] = static_cast<uint8_t>(i >> 7);
      b[5] = static_cast<uint8_t>(i << 1);  // every other /48
      (void)set.AddIpCidr(net::Prefix(net::IP::V6(b), 48));
      b[15] = 1;
      hits.push_back(net::IP::V6(b));
      b[5] |= 1;
      misses.push_back(net::IP::V6(b));
    }
    (void)set.Merge();
    // Misses inside an IPv4 /24 slot are only misses when that prefix is longer than /24.
    std::erase_if(misses, [&](const net::IP& ip) { return set.IsContain(ip); });
    std::shuffle(hits.begin(), hits.end(), rng);
    std::shuffle(misses.begin(), misses.end(), rng);
  }
};

const CidrFixture& Cidrs() {
  static const CidrFixture f;
  return f;
}

void RunIpQueries(benchmark::State& state, const std::vector<net::IP>& ips) {
  const auto& set = Cidrs().set;
  size_t i = 0, found = 0;
  for (auto _ : state) found += set.IsContain(ips[i++ % ips.size()]);
  state.SetItemsProcessed(state.iterations());
  state.counters["found%"] =
      100.0 * static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_IpCidrSetHit(benchmark::State& state) { RunIpQueries(state, Cidrs().hits); }
void BM_IpCidrSetMiss(benchmark::State& state) { RunIpQueries(state, Cidrs().misses); }

BENCHMARK(BM_DomainSetHit);
BENCHMARK(BM_DomainSetMiss);
BENCHMARK(BM_DomainTrieHit);
BENCHMARK(BM_DomainTrieMiss);
BENCHMARK(BM_DomainSetBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomainSetReadImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpCidrSetHit);
BENCHMARK(BM_IpCidrSetMiss);

}  // namespace

BENCHMARK_MAIN();
