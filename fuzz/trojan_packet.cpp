// Trojan UDP packets as a client (ReadFrom with a small buffer, packets in pieces) or a server
// (WaitReadFrom, whole packets) reads them; a read never hands out more than asked for, and a
// whole packet never holds more than the 8192 bytes a length may announce.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/trojan/trojan.h"
#include "fuzz_conn.h"

namespace trojan = torvane::transport::trojan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(data + 2, size - 2, data[0]);
  trojan::PacketConn pc(conn);
  const bool server = data[1] & 1;
  std::vector<uint8_t> buf(1 + (data[1] >> 1) * 70);
  for (int i = 0; i < 64; ++i) {
    if (server) {
      auto p = pc.WaitReadFrom();
      if (!p.ok()) break;
      if (p->data.size() > trojan::kMaxPacketLength || !p->from.IsValid()) std::abort();
    } else {
      torvane::net::Addr from;
      auto r = pc.ReadFrom(buf, from);
      if (r.err) break;
      if (r.n > buf.size() || !from.IsValid()) std::abort();
    }
  }
  return 0;
}
