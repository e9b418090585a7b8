// The server side of multiplexed sessions over fuzzed client bytes: the smux and yamux frame
// readers, the h2mux session on nghttp2, and the session preamble, padding and stream requests in
// front of them. The input is byte 0 (read sizes), byte 1 (which reader), then what the client
// sends. Every stream the session hands out is read to its end; nothing may grow without bound or
// loop.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/transport/mux/service.h"
#include "core/transport/mux/session.h"
#include "fuzz_conn.h"

using namespace torvane;

namespace {

void Drain(net::Conn& c) {
  uint8_t buf[4096];
  for (int i = 0; i < 10000; ++i) {
    if (c.Read(buf).err) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[0]);
  const int mode = data[1] % 4;
  if (mode == 3) {
    transport::mux::ServiceHandler h;
    h.Stream = [](net::ConnPtr c, const transport::socks5::Addr&) {
      Drain(*c);
      c->Close();
    };
    h.Packet = [](net::PacketConnPtr pc, const transport::socks5::Addr&) {
      uint8_t buf[2048];
      for (int i = 0; i < 10000; ++i) {
        net::Addr from;
        if (pc->ReadFrom(buf, from).err) break;
      }
      pc->Close();
    };
    (void)transport::mux::ServeSession(conn, {}, h);
    return 0;
  }
  auto session = mode == 0   ? transport::mux::NewSmuxSession(conn, false, 0)
                 : mode == 1 ? transport::mux::NewYamuxSession(conn, false)
                             : transport::mux::NewH2MuxSession(conn, false);
  if (!session.ok()) return 0;
  for (;;) {
    auto s = (*session)->Accept();
    if (!s.ok()) break;
    Drain(**s);
    (*s)->Close();
  }
  (*session)->Close();
  return 0;
}
