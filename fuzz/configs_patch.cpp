// The body of PATCH /configs: JSON of any shape, decoded over the TUN and TUIC records. The
// decoder must never crash, and a body it accepts must decode the same way a second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/hub/route/configs_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const torvane::config::TunRecord tun;
  const torvane::config::TuicServer tuic;
  auto first = torvane::hub::route::DecodeConfigPatch(body, tun, tuic);
  auto second = torvane::hub::route::DecodeConfigPatch(body, tun, tuic);
  if (first.ok() != second.ok()) std::abort();
  if (first.ok() && (first->Mode.has_value() != second->Mode.has_value() ||
                     first->Tun.has_value() != second->Tun.has_value()))
    std::abort();
  return 0;
}
