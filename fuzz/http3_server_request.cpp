// Our HTTP/3 server against fuzzed request streams: each input is what a client sends on one
// request stream (frames, QPACK field sections, bodies), over a real loopback QUIC connection;
// the handler echoes request bodies. A connection the input made the server close is redialed.
#include <cstdint>

#include "core/transport/http3/conn.h"
#include "fuzz_quic.h"

using namespace torvane;
namespace quic = transport::quic;
namespace http3 = transport::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static net::Addr addr = [] {
    auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
    net::Addr a = pc->LocalAddr();
    auto ln = *quic::Listen(pc, fuzzing::QuicServerTls("h3"), {}, true);
    http3::Options o;
    o.settings.enableConnectProtocol = true;
    auto* server = new http3::Server(
        [](http2::ServerStream& s) {
          s.Respond(200, {{"x", "y"}});
          uint8_t buf[4096];
          for (int i = 0; i < 64; ++i) {
            auto r = s.RequestBody()->Read(buf);
            if (r.n) s.ResponseBody()->Write(std::span<const uint8_t>(buf, r.n));
            if (r.err) break;
          }
        },
        o);
    StartTask("fuzz-h3-serve", [server, ln] { server->Serve(ln); });
    return a;
  }();
  static quic::ConnectionPtr conn;
  if (!conn || conn->Err()) {
    auto c = fuzzing::QuicDial(addr, "h3");
    if (!c.ok()) return 0;
    conn = *c;
  }
  auto s = conn->OpenStream();
  if (!s.ok()) {
    conn.reset();
    return 0;
  }
  (*s)->SetDeadline(After(std::chrono::seconds(5)));
  (*s)->Write(std::span<const uint8_t>(data, size));
  (*s)->CloseWrite();
  uint8_t buf[4096];
  for (int i = 0; i < 256; ++i)
    if ((*s)->Read(buf).err) break;
  return 0;
}
