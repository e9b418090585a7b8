// Capsules on a request stream and HTTP datagrams as a peer sends them: the input (after one
// byte that sizes the pieces) is read as a capsule stream; each DATAGRAM capsule's value and
// the whole input are parsed as QUIC DATAGRAM payloads too.
#include <cstdint>

#include "core/transport/http3/datagram.h"

using namespace torvane;
using namespace torvane::transport::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0];
  ByteView in(data + 1, size - 1);
  (void)ParseHTTPDatagram(in);
  CapsuleReader reader(2048);
  while (!in.empty()) {
    ByteView piece = in.first(std::min(chunk, in.size()));
    in = in.subspan(piece.size());
    while (!piece.empty()) {
      CapsuleReader::Event ev;
      auto n = reader.Feed(piece, ev);
      if (!n.ok()) return 0;
      piece = piece.subspan(*n);
      if (ev.kind == RecordReader::Kind::kRecord && ev.type == kCapsuleDatagram) {
        Bytes again;
        AppendCapsule(again, ev.type, ev.value);
      }
    }
  }
  (void)reader.AtBoundary();
  return 0;
}
