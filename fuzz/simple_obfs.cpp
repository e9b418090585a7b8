// The simple-obfs readers over arbitrary input: the HTTP and TLS server sides (a client's fake
// request or hello) and the client sides (a server's fake response or hello). Whatever comes
// in, a read returns at most the caller's room and the reader never loops without reading.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/simple-obfs/obfs.h"
#include "fuzz_conn.h"

namespace obfs = torvane::transport::simpleobfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(data + 2, size - 2, data[0]);
  torvane::net::ConnPtr c;
  switch (data[1] & 3) {
    case 0: c = obfs::NewHTTPObfsServer(conn); break;
    case 1: c = obfs::NewTLSObfsServer(conn); break;
    case 2: c = obfs::NewHTTPObfs(conn, "example.com", "80"); break;
    default: c = obfs::NewTLSObfs(conn, "example.com"); break;
  }
  std::vector<uint8_t> buf(1 + (data[1] >> 2) * 37);
  for (int i = 0; i < 1000; ++i) {
    auto r = c->Read(buf);
    if (r.n > buf.size()) std::abort();
    if (r.err) break;
  }
  return 0;
}
