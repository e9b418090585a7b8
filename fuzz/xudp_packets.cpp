// XUDP answers as the client reads them from a multiplexed-session stream, into a buffer of
// input-chosen size, and the packet-address form of each datagram: nothing read may exceed the
// buffer or what the frames announced.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/transport/packetaddr/packetaddr.h"
#include "core/transport/xudp/xudp.h"
#include "fuzz_conn.h"

namespace xudp = torvane::transport::xudp;
namespace packetaddr = torvane::transport::packetaddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(data + 2, size - 2, data[0]);
  auto first = torvane::net::Addr::UDP({torvane::net::IP::V4(10, 0, 0, 1), 53});
  xudp::PacketConn pc(conn, first, xudp::mux::GlobalId{});
  std::vector<uint8_t> buf(1 + data[1] * 64);
  for (int i = 0; i < 256; ++i) {
    torvane::net::Addr from;
    auto r = pc.ReadFrom(buf, from);
    if (r.err == torvane::errors::ShortBuffer) {
      buf.resize(65536);
      continue;
    }
    if (r.err) break;
    if (r.n > buf.size() || r.n > size) std::abort();
    if (!from.IsValid()) std::abort();
    auto d = packetaddr::Decode(std::span(buf.data(), r.n));
    if (d.ok() && d->second > r.n) std::abort();
  }
  pc.WriteTo(std::span(data, std::min<size_t>(size, 0xFFFF)), first);
  return 0;
}
