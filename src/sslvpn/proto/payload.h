#pragma once
// A packet buffer of the tunnel and the pool it comes from. A buffer travels whole from the task
// that fills it to the task that writes it out and goes back to the pool afterwards.
#include <cstdint>
#include <memory>
#include <vector>

namespace torvane::sslvpn::proto {

inline constexpr size_t kPayloadSize = 2048;

struct Payload {
  uint8_t Type = 0;           // the CSTP packet type
  std::vector<uint8_t> Data;  // the IP packet, or a frame being built or taken apart
};
using PayloadPtr = std::unique_ptr<Payload>;

// A pooled buffer, or a new one whose Data is 2048 bytes long with room for exactly 2048.
PayloadPtr GetPayloadBuffer();
// Takes a buffer back only when its Data still has room for exactly 2048 bytes (a buffer that
// grew, or a small control payload, is freed); it comes back with Type 0 and 2048 bytes of Data.
void PutPayloadBuffer(PayloadPtr p);

}  // namespace torvane::sslvpn::proto
