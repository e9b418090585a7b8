// The congestion controllers driven by a hostile peer's acknowledgements: the input picks a
// controller and then a sequence of sends, time steps, acknowledgements in any order and
// pattern, losses, persistent congestion and datagram-size changes (also decreases and
// nonsense sizes), as the stack would report them.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/transport/quic/congestion/brutal.h"
#include "core/transport/quic/congestion/select.h"
#include "core/transport/quic/congestion/trace_driver.h"

using namespace torvane;
using namespace torvane::transport::quic::congestion;

namespace {

std::unique_ptr<CongestionControl> Pick(uint8_t b, uint8_t rate) {
  switch (b % 7) {
    case 0: return NewCongestionController("cubic", 1200, 0, "");
    case 1: return NewCongestionController("new_reno", 1252, 0, "");
    case 2: return NewCongestionController("bbr_selvane_v1", 1350, b / 7, "");
    case 3: return NewCongestionController("bbr", 1200, b / 7, "");
    case 4: return NewCongestionController("bbr", 1200, b / 7, "aggressive");
    case 5: return NewCongestionController("bbr", 1452, b / 7, "conservative");
    default: return NewBrutalSender(static_cast<ByteCount>(rate) * 100000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto cc = Pick(data[0], data[1]);
  TraceDriver d(*cc);
  size_t i = 2;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    uint8_t op = next();
    switch (op % 8) {
      case 0: d.Send(1 + next() * 6, (op & 0x80) == 0, op & 0x40 ? next() % 4 : 0); break;
      case 1: d.Advance(microseconds(int64_t{next()} << (op >> 5))); break;
      case 2: {
        // Acknowledge a pattern of the oldest outstanding packets, losing some of the others.
        auto out = d.Outstanding();
        uint8_t mask = next();
        std::vector<PacketNumber> acked, lost;
        for (size_t k = 0; k < out.size() && k < 16; k++) {
          if (mask & (1u << (k % 8))) {
            acked.push_back(out[k]);
          } else if (op & 0x80) {
            lost.push_back(out[k]);
          }
        }
        d.Ack(acked, lost, microseconds(next()));
        break;
      }
      case 3: {
        auto out = d.Outstanding();
        size_t n = next() % 8;
        d.Lose(std::vector<PacketNumber>(out.begin(), out.begin() + std::min(n, out.size())));
        break;
      }
      case 4: cc->SetMaxDatagramSize(static_cast<ByteCount>(next()) << 4 | next() >> 4); break;
      case 5: cc->OnRetransmissionTimeout(op & 0x80); break;
      case 6:
        (void)cc->CanSend(d.BytesInFlight());
        (void)cc->HasPacingBudget(d.Now());
        (void)cc->TimeUntilSend(d.BytesInFlight());
        (void)cc->GetCongestionWindow();
        (void)cc->InRecovery();
        (void)cc->InSlowStart();
        break;
      default: {
        // Only the newest packet: acknowledgements out of order.
        auto out = d.Outstanding();
        if (!out.empty()) d.Ack({out.back()});
        break;
      }
    }
    if (d.Outstanding().size() > 4096) d.Lose(d.Outstanding());
  }
  return 0;
}
