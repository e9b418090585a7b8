#pragma once
// HTTP/3 framing (RFC 9114 section 7): frame headers, frames as bytes, an incremental reader
// of one stream's frames that hands DATA payload out as it arrives and collects every other
// frame whole up to a limit, the order rules of the control and request streams, and the
// types of unidirectional streams. Pure codecs over byte buffers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/transport/http3/records.h"
#include "core/transport/quic/wire.h"

namespace torvane::transport::http3 {

enum FrameType : uint64_t {
  kFrameData = 0x00,
  kFrameHeaders = 0x01,
  kFrameCancelPush = 0x03,
  kFrameSettings = 0x04,
  kFramePushPromise = 0x05,
  kFrameGoaway = 0x07,
  kFrameMaxPushId = 0x0d,
};

// Frame types of HTTP/2 that HTTP/3 reserves: receiving one is H3_FRAME_UNEXPECTED.
bool IsHTTP2OnlyFrame(uint64_t type);
// Types this codec understands; every other type is skipped (RFC 9114 section 9).
bool IsKnownFrame(uint64_t type);

// Unidirectional stream types (RFC 9114 section 6.2, RFC 9204 section 4.2).
enum StreamType : uint64_t {
  kStreamControl = 0x00,
  kStreamPush = 0x01,
  kStreamQpackEncoder = 0x02,
  kStreamQpackDecoder = 0x03,
};

// The reserved ("grease") value N of the form 0x1f * N + 0x21, for frame, stream and setting
// types alike.
inline uint64_t GreaseValue(uint64_t n) { return 0x1f * n + 0x21; }
inline bool IsGrease(uint64_t v) { return v >= 0x21 && (v - 0x21) % 0x1f == 0; }

// A frame's type and length, then its payload.
void AppendFrameHeader(Bytes& out, uint64_t type, uint64_t length);
void AppendFrame(Bytes& out, uint64_t type, ByteView payload);

enum class Parse { kOk, kIncomplete, kError };
struct FrameHeader {
  uint64_t type = 0;
  uint64_t length = 0;
  size_t headerLength = 0;
};
// The header at the start of `in`; kIncomplete until both varints are there.
Parse ParseFrameHeader(ByteView in, FrameHeader& header);

// Reads the frames of one stream from its bytes as they arrive: DATA payload is handed out in
// pieces as it comes, unknown types are skipped, every other frame is collected whole up to
// maxFramePayload (a larger one is H3_EXCESSIVE_LOAD), and HTTP/2's frame types fail.
class FrameReader {
 public:
  using Kind = RecordReader::Kind;
  // kRecord: a whole frame; kPiece: the next piece of a DATA frame's payload.
  using Event = RecordReader::Event;

  explicit FrameReader(size_t maxFramePayload = 64 * 1024);
  Result<size_t> Feed(ByteView in, Event& event);
  // True between frames: a stream may end only here.
  bool AtFrameBoundary() const { return reader_.AtBoundary(); }
  // Inside a DATA frame: the payload bytes still to come, which a reader may take from the
  // stream straight into its own buffer and report with DataTaken.
  uint64_t DataLeft() const { return reader_.StreamLeft(); }
  void DataTaken(uint64_t n) { reader_.Taken(n); }

 private:
  RecordReader reader_;
};

// The order of frames on the peer's control stream: SETTINGS first and once, then GOAWAY,
// MAX_PUSH_ID and CANCEL_PUSH; DATA, HEADERS and PUSH_PROMISE never.
class ControlStreamRules {
 public:
  Error OnFrame(uint64_t type);
  bool SettingsSeen() const { return settingsSeen_; }

 private:
  bool settingsSeen_ = false;
};

// The order of frames on a request stream: HEADERS (informational ones before the final
// response), DATA, and optional trailing HEADERS, after which nothing. The server never lets
// clients push, so PUSH_PROMISE is refused.
class RequestStreamRules {
 public:
  // interim: a HEADERS frame that carries a 1xx response.
  Error OnFrame(uint64_t type, bool interim = false);
  bool HeadersSeen() const { return state_ != State::kStart; }
  bool TrailersSeen() const { return state_ == State::kDone; }

 private:
  enum class State { kStart, kBody, kDone };
  State state_ = State::kStart;
};

// GOAWAY's payload: one stream or push ID.
Bytes EncodeGoaway(uint64_t id);
Result<uint64_t> ParseGoaway(ByteView payload);
// A GOAWAY a client received: its ID names a client-initiated bidirectional stream and never
// grows from one GOAWAY to the next.
Error CheckServerGoaway(uint64_t id, std::optional<uint64_t> previous);

}  // namespace torvane::transport::http3
