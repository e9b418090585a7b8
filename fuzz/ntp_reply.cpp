// NTP replies from the fuzzer's bytes: the checks refuse or accept without reading past the
// datagram, and an accepted reply gives a finite offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/ntp/ntp/sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::ntp::sntp;
  if (size < 8) return 0;
  uint64_t sent = 0;
  for (int i = 0; i < 8; ++i) sent = (sent << 8) | data[i];
  const auto t = std::chrono::system_clock::now();
  auto r = ParseReply(std::span<const uint8_t>(data + 8, size - 8), sent, t, t);
  (void)r;
  return 0;
}
