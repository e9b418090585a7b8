// Armoured age data from the fuzzer's bytes, decrypted with a fixed identity: anything fails or
// decrypts without reading outside the input, and never returns part of a plain text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/component/age/age.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  static const std::vector<std::string> identities = {
      "AGE-SECRET-KEY-1X7S5AXRHUQAD7DVHES2TRE66XJCML5DFHK6P9TJKHCNR96RA0G3SS3S56R"};
  (void)age::DecryptBytes(std::span<const uint8_t>(data, size), identities);
  return 0;
}
