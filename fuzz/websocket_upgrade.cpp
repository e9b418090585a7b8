// The WebSocket front of the protocol servers over arbitrary bytes from a client: request
// heads, the path rule with early data in the path, the upgrade (either form, early data in
// Sec-WebSocket-Protocol) and the server's reading of the client's frames behind it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/listener/httpfront/httpfront.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t want = 1 + data[1] % 64;
  auto front =
      listener::httpfront::Front::New(data[1] & 0x80 ? "/ws/" : "/ws", [want](net::ConnPtr stream) {
        std::vector<uint8_t> buf(want);
        for (int i = 0; i < 256; ++i) {
          auto r = stream->Read(buf);
          if (r.n > buf.size()) std::abort();
          if (r.err) break;
        }
        stream->Close();
      });
  if (!front.ok()) std::abort();
  auto conn = std::make_shared<fuzzing::InputConn>(data + 2, size - 2, data[0]);
  (*front)->ServeConn(conn);
  return 0;
}
