// Binary rule-set files (a Zstandard stream with the set image): a forged or truncated file must
// fail cleanly, and an accepted one must be safe to match and dump. The first byte picks the
// behaviour the file is read as.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/constant/metadata.h"
#include "core/rules/provider/strategy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  using namespace torvane::rules::provider;
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    IpcidrStrategy s;
    if (RulesParse(in, s, constant::provider::RuleFormat::JwnRule)) return 0;
    constant::Metadata m;
    m.DstIP = *net::IP::Parse("192.0.2.1");
    (void)s.Match(m, {});
    int n = 0;
    s.DumpJwn([&](std::string_view) { return ++n < 1000; });
  } else {
    DomainStrategy s;
    if (RulesParse(in, s, constant::provider::RuleFormat::JwnRule)) return 0;
    constant::Metadata m;
    m.Host = "a.example.test";
    (void)s.Match(m, {});
    int n = 0;
    s.DumpJwn([&](std::string_view) { return ++n < 1000; });
  }
  return 0;
}
