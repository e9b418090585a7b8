// IPv4 and IPv6 fragment reassembly over arbitrary packets from the adapter: the input is a series
// of packets, each behind a two-byte big-endian length, fed in order to one reassembler with small
// bounds. Whatever it puts together is one IP packet of the fragment's family whose header
// gives its length, never more than its bounds held (a fragment inside a fragment comes out as a
// fragment again, which the reader drops).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/component/tunstack/reassembly.h"

using namespace torvane;
using namespace torvane::tunstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reassembler r({.MaxDatagrams = 4, .MaxBytes = 16384, .Timeout = std::chrono::seconds(60)});
  TimePoint now{};
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> b(data + at, data + at + len);
    at += len;
    now += std::chrono::seconds(len % 7);  // some pieces come late
    auto p = Parse(b);
    if (!p || !p->Fragment) continue;
    auto whole = r.Add(b, *p, now);
    if (r.Pending() > 4 || r.HeldBytes() > 16384) std::abort();
    if (!whole) continue;
    // The transport inside is whatever the pieces carried; the IP header must fit it.
    const auto& w = *whole;
    if (p->Version == 6 && (w.size() < 40 || w.size() > 40 + 65535 || w[0] >> 4 != 6 ||
                            static_cast<size_t>(w[4] << 8 | w[5]) + 40 != w.size()))
      std::abort();
    if (p->Version == 4 &&
        (w.size() < 20 || w.size() > 65535 || w[0] >> 4 != 4 ||
         static_cast<size_t>(w[2] << 8 | w[3]) != w.size() || (w[6] & 0x3f) != 0 || w[7] != 0))
      std::abort();
    auto q = Parse(*whole);
    if (q && q->Length != whole->size()) std::abort();
  }
  return 0;
}
