// Values read back from the cache file: the MessagePack records of ETags and dashboard storage.
// Decoding must never read out of bounds or recurse without end, and a record that decodes
// must encode to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/component/cachefile/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::component::cachefile;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto etag = DecodeEtagWithHash(bytes); etag.ok()) {
    auto again = DecodeEtagWithHash(EncodeEtagWithHash(*etag));
    if (!again.ok() || !(*again == *etag)) std::abort();
  }
  if (auto doc = DecodeStorageData(bytes); doc.ok()) {
    auto again = DecodeStorageData(EncodeStorageData(*doc));
    if (!again.ok() || !(*again == *doc)) std::abort();
  }
  return 0;
}
