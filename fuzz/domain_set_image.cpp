// Binary images of the domain set as they come from rule-set files: reading must never crash or
// read out of bounds, and an image that is accepted must be safe to query and walk, and must
// write back as exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/rules/trie/domain_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  std::span<const uint8_t> in(data, size);
  size_t consumed = 0;
  auto set = trie::ReadDomainSetBin(in, &consumed);
  if (!set.ok()) return 0;

  std::vector<uint8_t> out;
  (*set)->WriteBin(out);
  if (out.size() != consumed || !std::equal(out.begin(), out.end(), data)) std::abort();

  size_t walked = 0;
  std::vector<std::string> names;
  (*set)->Foreach([&](std::string_view name) {
    if (names.size() < 16) names.emplace_back(name);
    return ++walked < 100000;
  });
  // Every stored plain name (lower-case ASCII, no wildcard) is a member; the neighbours of every
  // name exercise the wildcard paths.
  for (const std::string& name : names) {
    const bool plain =
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos;
    if (plain && !(*set)->Has(name)) std::abort();
    (void)(*set)->Has("x." + name);
    (void)(*set)->Has("x" + name);
  }
  // Bytes after the image as a name.
  (void)(*set)->Has(
      std::string_view(reinterpret_cast<const char*>(data) + consumed, size - consumed));
  return 0;
}
