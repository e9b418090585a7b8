// Geo lookups and rule-set loading, side by side with simple baselines in one run:
// - GEOIP over 300,000 generated IPv4 ranges: our MMDB path (mmdb::Reader, libmaxminddb below)
//   next to a plain loop over libmaxminddb on the same file, and the list matcher (the merged
//   range set of one code) on the same ranges;
// - GEOSITE on 100,000 domains: the succinct and the MPH site matchers next to a hash-set
//   suffix walk;
// - rule-set load of 100,000 domains from text, YAML and the binary form, each with the heap
//   bytes the loaded set keeps.
// The MMDB file is written by Debian's MaxMind::DB::Writer (perl), once, under /tmp.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <maxminddb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/log/log.h"
#include "core/rules/geodata/geolist.h"
#include "core/rules/geodata/matcher.h"
#include "core/rules/geodata/mmdb.h"
#include "core/rules/geodata/mph.h"
#include "core/rules/provider/strategy.h"

namespace {

using namespace torvane;

// Compares lookups and rule-set loading over generated data, with each group of benchmarks working
// on common input. The address benchmarks share one query list, the domain benchmarks share one
// domain list and one host list, and the load benchmarks read the same domains in three encodings.
// The random generators use fixed seeds, so every benchmark and every run sees the same values.
// Each benchmark prepares its data and matcher before its loop; the load benchmarks measure kept
// heap in one extra load after the loop. The MMDB file stays on disk and is reused by later runs.
constexpr size_t kRanges = 300000;
constexpr size_t kDomains = 100000;
// Lookup loops cycle through this many prepared queries, so creating a query is not part of the
// measured time.
constexpr size_t kQueries = 4096;

const std::string kMMDB = "/tmp/torvane-bench-geo.mmdb";

// Ranges: consecutive /24 blocks from 1.0.0.0, each given one of 200 codes.
std::vector<uint32_t> Starts() {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < kRanges; ++i) v.push_back(0x01000000u + static_cast<uint32_t>(i) * 256u);
  return v;
}

std::string Code(size_t i) { return i % 200 == 0 ? "cn" : "c" + std::to_string(i % 200); }

bool EnsureMMDB() {
  // An existing file is taken without looking at its contents, so after a change to kRanges or to
  // the script the old file must be deleted for the change to take effect.
  if (std::ifstream(kMMDB).good()) return true;
  const std::string script = kMMDB + ".pl";
  std::ofstream f(script);
  // The script repeats the address arithmetic of Starts() and the two must stay in step. Block 0
  // and every 200th after it get CN, the others c1 to c199, so block 201 gets c1. A new key in the
  // inserted data also needs an entry in %t, which supplies the type of each key.
  f << "use MaxMind::DB::Writer::Tree;\n"
       "my %t = (country => 'map', iso_code => 'utf8_string');\n"
       "my $t = MaxMind::DB::Writer::Tree->new(ip_version => 4, record_size => 28, database_type "
       "=> "
       "'GeoLite2-Country', languages => ['en'], description => {en => 'bench'}, "
       "map_key_type_callback => sub "
       "{ $t{$_[0]} }, remove_reserved_networks => 0);\n"
       "for my $i (0.."
    << kRanges - 1
    << ") { my $a = 0x01000000 + $i * 256; my $ip = join('.', ($a >> 24) & 255, "
       "($a >> 16) & 255, ($a >> 8) & 255, 0); my $c = $i % 200 == 0 ? 'CN' : 'c' . ($i % 200); "
       "$t->insert_network(\"$ip/24\", {country => {iso_code => $c}}); }\n"
       "open my $fh, '>:raw', '"
    << kMMDB << "' or die; $t->write_tree($fh);\n";
  // Closing flushes the script to disk before perl reads it.
  f.close();
  return std::system(("perl " + script).c_str()) == 0;
}

std::vector<net::IP> Queries() {
  std::mt19937 rng(7);
  std::vector<net::IP> q;
  for (size_t i = 0; i < kQueries; ++i) {
    uint32_t a = 0x01000000u + static_cast<uint32_t>(rng() % (kRanges * 256));
    q.push_back(net::IP::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                            static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)));
  }
  return q;
}

void BM_GeoIP_OurMMDB(benchmark::State& state) {
  if (!EnsureMMDB()) return state.SkipWithError("MMDB writer missing");
  auto r = *geodata::mmdb::Reader::Open(kMMDB);
  auto q = Queries();
  size_t i = 0;
  // The index wraps around the query list, so the loop can run for any number of iterations.
  for (auto _ : state) benchmark::DoNotOptimize(r->LookupCode(q[i++ % q.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoIP_OurMMDB);

void BM_GeoIP_LibmaxminddbLoop(benchmark::State& state) {
  if (!EnsureMMDB()) return state.SkipWithError("MMDB writer missing");
  MMDB_s db;
  if (MMDB_open(kMMDB.c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS)
    return state.SkipWithError("open");
  auto q = Queries();
  // The socket addresses are built before the loop so that the baseline is not charged for the
  // conversion.
  std::vector<sockaddr_in> addrs(q.size());
  for (size_t k = 0; k < q.size(); ++k) {
    addrs[k].sin_family = AF_INET;
    auto b = q[k].As4();
    // As4 yields the octets in address order, which is already network byte order, so they are
    // copied without swapping.
    std::memcpy(&addrs[k].sin_addr, b.data(), 4);
  }
  size_t i = 0;
  for (auto _ : state) {
    int err = 0;
    auto res =
        MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&addrs[i++ % addrs.size()]), &err);
    MMDB_entry_data_s data;
    // The entry may be read only when found_entry is set. The null pointer ends the
    // variable-length key path.
    if (res.found_entry &&
        MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS) {
      // The string in the database is not null-terminated, so its length must come from data_size.
      std::string code(data.utf8_string, data.data_size);
      benchmark::DoNotOptimize(code);
    }
  }
  MMDB_close(&db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoIP_LibmaxminddbLoop);

void BM_GeoIP_ListMatcher(benchmark::State& state) {
  // Every range of every code in one list entry: the matcher of one code holds all of them.
  std::vector<geodata::Cidr> cidrs;
  for (uint32_t a : Starts())
    cidrs.push_back({{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), 0}, 24});
  // Drop every other range so merging cannot make one block of them.
  std::vector<geodata::Cidr> half;
  for (size_t k = 0; k < cidrs.size(); k += 2) half.push_back(cidrs[k]);
  auto m = *geodata::NewGeoIPMatcher(half);
  auto q = Queries();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m->MatchIp(q[i++ % q.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoIP_ListMatcher);

// Builds names of eight random lowercase letters, with com, net and org in turn; index 4 gets net.
// Repeated names are not filtered out.
std::vector<std::string> Domains() {
  std::mt19937 rng(11);
  std::vector<std::string> d;
  for (size_t i = 0; i < kDomains; ++i) {
    std::string label;
    for (int k = 0; k < 8; ++k) label += static_cast<char>('a' + rng() % 26);
    d.push_back(label + "." + (i % 3 == 0 ? "com" : i % 3 == 1 ? "net" : "org"));
  }
  return d;
}

std::vector<std::string> HostQueries(const std::vector<std::string>& d) {
  std::mt19937 rng(13);
  std::vector<std::string> q;
  for (size_t i = 0; i < kQueries; ++i) {
    if (i % 2)
      q.push_back("www." + d[rng() % d.size()]);
    else
      q.push_back("miss" + std::to_string(i) + ".example");
  }
  return q;
}

void BM_GeoSite_Succinct(benchmark::State& state) {
  auto d = Domains();
  std::vector<geodata::SiteDomain> list;
  for (auto& s : d) list.push_back({geodata::SiteDomain::Domain, s, {}});
  // Built from the same domains and asked the same hosts as the MPH and hash-set benchmarks, so
  // the three results can be compared directly.
  auto m = *geodata::NewSuccinctMatcherGroup(list);
  auto q = HostQueries(d);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m->MatchDomain(q[i++ % q.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoSite_Succinct);

void BM_GeoSite_Mph(benchmark::State& state) {
  auto d = Domains();
  std::vector<geodata::SiteDomain> list;
  for (auto& s : d) list.push_back({geodata::SiteDomain::Domain, s, {}});
  auto m = *geodata::NewMphMatcherGroup(list);
  auto q = HostQueries(d);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m->MatchDomain(q[i++ % q.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoSite_Mph);

void BM_GeoSite_HashSetSuffixWalk(benchmark::State& state) {
  auto d = Domains();
  // The set holds views into the strings of d, so d must outlive it and must not be modified while
  // it is in use.
  std::unordered_set<std::string_view> set(d.begin(), d.end());
  auto q = HostQueries(d);
  size_t i = 0;
  for (auto _ : state) {
    std::string_view h = q[i++ % q.size()];
    bool hit = false;
    for (;;) {
      if (set.count(h)) {
        hit = true;
        break;
      }
      size_t dot = h.find('.');
      if (dot == std::string_view::npos) break;
      h.remove_prefix(dot + 1);
    }
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoSite_HashSetSuffixWalk);

// Counts the whole process, so callers use only the difference between two readings.
size_t HeapInUse() { return mallinfo2().uordblks; }

// The heap bytes one loaded set keeps (the input text is allocated before the first reading).
void KeptBytes(benchmark::State& state, std::span<const uint8_t> data,
               constant::provider::RuleFormat format) {
  const size_t before = HeapInUse();
  // Allocated on the heap so that the strategy object itself is counted along with what it holds.
  auto s = std::make_unique<rules::provider::DomainStrategy>();
  (void)rules::provider::RulesParse(data, *s, format);
  // The set is still alive at this reading, so the difference is what it keeps after loading and
  // not the peak during the load.
  state.counters["kept_bytes"] = static_cast<double>(HeapInUse() - before);
}

std::string TextSet() {
  std::string t;
  // Each line is one domain behind the +. prefix; the YAML benchmark writes the same entries as a
  // quoted list under payload.
  for (auto& s : Domains()) t += "+." + s + "\n";
  return t;
}

void BM_RuleSetLoad_Text(benchmark::State& state) {
  log::SetLevel(log::LogLevel::SILENT);
  const std::string t = TextSet();
  for (auto _ : state) {
    // A new strategy for each iteration, so every load starts from an empty set. Its destruction
    // is part of the measured time.
    rules::provider::DomainStrategy s;
    (void)rules::provider::RulesParse({reinterpret_cast<const uint8_t*>(t.data()), t.size()}, s,
                                      constant::provider::RuleFormat::TextRule);
  }
  // Runs after the timing loop, so the extra load does not affect the reported time.
  KeptBytes(state, {reinterpret_cast<const uint8_t*>(t.data()), t.size()},
            constant::provider::RuleFormat::TextRule);
}
BENCHMARK(BM_RuleSetLoad_Text)->Unit(benchmark::kMillisecond);

void BM_RuleSetLoad_Yaml(benchmark::State& state) {
  // The document is assembled before the loop, so only parsing and loading it are timed.
  std::string y = "payload:\n";
  for (auto& s : Domains()) y += "  - '+." + s + "'\n";
  for (auto _ : state) {
    rules::provider::DomainStrategy s;
    (void)rules::provider::RulesParse({reinterpret_cast<const uint8_t*>(y.data()), y.size()}, s,
                                      constant::provider::RuleFormat::YamlRule);
  }
  KeptBytes(state, {reinterpret_cast<const uint8_t*>(y.data()), y.size()},
            constant::provider::RuleFormat::YamlRule);
}
BENCHMARK(BM_RuleSetLoad_Yaml)->Unit(benchmark::kMillisecond);

void BM_RuleSetLoad_Binary(benchmark::State& state) {
  const std::string t = TextSet();
  // The binary form is produced from a set loaded from text, once and outside the loop. src stays
  // alive through both heap readings in KeptBytes and so cancels out of the difference.
  rules::provider::DomainStrategy src;
  (void)rules::provider::RulesParse({reinterpret_cast<const uint8_t*>(t.data()), t.size()}, src,
                                    constant::provider::RuleFormat::TextRule);
  auto bin = *rules::provider::WriteJwnFile(src);
  // The size of the encoded form, to be set against the heap bytes the loaded set keeps.
  state.counters["file_bytes"] = static_cast<double>(bin.size());
  for (auto _ : state) {
    rules::provider::DomainStrategy s;
    (void)rules::provider::RulesParse(bin, s, constant::provider::RuleFormat::JwnRule);
  }
  KeptBytes(state, bin, constant::provider::RuleFormat::JwnRule);
}
BENCHMARK(BM_RuleSetLoad_Binary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
