#include "core/common/net/readfull.h"

namespace torvane::net {

IoResult ReadFull(Conn& conn, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IoResult r = conn.Read(p.subspan(got));
    got += r.n;
    if (r.err) {
      if (got >= p.size()) return {got, Error()};  // the last read filled it; the error waits
      if (Is(r.err, errors::EOF_)) return {got, got == 0 ? errors::EOF_ : errors::UnexpectedEOF};
      return {got, r.err};
    }
    if (r.n == 0 && got < p.size()) {
      // A reader that returns nothing without an error would spin; treat it as a broken stream.
      return {got, got == 0 ? errors::EOF_ : errors::UnexpectedEOF};
    }
  }
  return {got, Error()};
}

}  // namespace torvane::net
