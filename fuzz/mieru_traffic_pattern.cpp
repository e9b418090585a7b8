// The traffic pattern as an option text or its protobuf message: decoded, checked, put to work,
// and encoded again (which must decode to the same message).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/transport/mieru/pattern.h"

using namespace torvane;
namespace mt = transport::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto p = data[0] & 1 ? mt::DecodeTrafficPattern(
                             std::string_view(reinterpret_cast<const char*>(data + 1), size - 1))
                       : mt::DecodeTrafficPatternMessage({data + 1, size - 1});
  if (!p.ok()) return 0;
  const bool valid = !mt::ValidateTrafficPattern(*p);
  auto again = mt::DecodeTrafficPatternMessage(mt::EncodeTrafficPatternMessage(*p));
  if (!again.ok() || mt::EncodeTrafficPatternMessage(*again) != mt::EncodeTrafficPatternMessage(*p))
    std::abort();
  if (valid) {
    mt::Shaper s(*p);
    mt::Nonce n{};
    s.ShapeNonce(n, true, true);
    s.ShapeNonce(n, false, true);
    (void)s.Padding();
  }
  return 0;
}
