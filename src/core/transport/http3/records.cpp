/*
 * Turns slices of a byte stream into record events with a small state machine. A record starts in
 * kHeader, where type and length are parsed and classify_ picks the state for the value; left_
 * then counts the value bytes still due, and reaching 0 leads back to kHeader. The caller passes
 * the unconsumed rest to Feed again until the input is used up.
 */
#include "core/transport/http3/records.h"

#include <algorithm>

namespace torvane::transport::http3 {

Result<size_t> RecordReader::Feed(ByteView in, Event& event, const Error& badHeader) {
  event = {};
  size_t used = 0;
  while (used < in.size()) {
    ByteView rest = in.subspan(used);
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
    switch (state_) {
      case State::kHeader: {
        // At most 16 bytes: collected byte by byte until both varints parse.
        header_.push_back(rest[0]);
        used++;
        // Parsing restarts from the first header byte each time, so a varint split across two Feed
        // calls needs no saved position.
        quic::Reader r(header_);
        uint64_t type = 0, length = 0;
        if (!r.Varint(type) || !r.Varint(length)) {
          if (header_.size() >= 16) return badHeader;
          continue;
        }
        header_.clear();
        type_ = type;
        left_ = length;
        auto action = classify_(type, length);
        if (!action.ok()) return action.error();
        if (*action == Action::kSkip) {
          state_ = length == 0 ? State::kHeader : State::kSkip;
          continue;
        }
        // Reported at once, since waiting in kCollect or kStream would hold an empty record back
        // until more input came.
        if (length == 0) {
          event = {*action == Action::kCollect ? Kind::kRecord : Kind::kPiece, type, {}, true};
          return used;
        }
        value_.clear();
        state_ = *action == Action::kCollect ? State::kCollect : State::kStream;
        continue;
      }
      case State::kCollect:
        value_.insert(value_.end(), rest.begin(), rest.begin() + n);
        used += n;
        left_ -= n;
        if (left_ == 0) {
          state_ = State::kHeader;
          event = {Kind::kRecord, type_, value_, true};
          return used;
        }
        continue;
      case State::kStream:
        used += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kHeader;
        event = {Kind::kPiece, type_, rest.first(n), left_ == 0};
        return used;
      case State::kSkip:
        used += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kHeader;
        continue;
    }
  }
  return used;
}

}  // namespace torvane::transport::http3
