// Our HTTP/3 client against fuzzed responses: a raw QUIC server answers every request stream
// with the input (frames, QPACK field sections, bodies, trailers); the client sends a GET and
// reads what it makes of the answer. A connection the input broke is replaced.
#include <cstdint>

#include "core/transport/http3/conn.h"
#include "fuzz_quic.h"

using namespace torvane;
namespace quic = transport::quic;
namespace http3 = transport::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::ReplyServer* server = new fuzzing::ReplyServer("h3");
  static http3::ClientConnectionPtr client;
  server->SetReply(data, size);
  if (!client || client->Broken()) {
    if (client) client->Close();
    client.reset();
    auto q = fuzzing::QuicDial(server->Addr(), "h3");
    if (!q.ok()) return 0;
    http3::Options o;
    o.skip_settings_wait = true;  // the raw server sends no SETTINGS
    auto c = http3::NewClientConnection(Background(), *q, o);
    if (!c.ok()) return 0;
    client = *c;
  }
  http2::RequestHead head;
  head.authority = "localhost";
  auto s = client->Open(head, nullptr);
  if (!s.ok()) return 0;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  if ((*s)->WaitResponse(ctx).ok()) {
    (*s)->ResponseBody()->SetReadDeadline(After(std::chrono::seconds(5)));
    uint8_t buf[4096];
    for (int i = 0; i < 256; ++i)
      if ((*s)->ResponseBody()->Read(buf).err) break;
  }
  cancel();
  return 0;
}
