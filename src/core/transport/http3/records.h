#pragma once
// Type-length-value records as a stream's bytes arrive: the framing under HTTP/3 frames and
// capsules alike (two varints, then the value). For every record the owner decides from its type
// and length whether to collect the value whole, hand it out in pieces as it arrives, skip it,
// or fail.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/common/runtime/error.h"
#include "core/transport/quic/wire.h"

namespace torvane::transport::http3 {

using quic::Bytes;
using quic::ByteView;

class RecordReader {
 public:
  enum class Action { kCollect, kStream, kSkip };
  using Classify = std::function<Result<Action>(uint64_t type, uint64_t length)>;

  enum class Kind { kNone, kRecord, kPiece };
  struct Event {
    Kind kind = Kind::kNone;
    uint64_t type = 0;
    // kRecord: the whole value (valid until the next Feed); kPiece: the next piece of a
    // streamed value, a view into the input.
    ByteView value;
    // kPiece: this piece ends the value.
    bool end = false;
  };

  explicit RecordReader(Classify classify) : classify_(std::move(classify)) {}

  // Consumes bytes of `in` until one event is ready or the input is used up; the count
  // consumed. A header that is no pair of varints within 16 bytes fails with `badHeader`.
  Result<size_t> Feed(ByteView in, Event& event, const Error& badHeader);
  // True between records.
  bool AtBoundary() const { return state_ == State::kHeader && header_.empty(); }
  // The bytes of a streamed value still to come (0 outside one), which the owner may take
  // from the stream itself and report with Taken.
  uint64_t StreamLeft() const { return state_ == State::kStream ? left_ : 0; }
  // n (at most StreamLeft) bytes of the streamed value were taken past Feed.
  void Taken(uint64_t n) {
    left_ -= n;
    if (left_ == 0) state_ = State::kHeader;
  }

 private:
  enum class State { kHeader, kCollect, kStream, kSkip };
  Classify classify_;
  State state_ = State::kHeader;
  Bytes header_;
  Bytes value_;
  uint64_t type_ = 0;
  uint64_t left_ = 0;
};

}  // namespace torvane::transport::http3
