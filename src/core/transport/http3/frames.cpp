/*
 * Builds and parses HTTP/3 frames and checks their order on a stream. FrameReader gives
 * RecordReader a callback that decides from a frame's header whether to stream, skip, collect or
 * refuse it. The two rules classes see only frame types, not bytes, and keep their own state, so
 * each stream needs its own instance and must report its frames in arrival order.
 */
#include "core/transport/http3/frames.h"

#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/transport/http3/errors.h"

namespace torvane::transport::http3 {

bool IsHTTP2OnlyFrame(uint64_t type) {
  // IsKnownFrame is false for these four as well, so callers must test for them first or they
  // would pass as skippable unknown types.
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

bool IsKnownFrame(uint64_t type) {
  switch (type) {
    case kFrameData:
    case kFrameHeaders:
    case kFrameCancelPush:
    case kFrameSettings:
    case kFramePushPromise:
    case kFrameGoaway:
    case kFrameMaxPushId: return true;
    default: return false;
  }
}

void AppendFrameHeader(Bytes& out, uint64_t type, uint64_t length) {
  quic::AppendVarint(out, type);
  quic::AppendVarint(out, length);
}

void AppendFrame(Bytes& out, uint64_t type, ByteView payload) {
  AppendFrameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Parse ParseFrameHeader(ByteView in, FrameHeader& header) {
  quic::Reader r(in);
  // On kIncomplete the type may already be written while the length is not, so the header's fields
  // count only after kOk.
  if (!r.Varint(header.type) || !r.Varint(header.length)) return Parse::kIncomplete;
  header.headerLength = r.Pos();
  return Parse::kOk;
}

FrameReader::FrameReader(size_t maxFramePayload)
    : reader_([maxFramePayload](uint64_t type, uint64_t length) -> Result<RecordReader::Action> {
        if (IsHTTP2OnlyFrame(type)) {
          return H3Error(kH3FrameUnexpected, Format("frame type %#x of HTTP/2", type));
        }
        // Decided before the length check, so maxFramePayload does not bound DATA; the same holds
        // for the unknown types skipped next.
        if (type == kFrameData) return RecordReader::Action::kStream;
        if (!IsKnownFrame(type)) return RecordReader::Action::kSkip;
        if (length > maxFramePayload) {
          return H3Error(kH3ExcessiveLoad, Format("frame of %d bytes", length));
        }
        return RecordReader::Action::kCollect;
      }) {}

Result<size_t> FrameReader::Feed(ByteView in, Event& event) {
  static const Error kBadHeader = H3Error(kH3FrameError, "malformed frame header");
  return reader_.Feed(in, event, kBadHeader);
}

Error ControlStreamRules::OnFrame(uint64_t type) {
  if (IsHTTP2OnlyFrame(type)) return H3Error(kH3FrameUnexpected, "HTTP/2 frame on control stream");
  // Until SETTINGS arrives even an unknown type fails here: a first frame of type 0x21 gives
  // kH3MissingSettings.
  if (!settingsSeen_) {
    if (type != kFrameSettings) {
      return H3Error(kH3MissingSettings, "control stream does not start with SETTINGS");
    }
    settingsSeen_ = true;
    return {};
  }
  switch (type) {
    case kFrameSettings: return H3Error(kH3FrameUnexpected, "second SETTINGS frame");
    case kFrameData:
    case kFrameHeaders:
    case kFramePushPromise:
      return H3Error(kH3FrameUnexpected, Format("frame type %#x on control stream", type));
    default: return {};
  }
}

Error RequestStreamRules::OnFrame(uint64_t type, bool interim) {
  if (IsHTTP2OnlyFrame(type)) return H3Error(kH3FrameUnexpected, "HTTP/2 frame on request stream");
  switch (type) {
    case kFrameHeaders:
      if (state_ == State::kDone) return H3Error(kH3FrameUnexpected, "HEADERS after trailers");
      if (state_ == State::kStart) {
        // An interim response leaves the state at kStart, so more of them may follow and DATA is
        // still refused until the final HEADERS.
        if (!interim) state_ = State::kBody;
      } else {
        // Once in kBody, the next HEADERS counts as trailers whatever `interim` says.
        state_ = State::kDone;  // trailers
      }
      return {};
    case kFrameData:
      if (state_ != State::kBody) {
        return H3Error(kH3FrameUnexpected,
                       state_ == State::kStart ? "DATA before HEADERS" : "DATA after trailers");
      }
      return {};
    case kFramePushPromise: return H3Error(kH3IdError, "PUSH_PROMISE without MAX_PUSH_ID");
    case kFrameSettings:
    case kFrameGoaway:
    case kFrameMaxPushId:
    case kFrameCancelPush:
      return H3Error(kH3FrameUnexpected, Format("frame type %#x on request stream", type));
    // Unknown types pass in every state, even after trailers, and change nothing.
    default: return {};
  }
}

Bytes EncodeGoaway(uint64_t id) {
  Bytes payload;
  quic::AppendVarint(payload, id);
  Bytes out;
  AppendFrame(out, kFrameGoaway, payload);
  return out;
}

Result<uint64_t> ParseGoaway(ByteView payload) {
  quic::Reader r(payload);
  uint64_t id = 0;
  // The ID must fill the payload exactly: the bytes 04 00 hold a valid ID 4 but fail for the extra
  // byte.
  if (!r.Varint(id) || !r.Empty()) return H3Error(kH3FrameError, "malformed GOAWAY");
  return id;
}

Error CheckServerGoaway(uint64_t id, std::optional<uint64_t> previous) {
  // Client-initiated bidirectional streams have IDs divisible by 4. Repeating the previous ID is
  // allowed: after 8, both 8 and 4 pass and 12 fails.
  if (id % 4 != 0) return H3Error(kH3IdError, "GOAWAY names no client request stream");
  if (previous && id > *previous) return H3Error(kH3IdError, "GOAWAY identifier increased");
  return {};
}

}  // namespace torvane::transport::http3
