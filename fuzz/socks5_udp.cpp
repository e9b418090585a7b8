// The SOCKS5 UDP datagram header over arbitrary datagrams; what decodes must encode back to
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/transport/socks5/socks5.h"

namespace socks5 = torvane::transport::socks5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  socks5::UDPPacket p = socks5::DecodeUDPPacket({data, size});
  if (p.err) return 0;
  (void)p.addr.String();
  (void)p.addr.UDPAddr();
  auto enc = socks5::EncodeUDPPacket(p.addr, p.payload);
  if (!enc.ok() || enc->size() != size || std::memcmp(enc->data(), data, size) != 0) std::abort();
  return 0;
}
