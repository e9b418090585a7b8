// WebSocket frames as the carrier reads them (client or server side, any read size), and the
// server's answer to the opening request; a read never hands out more than asked for.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/websocket/websocket.h"
#include "fuzz_conn.h"

namespace websocket = torvane::transport::websocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(data + 2, size - 2, data[0]);
  torvane::net::ConnPtr ws;
  if (data[1] & 2) {
    websocket::WebsocketConfig cfg;
    cfg.Host = "fuzz.test";
    cfg.Path = "/ws";
    cfg.V2rayHttpUpgrade = data[1] & 4;
    auto c = websocket::StreamWebsocketConn(torvane::Background(), conn, cfg);
    if (!c.ok()) return 0;
    ws = *c;
  } else {
    ws = std::make_shared<websocket::WebsocketConn>(conn, data[1] & 1);
  }
  std::vector<uint8_t> buf(1 + (data[1] >> 3) * 97);
  for (int i = 0; i < 256; ++i) {
    auto r = ws->Read(buf);
    if (r.n > buf.size()) std::abort();
    if (r.err) break;
  }
  ws->Close();
  return 0;
}
