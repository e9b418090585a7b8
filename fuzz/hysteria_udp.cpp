// Hysteria UDP messages as datagrams arrive: the input is a run of datagrams, each behind a
// two-byte length, unpacked and fed to the defragger; a whole message that comes out,
// fragmented again at a size drawn from the input, must reassemble to itself.
#include <cstdint>

#include "core/transport/hysteria/protocol.h"

using namespace torvane;
namespace hy = transport::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hy::Defragger defrag;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t n = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
    const uint8_t* d = data + pos + 2;
    pos += 2 + n;
    auto m = hy::UnpackUDPMessage({d, n});
    if (!m.ok()) continue;
    auto whole = defrag.Feed(std::move(*m));
    if (!whole) continue;
    whole->msg_id = 1;
    const size_t max = whole->HeaderSize() + 1 + n % 1400;
    auto frags = hy::FragUDPMessage(*whole, max);
    if (!frags.ok()) continue;
    hy::Defragger again;
    std::optional<hy::UDPMessage> out;
    for (const auto& f : *frags) {
      auto b = hy::PackUDPMessage(f);
      if (!b.ok() || (frags->size() > 1 && b->size() > max)) __builtin_trap();
      auto p = hy::UnpackUDPMessage(*b);
      if (!p.ok()) __builtin_trap();
      out = again.Feed(std::move(*p));
    }
    if (!out || out->data != whole->data || out->host != whole->host) __builtin_trap();
  }
  return 0;
}
