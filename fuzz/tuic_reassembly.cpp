// What a TUIC client receives and the reassembly of version 5 fragments: the input is a run of
// datagrams (2-byte length, bytes), each read as a version 4 and a version 5 packet the way the
// clients read them; version 5 packets feed one reassembly with a small bound. The bytes held
// must stay within the bound and no whole packet may exceed what a UDP datagram carries.
#include <cstdint>

#include "core/transport/tuic/v4.h"
#include "core/transport/tuic/v5.h"

using namespace torvane;
namespace tuic = transport::tuic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kBound = 16 << 10;
  tuic::v5::DeFragger d(kBound);
  TimePoint now{};
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    len = std::min(len, size - pos);
    std::span<const uint8_t> dg(data + pos, len);
    pos += len;
    {
      tuic::BytesReader r(dg);
      auto p = tuic::v4::ReadPacket(r);
      if (p) {
        (void)p->addr.UDPAddr();
        (void)p->addr.String();
      }
    }
    tuic::BytesReader r(dg);
    auto p = tuic::v5::ReadPacket(r);
    if (!p) continue;
    // Time moves with the input, so expiry runs too.
    now += std::chrono::milliseconds(p->pkt_id % 4096);
    const uint32_t key = p->pkt_id;
    auto whole = d.Feed(std::move(*p), key, now);
    if (whole && whole->data.size() > 0xFFFF) __builtin_trap();
    if (d.HeldBytes() > kBound) __builtin_trap();
  }
  return 0;
}
