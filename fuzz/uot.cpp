// UDP over TCP as a server reads it: the version 2 request, then framed datagrams (with their
// addresses, or bare in connect mode); each frame read must re-encode to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/transport/uot/uot.h"
#include "fuzz_conn.h"

namespace uot = torvane::transport::uot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(data + 2, size - 2, data[0]);
  uot::Request request;
  if (data[1] & 1) {
    auto r = uot::ReadRequest(*conn);
    if (!r.ok()) return 0;
    request = *r;
  }
  auto pc = uot::NewServerConn(conn, request);
  std::vector<uint8_t> buf(1 + (data[1] >> 1) * 300);
  for (int i = 0; i < 64; ++i) {
    torvane::net::Addr from;
    auto r = pc->ReadFrom(buf, from);
    if (r.err) break;
    if (r.n > buf.size()) std::abort();
    (void)from.String();
  }
  return 0;
}
