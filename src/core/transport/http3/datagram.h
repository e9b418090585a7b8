#pragma once
// HTTP datagrams and the capsule protocol (RFC 9297). Over HTTP/3 a datagram rides a QUIC
// DATAGRAM frame prefixed with its request stream's quarter stream ID; over a request stream
// (HTTP/3 or HTTP/2 alike) capsules carry typed values, the DATAGRAM capsule among them.
#include <cstdint>

#include "core/transport/http3/frames.h"

namespace torvane::transport::http3 {

inline constexpr uint64_t kCapsuleDatagram = 0x00;
// The header field a request or response carries to say its stream speaks capsules.
inline constexpr std::string_view kCapsuleProtocolField = "capsule-protocol";

// The payload of a QUIC DATAGRAM frame for the request stream `streamId` (a client-initiated
// bidirectional stream).
Bytes EncodeHTTPDatagram(uint64_t streamId, ByteView payload);
struct HTTPDatagram {
  uint64_t streamId = 0;
  ByteView payload;
};
// A QUIC DATAGRAM payload; a quarter stream ID beyond the largest stream ID is
// H3_DATAGRAM_ERROR.
Result<HTTPDatagram> ParseHTTPDatagram(ByteView in);

void AppendCapsule(Bytes& out, uint64_t type, ByteView value);

// Reads capsules from a stream's bytes as they arrive. A capsule up to the limit is collected
// whole; a larger DATAGRAM capsule is H3_DATAGRAM_ERROR, a larger one of another type is
// skipped (a receiver that bounds its memory cannot use it).
class CapsuleReader {
 public:
  using Event = RecordReader::Event;  // kRecord: one whole capsule

  explicit CapsuleReader(size_t maxCapsule = 65536 + 16);
  Result<size_t> Feed(ByteView in, Event& event);
  // True between capsules: a stream may end only here.
  bool AtBoundary() const { return reader_.AtBoundary(); }

 private:
  RecordReader reader_;
};

}  // namespace torvane::transport::http3
