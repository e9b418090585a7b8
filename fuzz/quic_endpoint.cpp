// Our QUIC listener fed hostile datagrams on loopback. The input's first byte picks the form of
// the rest, which two-byte big-endian length prefixes split into chunks: even, each chunk is a
// datagram as sent; odd, each chunk is the plaintext (frames) of a client Initial that is
// sealed here with a destination connection ID of this input's own, padded to 1200 bytes, so
// the server opens it and reaches the CRYPTO reassembly, the hello and the other frames. The
// server's state for these half-made connections is what its bounds must hold (the sanitizers
// and libFuzzer's memory limit watch it).
#include <cstdint>
#include <span>

#include "core/sniffer/initial_test_util.h"
#include "fuzz_quic.h"

using namespace torvane;

namespace {

struct Target {
  Target() {
    auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
    addr = pc->LocalAddr();
    ln = *transport::quic::Listen(pc, fuzzing::QuicServerTls("fuzz"), {});
    StartTask("fuzz-endpoint-accept", [l = ln] {
      for (;;) {
        auto c = l->Accept(Background());
        if (!c.ok()) return;
        (*c)->CloseWithError(0, "");
      }
    });
    sender = *net::ListenPacket("udp", "127.0.0.1:0");
  }
  net::Addr addr;
  transport::quic::ListenerPtr ln;
  net::PacketConnPtr sender;
  uint64_t inputs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target* t = new Target();
  if (size < 1) return 0;
  const bool seal = data[0] & 1;
  const uint64_t n_input = ++t->inputs;
  sniffer::initials::Bytes dcid(8);
  for (int i = 0; i < 8; ++i) dcid[i] = static_cast<uint8_t>(n_input >> (8 * i));
  std::span<const uint8_t> in(data + 1, size - 1);
  for (uint32_t pn = 0; in.size() >= 2; ++pn) {
    const size_t n = std::min<size_t>((size_t{in[0]} << 8) | in[1], in.size() - 2);
    const auto chunk = in.subspan(2, n);
    if (seal) {
      const auto d = sniffer::initials::SealInitial(
          sniffer::initials::kV1, dcid, pn, sniffer::initials::Bytes(chunk.begin(), chunk.end()));
      t->sender->WriteTo(d, t->addr);
    } else {
      t->sender->WriteTo(chunk, t->addr);
    }
    in = in.subspan(2 + n);
  }
  return 0;
}
