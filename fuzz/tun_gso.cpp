// The adapter's frames with offload over arbitrary bytes: a virtio header, then a packet. A
// header that passes the check must lead to segments that parse, stay inside their buffer,
// carry at most the segment size each, add up to the payload and have valid checksums; a
// partial checksum completed stays inside the packet, and one refreshed after a rewrite
// completes to a valid checksum.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/component/tunstack/gso.h"

using namespace torvane;
using namespace torvane::tunstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = ReadVirtioHeader({data, size});
  if (!h) return 0;
  std::vector<uint8_t> b(data + kVirtioHeaderLen, data + size);
  auto p = Parse(b);
  if (!p) return 0;
  if (!CheckVirtioHeader(*h, *p)) return 0;
  if (h->Segmented()) {
    std::vector<uint8_t> scratch;
    size_t payload = 0;
    SplitSegments(b, *p, *h, scratch, [&](std::span<uint8_t> seg) {
      auto q = Parse(seg);
      if (!q || q->Length != seg.size() || q->PayloadLength > h->GSOSize) std::abort();
      if (TransportChecksum(seg, *q) != 0) std::abort();
      payload += q->PayloadLength;
    });
    if (payload != p->PayloadLength) std::abort();
    return 0;
  }
  if (!h->NeedsCsum()) return 0;
  std::vector<uint8_t> moved = b;
  CompleteChecksum(b, *p, *h);
  if (p->Proto == kProtoTCP || p->Proto == kProtoUDP) {
    net::AddrPort src = p->Version == 4 ? net::AddrPort(net::IP::V4(198, 18, 0, 2), 10000)
                                        : *net::AddrPort::Parse("[fdfe::2]:10000");
    net::AddrPort dst = p->Version == 4 ? net::AddrPort(net::IP::V4(198, 18, 0, 1), 4321)
                                        : *net::AddrPort::Parse("[fdfe::1]:4321");
    Rewrite(moved, *p, src, dst);
    auto q = Parse(moved);
    if (!q) std::abort();
    RefreshPartialChecksum(moved, *q);
    CompleteChecksum(moved, *q, *h);
    if (TransportChecksum(moved, *q) != 0) std::abort();
  }
  return 0;
}
