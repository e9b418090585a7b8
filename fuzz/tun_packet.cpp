// The TUN stacks' packet front over arbitrary bytes from the adapter: parsing, the NAT rewrite
// and the echo reply. Whatever parses must keep its offsets inside the packet, and a rewrite
// of a TCP or UDP packet must parse again with the new addresses.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/component/tunstack/packet.h"

using namespace torvane;
using namespace torvane::tunstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  auto p = Parse(b);
  if (!p) return 0;
  if (p->Length > b.size() || p->TransportOffset > p->Length) std::abort();
  if (p->Fragment) return 0;
  if (p->PayloadOffset + p->PayloadLength > p->Length) std::abort();
  TransportChecksum(b, *p);
  if (p->Proto == kProtoTCP || p->Proto == kProtoUDP) {
    net::AddrPort src = p->Version == 4 ? net::AddrPort(net::IP::V4(198, 18, 0, 2), 10000)
                                        : *net::AddrPort::Parse("[fdfe::2]:10000");
    net::AddrPort dst = p->Version == 4 ? net::AddrPort(net::IP::V4(198, 18, 0, 1), 4321)
                                        : *net::AddrPort::Parse("[fdfe::1]:4321");
    Rewrite(b, *p, src, dst);
    auto q = Parse(b);
    if (!q || q->Source() != src || q->Destination() != dst) std::abort();
  }
  if (p->IsEchoRequest()) {
    auto r = Parse(BuildEchoReply(b, *p));
    if (!r || r->Src != p->Dst) std::abort();
  }
  return 0;
}
