#pragma once
// A hint a layer may offer to the copy that writes into it.
#include <cstddef>

namespace torvane::net {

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
