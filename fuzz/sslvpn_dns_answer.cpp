// DNS answers in packets from the tunnel, read for dynamic split routes (compression loops,
// counts that overrun the packet, short headers).
#include <cstdint>

#include "sslvpn/utils/utils.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> p(data, size);
  (void)sslvpn::utils::ResolvePacket(p);
  (void)sslvpn::utils::ReadDnsAnswer(p);
  return 0;
}
