// QPACK as the decoder sees it from a peer: a field section (a HEADERS payload) and the
// peer's encoder and decoder stream bytes, split by the first byte.
#include <cstdint>

#include "core/transport/http3/headers.h"
#include "core/transport/http3/qpack.h"

using namespace torvane;
using namespace torvane::transport::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t split = std::min<size_t>(data[0], size - 1);
  ByteView streams(data + 1, split), section(data + 1 + split, size - 1 - split);
  QpackDecoder dec(16384);
  (void)dec.FeedEncoderStream(streams);
  auto fields = dec.Decode(4, section);
  if (fields.ok()) {
    (void)ParseRequestFields(*fields, data[0] & 1);
    (void)ParseResponseFields(*fields);
    (void)CheckTrailerFields(*fields);
  }
  QpackEncoder enc;
  (void)enc.FeedDecoderStream(streams);
  return 0;
}
