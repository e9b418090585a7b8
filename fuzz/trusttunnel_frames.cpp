// TrustTunnel datagram and echo frames as a peer sends them: byte 0 seeds the read sizes, byte 1
// picks the reader (datagrams toward the client or the server, echo requests or replies) and
// the size of its buffer; the rest is the stream. Every datagram fits the buffer it was read
// into, and a payload too long for it is skipped whole, so reading keeps step to the end.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/transport/trusttunnel/frames.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace tt = transport::trusttunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[0]);
  const uint8_t pick = data[1];
  switch (pick % 4) {
    case 0:
    case 1: {
      tt::DatagramConn pc(
          conn, pick % 4 == 0 ? tt::DatagramConn::Side::Client : tt::DatagramConn::Side::Server);
      std::vector<uint8_t> buf(1 + pick / 4 * 16);
      for (int i = 0; i < 4096; ++i) {
        net::Addr from;
        net::IoResult r = pc.ReadFrom(buf, from);
        if (r.n > buf.size()) std::abort();
        if (r.err && r.err != errors::ShortBuffer) break;
        if (!r.err && !from.AddrPort().IsValid()) std::abort();
        // Whatever was read can be framed again toward the other side.
        if (!r.err && !tt::EncodeServerDatagram(from, std::span(buf.data(), r.n)).ok())
          std::abort();
      }
      break;
    }
    case 2: {
      tt::IcmpConn ic(conn);
      for (int i = 0; i < 4096; ++i) {
        auto r = ic.ReadPingRequest();
        if (!r.ok()) break;
        auto again = tt::DecodePingRequest(tt::EncodePingRequest(*r));
        if (again.id != r->id || again.seq != r->seq || again.destination != r->destination)
          std::abort();
      }
      break;
    }
    default: {
      tt::IcmpConn ic(conn);
      for (int i = 0; i < 4096; ++i)
        if (!ic.ReadPing().ok()) break;
      break;
    }
  }
  return 0;
}
