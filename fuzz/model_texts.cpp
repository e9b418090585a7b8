// Configuration and wire texts read by the core data model: integer ranges, bandwidths, UUIDs,
// digests, destinations and enumeration names. Parsed lists must print back to texts that
// parse to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/utils/bps.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/ranges.h"
#include "core/common/utils/uuid.h"
#include "core/constant/dns.h"
#include "core/constant/metadata.h"
#include "core/constant/network.h"
#include "core/constant/tun.h"

namespace {

// A refused text ends the check early; the aborts apply only to lists the parser accepted, at the
// width T.
template <typename T>
void CheckRanges(std::string_view text) {
  auto parsed = torvane::utils::NewUnsignedRanges<T>(text);
  if (!parsed.ok()) return;
  for (const auto& r : *parsed)
    if (r.Start() > r.End()) std::abort();
  // The lists are compared, not the texts, so the input may be spelled differently from what
  // String prints.
  auto again = torvane::utils::NewUnsignedRanges<T>(parsed->String());
  if (!again.ok() || *again != *parsed) std::abort();
  auto merged = parsed->Merge();
  // Merged ranges must ascend without sharing a value: 1-5 then 5-9 aborts since 5 <= 5, while 1-5
  // then 6-9 passes.
  for (size_t i = 1; i < merged.size(); ++i)
    if (merged[i].Start() <= merged[i - 1].End()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view has no terminator and may be empty or hold NUL bytes.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRanges<uint8_t>(text);
  CheckRanges<uint16_t>(text);
  CheckRanges<uint64_t>(text);
  (void)torvane::utils::StringToBps(text);

  if (auto u = torvane::utils::UUID::Parse(text); u.ok()) {
    if (torvane::utils::UUID::Parse(u->String()).value() != *u) std::abort();
  }
  (void)torvane::utils::UUIDMap(text);

  torvane::utils::HashType h;
  // Only acceptance of the printed digest is checked, not that it gives an equal value.
  if (h.UnmarshalText(text).ok() &&
      torvane::utils::HashType().UnmarshalText(h.String()).ok() == false)
    std::abort();

  torvane::constant::Metadata m;
  // JSON is made only from an accepted address, but RemoteAddress below also runs after a refusal.
  if (m.SetRemoteAddress(text).ok()) (void)m.MarshalJSON();
  (void)m.RemoteAddress();

  torvane::constant::DNSMode mode;
  (void)mode.UnmarshalText(text);
  torvane::constant::TUNStack stack;
  (void)stack.UnmarshalText(text);
  (void)torvane::constant::ParseType(text);
  return 0;
}
