/*
 * Turns HTTP datagrams and capsules into bytes and back. The datagram parser hands back the rest
 * of its input as a view, so the input buffer must outlive the result. Capsule reading is left to
 * RecordReader, steered by a callback that picks an action from each capsule's type and length.
 */
#include "core/transport/http3/datagram.h"

#include "core/transport/http3/errors.h"

namespace torvane::transport::http3 {

Bytes EncodeHTTPDatagram(uint64_t streamId, ByteView payload) {
  Bytes out;
  // Eight bytes is the longest QUIC varint, so neither append has to reallocate.
  out.reserve(8 + payload.size());
  quic::AppendVarint(out, streamId / 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<HTTPDatagram> ParseHTTPDatagram(ByteView in) {
  quic::Reader r(in);
  uint64_t quarter = 0;
  if (!r.Varint(quarter)) return H3Error(kH3DatagramError, "datagram without a stream ID");
  // Checked before the multiplication, so the stream ID returned still fits a varint.
  if (quarter > quic::kMaxVarint / 4) {
    return H3Error(kH3DatagramError, "datagram for an impossible stream");
  }
  return HTTPDatagram{quarter * 4, r.Rest()};
}

void AppendCapsule(Bytes& out, uint64_t type, ByteView value) {
  quic::AppendVarint(out, type);
  quic::AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

CapsuleReader::CapsuleReader(size_t maxCapsule)
    : reader_([maxCapsule](uint64_t type, uint64_t length) -> Result<RecordReader::Action> {
        // The limit is inclusive: with 1024, a capsule of 1024 bytes is collected and one of 1025
        // is not.
        if (length <= maxCapsule) return RecordReader::Action::kCollect;
        if (type == kCapsuleDatagram) {
          return H3Error(kH3DatagramError, "DATAGRAM capsule over the limit");
        }
        return RecordReader::Action::kSkip;
      }) {}

Result<size_t> CapsuleReader::Feed(ByteView in, Event& event) {
  static const Error kBadHeader = H3Error(kH3DatagramError, "malformed capsule header");
  return reader_.Feed(in, event, kBadHeader);
}

}  // namespace torvane::transport::http3
