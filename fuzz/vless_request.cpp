// The VLESS request header as the server reads it, then the UDP packets behind it as the
// server's packet stream reads them with a buffer of input-chosen size; nothing read may
// exceed what was announced or the buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/vless/server.h"
#include "fuzz_conn.h"

namespace vless = torvane::transport::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(data + 2, size - 2, data[0]);
  auto req = vless::ReadRequest(*conn);
  if (!req.ok()) return 0;
  if (req->addons.Flow.size() + req->addons.Seed.size() > size) std::abort();
  if (!req->dst.Mux && !vless::WellFormed(req->dst)) std::abort();
  if (req->dst.Mux || req->command != vless::kCommandUDP) return 0;
  auto stream = std::make_shared<vless::ServerConn>(conn);
  vless::ServerPacketConn pc(stream, req->dst);
  std::vector<uint8_t> buf(1 + data[1] * 64);
  for (int i = 0; i < 64; ++i) {
    torvane::net::Addr from;
    auto r = pc.ReadFrom(buf, from);
    if (r.err) break;
    if (r.n > buf.size()) std::abort();
  }
  pc.WriteTo(std::span(data, std::min<size_t>(size, 0xFFFF)), {});
  return 0;
}
