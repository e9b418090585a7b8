// The "subscription-userinfo" header of a download: the parser must never crash or read out of
// bounds, whatever the text (numbers out of range, exponents, signs, stray separators).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/adapter/provider/subscription_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = torvane::adapter::provider::NewSubscriptionInfo(text);
  (void)info.ToJson().dump();
  return 0;
}
