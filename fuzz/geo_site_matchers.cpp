// Site patterns and hosts from the fuzzer's bytes, one a line: "f" full, "d" domain, "k" keyword,
// "r" expression, then the pattern; "h" and a host to ask. Both matcher groups must build or fail
// cleanly, and without expressions the hashing group must answer exactly as a plain search does:
// the host or one of its suffixes from a "." is a key (a full pattern, a domain pattern, or "."
// and a domain pattern), or a keyword occurs in it, letters folded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/geodata/matcher.h"
#include "core/rules/geodata/mph.h"

namespace {

std::string Fold(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::geodata;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<SiteDomain> list;
  std::vector<std::string> hosts;
  bool regex = false;
  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view line = in.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::string value(line.substr(1));
    switch (line[0]) {
      case 'f': list.push_back({SiteDomain::Full, value, {}}); break;
      case 'd': list.push_back({SiteDomain::Domain, value, {}}); break;
      case 'k': list.push_back({SiteDomain::Plain, value, {}}); break;
      case 'r':
        regex = true;
        list.push_back({SiteDomain::Regex, value, {}});
        break;
      case 'h': hosts.push_back(value); break;
      default: break;
    }
  }
  auto mph = NewMphMatcherGroup(list);
  auto succinct = NewSuccinctMatcherGroup(list);
  for (const auto& h : hosts) {
    if (succinct.ok()) (void)(*succinct)->MatchDomain(h);
    if (!mph.ok()) continue;
    const bool got = (*mph)->MatchDomain(h);
    if (regex) continue;
    const std::string host = Fold(h);
    std::set<std::string, std::less<>> keys;
    bool want = false;
    for (const auto& d : list) {
      const std::string p = Fold(d.value);
      if (d.type == SiteDomain::Full) keys.insert(p);
      if (d.type == SiteDomain::Domain) keys.insert({p, "." + p});
      if (d.type == SiteDomain::Plain) want = want || host.find(p) != std::string::npos;
    }
    want = want || keys.count(host) > 0;
    for (size_t i = 0; i < host.size() && !want; ++i)
      if (host[i] == '.') want = keys.count(std::string_view(host).substr(i)) > 0;
    if (got != want) std::abort();
  }
  return 0;
}
