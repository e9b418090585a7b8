#pragma once
// QPACK field compression (RFC 9204) over nghttp3's encoder and decoder, without a dynamic
// table: we announce a capacity of 0, so field sections use the static table and literals
// (Huffman-coded where shorter), never block, and need no acknowledgements. A peer that inserts
// into a table we did not grant fails with QPACK's error codes.
#include <cstdint>
#include <memory>

#include "core/common/http2/session.h"
#include "core/transport/http3/frames.h"

namespace torvane::transport::http3 {

using Fields = http2::Fields;

class QpackEncoder {
 public:
  QpackEncoder();
  ~QpackEncoder();
  QpackEncoder(const QpackEncoder&) = delete;
  QpackEncoder& operator=(const QpackEncoder&) = delete;

  // The field section of a HEADERS frame. Names must be lower case.
  Result<Bytes> Encode(int64_t streamId, const Fields& fields);
  // Bytes of the peer's QPACK decoder stream (stream cancellations, nothing else is due).
  Error FeedDecoderStream(ByteView in);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class QpackDecoder {
 public:
  // A field section whose fields (name + value + 32 each, as RFC 9114 counts them) exceed
  // maxFieldSectionSize fails with H3_EXCESSIVE_LOAD.
  explicit QpackDecoder(uint64_t maxFieldSectionSize = 64 * 1024);
  ~QpackDecoder();
  QpackDecoder(const QpackDecoder&) = delete;
  QpackDecoder& operator=(const QpackDecoder&) = delete;

  // A whole field section (a HEADERS frame's payload), in order. A malformed one, or one that
  // refers to a dynamic table, is QPACK_DECOMPRESSION_FAILED.
  Result<Fields> Decode(int64_t streamId, ByteView section);
  // Bytes of the peer's QPACK encoder stream: only a table capacity of 0 is acceptable.
  Error FeedEncoderStream(ByteView in);

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint64_t maxFieldSectionSize_;
};

}  // namespace torvane::transport::http3
