// What a Snell client reads from a server: the reply (`ReadReply`: tunnel, error with code and
// message, or anything else refused) and the UDP response packets (`ReadPacket`). A reply is
// read once; a packet's source is an IPv4 or IPv6 address and its payload fits the buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/snell/snell.h"
#include "fuzz_conn.h"

namespace sn = torvane::transport::snell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto in = std::make_shared<torvane::fuzzing::InputConn>(data + 2, size - 2, data[0]);
  if (data[1] & 1) {
    sn::Snell conn(in, false);
    torvane::Error e = conn.ReadReply();
    // A second call reads nothing more once the first one took its byte.
    if (!e && conn.ReadReply()) std::abort();
    return 0;
  }
  std::vector<uint8_t> buf(data[1]);
  for (int i = 0; i < 256; ++i) {
    auto r = sn::ReadPacket(*in, buf);
    if (r.err) break;
    if (r.n > buf.size()) std::abort();
    const auto& ap = r.from.AddrPort();
    if (!ap.IsValid()) std::abort();
  }
  return 0;
}
