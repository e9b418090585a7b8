// Binary images of the IP range set as they come from rule-set files: reading must never crash or
// read out of bounds, and an image that is accepted must give a set that answers like its own
// prefix walk and that writes and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/rules/cidr/ipcidr_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  size_t consumed = 0;
  auto set = cidr::ReadIpCidrSet(std::span<const uint8_t>(data, size), &consumed);
  if (!set.ok()) return 0;

  size_t prefixes = 0;
  (*set)->Foreach([&](const net::Prefix& p) {
    if (!p.IsValid() || !(*set)->IsContain(p.Addr())) std::abort();
    return ++prefixes < 100000;
  });
  for (const cidr::IpRange& r : (*set)->ToIPSet()) {
    if (r.from.Is4() != r.to.Is4() || r.to < r.from) std::abort();
    if (!(*set)->IsContain(r.to)) std::abort();
    if (net::IP next = r.to.Next();
        next.IsValid() && next.Is4() == r.to.Is4() && (*set)->IsContain(next)) {
      std::abort();  // merged ranges never touch
    }
  }

  std::vector<uint8_t> image;
  (*set)->WriteBin(image);
  auto again = cidr::ReadIpCidrSet(image);
  if (!again.ok() && !(*set)->IsEmpty()) std::abort();
  if (again.ok()) {
    std::vector<uint8_t> second;
    (*again)->WriteBin(second);
    if (second != image) std::abort();
  }
  return 0;
}
