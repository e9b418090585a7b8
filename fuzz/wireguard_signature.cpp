// AmneziaWG's signature-packet tags over arbitrary text: a packet that parses expands to the
// length its tags give.
#include <cstdint>
#include <string_view>

#include "core/transport/wireguard/amnezia.h"

using namespace torvane::transport::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = ParseSignaturePacket(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) return 0;
  size_t want = 0;
  for (const SignatureTag& t : *p)
    want += t.kind == SignatureTag::kBytes ? t.bytes.size()
            : (t.kind == SignatureTag::kTimestamp || t.kind == SignatureTag::kCounter) ? 4
                                                                                       : t.size;
  if (ExpandSignaturePacket(*p, 7, 1700000000).size() != want) __builtin_trap();
  return 0;
}
