// HTTP/3 streams as a peer sends them: the input (after one byte that sizes the pieces and
// picks the stream kind) is one stream's bytes, read frame by frame with the control or request
// stream's rules; SETTINGS and GOAWAY payloads are parsed, HEADERS go through the QPACK decoder
// and the message checks.
#include <cstdint>

#include "core/transport/http3/frames.h"
#include "core/transport/http3/headers.h"
#include "core/transport/http3/qpack.h"
#include "core/transport/http3/settings.h"

using namespace torvane;
using namespace torvane::transport::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool control = data[0] & 1;
  const size_t chunk = 1 + (data[0] >> 1);
  FrameReader reader(4096);
  ControlStreamRules controlRules;
  RequestStreamRules requestRules;
  QpackDecoder qpack(8192);
  ByteView in(data + 1, size - 1);
  while (!in.empty()) {
    ByteView piece = in.first(std::min(chunk, in.size()));
    in = in.subspan(piece.size());
    while (!piece.empty()) {
      FrameReader::Event ev;
      auto n = reader.Feed(piece, ev);
      if (!n.ok()) return 0;
      piece = piece.subspan(*n);
      if (ev.kind == FrameReader::Kind::kNone) continue;
      if (ev.kind == FrameReader::Kind::kPiece && !ev.end) continue;
      if (control ? controlRules.OnFrame(ev.type) : requestRules.OnFrame(ev.type)) return 0;
      if (ev.type == kFrameSettings) {
        (void)ParseSettings(ev.value);
      } else if (ev.type == kFrameGoaway) {
        if (auto id = ParseGoaway(ev.value); id.ok()) (void)CheckServerGoaway(*id, 0);
      } else if (ev.type == kFrameHeaders) {
        auto fields = qpack.Decode(0, ev.value);
        if (!fields.ok()) return 0;
        (void)ParseRequestFields(*fields, true);
        (void)ParseResponseFields(*fields);
      }
    }
  }
  (void)reader.AtFrameBoundary();
  return 0;
}
