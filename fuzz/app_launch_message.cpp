// The second-instance hand-over reader over arbitrary bytes: a message it accepts encodes back
// to the same bytes, and nothing it accepts exceeds the message bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/shell/instance.h"

using namespace torvane::app::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto launch = DecodeLaunch(bytes);
  if (!launch) return 0;
  if (launch->args.size() > kMaxLaunchArgs) std::abort();
  if (EncodeLaunch(*launch) != bytes) std::abort();
  return 0;
}
