// The ECHConfigList parser and the "ECH KEYS" PEM reader over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/component/ech/echparser.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = ech::ParseECHConfigList(ech::ByteView(data, size));
  if (list.ok())
    for (const auto& c : *list)
      if (c.Version != ech::kECHVersion || c.raw.size() != c.Length + 4u) std::abort();
  (void)ech::ParseECHKeysPEM(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
