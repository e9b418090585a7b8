// What a GOST relay server sends back: the relay response, then UDP frames (a 2-byte length
// and a datagram) read into buffers of varying sizes until the stream ends.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/transport/gost/relay.h"
#include "fuzz/fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, data[0]);
  if (transport::gost::ReadRelayConnectResponse(*conn)) return 0;
  transport::gost::RelayPacketConn pc(conn, net::AddrPort(net::IP::V4(127, 0, 0, 1), 53));
  std::vector<uint8_t> buf(2048);
  uint8_t seed = data[0];
  for (;;) {
    seed = static_cast<uint8_t>(seed * 33 + 7);
    net::Addr from;
    if (pc.ReadFrom(std::span(buf).first(1 + seed * 8u % buf.size()), from).err) break;
  }
  return 0;
}
