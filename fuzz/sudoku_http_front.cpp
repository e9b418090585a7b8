// The Sudoku HTTP tunnel front over hostile first bytes: the sniff, request heads, routing,
// sized and chunked bodies of the full-duplex POST, the WebSocket upgrade and the frames after
// it, the early hello of "ed" (with the server's early handshake hook), and the authorise
// answer's parser. Byte 0 seeds the read sizes, byte 1 picks the mode, whether a key is set and
// whether the early handshake is answered. A connection handed
// back must replay exactly the bytes it was given, in order.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/httpmask/auth.h"
#include "core/transport/sudoku/httpmask/server.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace hm = transport::sudoku::httpmask;

namespace {

std::shared_ptr<const hm::TunnelServerEarlyHandshake> Early() {
  static const auto early = [] {
    transport::sudoku::ProtocolConfig c;
    c.key = "fuzz";
    c.aead_method = "aes-128-gcm";
    c.table = *transport::sudoku::NewTableWithCustom(transport::sudoku::ServerAEADSeed(c.key),
                                                     "prefer_entropy", "");
    static transport::sudoku::ReplayProtector replay;
    return transport::sudoku::NewHTTPMaskServerEarlyHandshake(c, replay);
  }();
  return early;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  (void)hm::ParseAuthorizeResponse(
      std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
  static const char* const modes[] = {"stream", "poll", "auto", "ws"};
  hm::TunnelServer::Options o;
  o.mode = modes[data[1] % 4];
  o.auth_key = (data[1] & 4) ? "fuzz" : "";
  o.path_root = (data[1] & 8) ? "edge" : "";
  o.pass_through_on_reject = (data[1] & 16) != 0;
  if (data[1] & 32) o.early = Early();
  auto ts = hm::TunnelServer::New(o);
  auto in = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[0]);
  auto h = ts->HandleConn(in);
  if (!h.conn) return 0;
  // The server's end of a session closes with the server, so that a tunnel's reads end.
  ts.reset();
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  for (int i = 0; i < 4096; i++) {
    auto r = h.conn->Read(buf);
    got.insert(got.end(), buf, buf + r.n);
    if (r.err) break;
  }
  if (h.result == hm::HandleResult::kPassThrough) {
    if (got.size() != size - 2 || !std::equal(got.begin(), got.end(), data + 2)) __builtin_trap();
  }
  h.conn->Close();
  return 0;
}
