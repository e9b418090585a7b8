// The HTTP/2 side of the protocol servers' front against a fuzzed client: the input (after a
// byte that sizes the reads and picks the route) is what the client sends after the HTTP/2
// preface. Extended CONNECT requests (":protocol" "websocket" or another) on the WebSocket path
// open WebSockets over their streams, whose frames the handler reads; other requests are refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/common/http2/session.h"
#include "core/listener/httpfront/httpfront.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t want = 1 + data[0] % 64;
  auto front = listener::httpfront::Front::New(
      data[0] & 0x80 ? "/ws/" : "/ws",
      [want](net::ConnPtr stream) {
        std::vector<uint8_t> buf(want);
        for (int i = 0; i < 256; ++i) {
          auto r = stream->Read(buf);
          if (r.n > buf.size()) std::abort();
          if (r.err) break;
        }
        stream->Close();
      },
      data[0] & 0x40 ? "GunService" : "");
  if (!front.ok()) std::abort();
  auto conn =
      std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, data[0], http2::kClientPreface);
  (*front)->ServeConn(conn);
  return 0;
}
