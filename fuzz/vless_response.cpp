// The VLESS response header and the UDP packets behind it, as a client reads them: ReadFrom
// with a buffer of input-chosen size (short-buffer failures keep the packet for a larger
// buffer) or WaitReadFrom; a read never hands out more than asked for or announced.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/vless/vless.h"
#include "fuzz_conn.h"

namespace vless = torvane::transport::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(data + 2, size - 2, data[0]);
  const std::array<uint8_t, 16> id{};
  auto stream = std::make_shared<vless::Conn>(conn, id, std::nullopt,
                                              *vless::DstAddr::FromHost("1.2.3.4", 53, true));
  uint8_t first[1];
  // The response header, then the stream's first byte: the packets start after it.
  if (stream->Read(first).err) return 0;
  vless::PacketConn pc(stream, {});
  std::vector<uint8_t> buf(1 + (data[1] >> 1) * 300);
  for (int i = 0; i < 64; ++i) {
    if (data[1] & 1) {
      auto p = pc.WaitReadFrom();
      if (!p.ok()) break;
      if (p->data.size() > 0xFFFF) std::abort();
    } else {
      torvane::net::Addr from;
      auto r = pc.ReadFrom(buf, from);
      if (torvane::Is(r.err, vless::ErrShortBuffer)) {
        buf.resize(0x10000);
        continue;
      }
      if (r.err) break;
      if (r.n > buf.size()) std::abort();
    }
  }
  auto addons = vless::DecodeAddons({data, size});
  if (addons.ok() && addons->Flow.size() + addons->Seed.size() > size) std::abort();
  return 0;
}
