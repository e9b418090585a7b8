// Hysteria2 UDP messages as datagrams arrive: the input is a run of datagrams, each behind a
// two-byte length. Each one parsed goes to the one-packet defragger; a whole packet that comes
// out, fragmented again at a size drawn from the input, must reassemble to itself.
#include <cstdint>

#include "core/transport/hysteria2/protocol.h"

using namespace torvane;
namespace hy2 = transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hy2::Defragger defrag;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t n = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
    const uint8_t* d = data + pos + 2;
    pos += 2 + n;
    auto m = hy2::ParseUDPMessage({d, n});
    if (!m.ok()) continue;
    if (m->frag_count == 0 || m->frag_id >= m->frag_count) __builtin_trap();
    auto whole = defrag.Feed(std::move(*m));
    if (!whole) continue;
    const size_t mtu = whole->HeaderSize() + 1 + (n % 1400);
    auto frags = hy2::FragmentUDPMessage(*whole, mtu);
    if (!frags.ok()) continue;
    hy2::Defragger again;
    std::optional<hy2::UDPMessage> out;
    for (const auto& f : *frags) {
      hy2::Bytes enc = hy2::EncodeUDPMessage(f);
      if (enc.size() > mtu) __builtin_trap();
      auto p = hy2::ParseUDPMessage(enc);
      if (!p.ok()) __builtin_trap();
      out = again.Feed(std::move(*p));
    }
    if (!out || out->data != whole->data || out->address != whole->address) __builtin_trap();
  }
  return 0;
}
