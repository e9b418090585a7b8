#pragma once
// A hint a layer may offer to the copy that writes into it.
#include <cstddef>

namespace torvane::net {

// What a relay should hand one write of a framing layer while it is busy: framed, it fills one
// full-sized segment of the socket and no more. The kernel builds its largest segments of
// 45 x 1448 bytes (the usual MSS with timestamps) over Ethernet and of 65483 over loopback; a
// batch a little above either leaves as a full segment and a small one, twice the packets for
// the receiver.
inline constexpr size_t kSegmentBatch = 45 * 1448;

// A layer that frames what it writes and knows the write size that suits its framing: a copy
// that writes into it (as the innermost writer it reaches) reads at most that much at once.
// It names the plaintext whose framed form still fits one full-sized segment of the socket
// beneath, so that a busy relay's writes do not each leave a full segment and a small one
// behind it.
class WriteSizeHint {
 public:
  virtual size_t PreferredWriteSize() const = 0;

 protected:
  ~WriteSizeHint() = default;
};

}  // namespace torvane::net
