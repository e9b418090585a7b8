// gRPC-style messages as the carrier reads them from a call's body: the input (after one byte
// that sizes the reads) is the body, read through to its end or the first failure.
#include <cstdint>
#include <vector>

#include "core/transport/gun/gun.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto in = std::make_shared<http2::Body>(size + 1);
  in->Push({data + 1, size - 1});
  in->CloseWrite();
  auto out = std::make_shared<http2::Body>();
  transport::gun::Conn conn(
      out,
      [in](transport::gun::Conn&) {
        return Result<transport::gun::Conn::Opened>(transport::gun::Conn::Opened{in, nullptr});
      },
      nullptr);
  uint8_t seed = data[0];
  std::vector<uint8_t> buf(64);
  for (;;) {
    seed = static_cast<uint8_t>(seed * 33 + 7);
    auto r = conn.Read(std::span(buf).first(1 + seed % buf.size()));
    if (r.err) break;
  }
  size_t i = 1;
  (void)transport::gun::ReadUVarint([&]() -> Result<uint8_t> {
    if (i >= size) return errors::EOF_;
    return data[i++];
  });
  return 0;
}
