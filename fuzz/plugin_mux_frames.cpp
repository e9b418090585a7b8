// The reader of the v2ray-plugin multiplex frames over arbitrary input (gost-plugin's smux
// session is the multiplexer's, fuzzed by mux_session). Whatever comes in, a read returns at
// most the caller's room and the reader never loops without reading.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/v2ray-plugin/v2ray_plugin.h"
#include "fuzz_conn.h"

namespace plugin = torvane::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(data + 2, size - 2, data[0]);
  torvane::net::ConnPtr c = std::make_shared<plugin::v2rayplugin::Mux>(conn);
  std::vector<uint8_t> buf(1 + (data[1] >> 1) * 29);
  for (int i = 0; i < 1000; ++i) {
    auto r = c->Read(buf);
    if (r.n > buf.size()) std::abort();
    if (r.err) break;
  }
  return 0;
}
