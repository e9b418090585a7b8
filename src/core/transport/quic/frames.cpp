/*
 * Translates between QUIC frames and their wire bytes. ParseFrame reads one frame per call into a
 * Frame that the caller can reuse, and returns false on truncated, out-of-range or unknown input.
 * The writers emit through a Writer and report failure once, at the end, through its ok(). For
 * STREAM and CRYPTO they write only the header; the payload has to follow, and the matching length
 * functions must agree with them byte for byte.
 */
#include "core/transport/quic/frames.h"

#include <cstring>

namespace torvane::transport::quic {

namespace {

// Ranges come out in descending order, largest packet numbers first. Lengths and gaps are relative
// to the range before, so each subtraction is checked first to keep the unsigned values from
// wrapping below zero.
bool ParseAck(Reader& r, Frame& f) {
  uint64_t largest, count, first;
  if (!r.Varint(largest) || !r.Varint(f.ack_delay) || !r.Varint(count) || !r.Varint(first) ||
      first > largest)
    return false;
  f.ranges.clear();
  f.ranges.push_back({largest - first, largest});
  uint64_t smallest = largest - first;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap, len;
    if (!r.Varint(gap) || !r.Varint(len)) return false;
    // The next range ends gap + 2 below the current smallest.
    if (smallest < gap + 2) return false;
    // With a range of 90 to 100 before it, gap 3 and length 5 give 85 down to 80. The packets 86
    // to 89 are missing: a gap value stands for one more packet than it says.
    const uint64_t hi = smallest - gap - 2;
    if (hi < len) return false;
    smallest = hi - len;
    // Ranges past the cap are still read and checked, only not stored, so the reader ends up
    // exactly behind the frame and the next one parses correctly.
    if (f.ranges.size() < kMaxAckRangesRead) f.ranges.push_back({smallest, hi});
  }
  if (f.type == frame::kAckEcn) {
    for (auto& c : f.ecn)
      if (!r.Varint(c)) return false;
  }
  return true;
}

}  // namespace

bool ParseFrame(Reader& r, Frame& f) {
  // Only these two fields are cleared for every type. Others can keep values from an earlier
  // frame, so read just those that belong to f.type.
  f.fin = false;
  f.data = {};
  if (!r.Varint(f.type)) return false;
  uint64_t len = 0;
  switch (f.type) {
    case frame::kPadding: {
      // One frame for the whole run.
      ByteView rest = r.Rest();
      // The type read above consumed the first zero already, so n counts the rest of the run and
      // may be 0.
      size_t n = 0;
      while (n < rest.size() && rest[n] == 0) ++n;
      return r.Skip(n);
    }
    case frame::kPing:
    case frame::kHandshakeDone: return true;
    case frame::kAck:
    case frame::kAckEcn: return ParseAck(r, f);
    case frame::kResetStream:
      return r.Varint(f.stream_id) && r.Varint(f.code) && r.Varint(f.value);
    case frame::kStopSending: return r.Varint(f.stream_id) && r.Varint(f.code);
    case frame::kCrypto:
      // Both varints are below 2^62, so the sum cannot wrap in 64 bits before it is compared.
      return r.Varint(f.offset) && r.Varint(len) && f.offset + len <= kMaxVarint &&
             r.Take(len, f.data);
    case frame::kNewToken: return r.Prefixed(f.data) && !f.data.empty();
    case frame::kMaxData:
    case frame::kDataBlocked:
    case frame::kRetireConnectionId: return r.Varint(f.value);
    case frame::kMaxStreamsBidi:
    case frame::kMaxStreamsUni:
    case frame::kStreamsBlockedBidi:
    case frame::kStreamsBlockedUni:
      // A stream ID carries two type bits below its number, so more than 2^60 streams of a kind
      // would need IDs beyond the varint range.
      return r.Varint(f.value) && f.value <= (uint64_t{1} << 60);
    case frame::kMaxStreamData:
    case frame::kStreamDataBlocked: return r.Varint(f.stream_id) && r.Varint(f.value);
    case frame::kNewConnectionId: {
      uint8_t cid_len;
      ByteView token;
      if (!r.Varint(f.value) || !r.Varint(f.retire_prior_to) || f.retire_prior_to > f.value ||
          !r.U8(cid_len) || cid_len < 1 || cid_len > 20 || !r.Take(cid_len, f.data) ||
          !r.Take(16, token))
        return false;
      std::memcpy(f.reset_token.data(), token.data(), 16);
      return true;
    }
    case frame::kPathChallenge:
    case frame::kPathResponse: return r.Take(8, f.data);
    case frame::kConnectionClose:
    case frame::kConnectionCloseApp:
      if (!r.Varint(f.code)) return false;
      // The application form has no frame type field, so this also clears one left by an earlier
      // frame.
      f.frame_type = 0;
      if (f.type == frame::kConnectionClose && !r.Varint(f.frame_type)) return false;
      return r.Prefixed(f.data);
    // No length on the wire: the payload is the rest of the packet, so no frame can follow.
    case frame::kDatagram: f.data = r.Rest(); return r.Skip(f.data.size());
    case frame::kDatagramLen: return r.Prefixed(f.data);
    default: break;
  }
  // The low three bits of a STREAM type are flags: 0x04 offset present, 0x02 length present, 0x01
  // end of stream. Type 0x0d thus has an offset, runs to the end of the packet and finishes the
  // stream.
  if (f.type >= 0x08 && f.type <= 0x0f) {
    f.offset = 0;
    if (!r.Varint(f.stream_id)) return false;
    if ((f.type & 0x04) && !r.Varint(f.offset)) return false;
    if (f.type & 0x02) {
      if (!r.Varint(len)) return false;
    } else {
      len = r.Left();
    }
    // Must come before the next line, which folds all eight types into kStream and loses the flag.
    f.fin = f.type & 0x01;
    f.type = frame::kStream;
    return f.offset + len <= kMaxVarint && r.Take(len, f.data);
  }
  return false;
}

// Needs ranges in descending order with at least one missing packet between neighbours, otherwise
// the gap subtraction wraps, and max_ranges of at least 1. When the cap cuts the list, the lowest
// packet numbers are left out. With no ranges it writes nothing and returns false.
bool WriteAck(Writer& w, const std::vector<AckRange>& ranges, uint64_t ack_delay,
              size_t max_ranges, const std::array<uint64_t, 3>* ecn) {
  if (ranges.empty()) return false;
  const size_t n = std::min(ranges.size(), max_ranges);
  w.Varint(ecn ? frame::kAckEcn : frame::kAck);
  w.Varint(ranges[0].largest);
  w.Varint(ack_delay);
  w.Varint(n - 1);
  w.Varint(ranges[0].largest - ranges[0].smallest);
  for (size_t i = 1; i < n; ++i) {
    // The inverse of ParseAck: 90 to 100 followed by 80 to 85 writes gap 90 - 85 - 2 = 3, then
    // length 5.
    w.Varint(ranges[i - 1].smallest - ranges[i].largest - 2);
    w.Varint(ranges[i].largest - ranges[i].smallest);
  }
  if (ecn)
    for (uint64_t c : *ecn) w.Varint(c);
  return w.ok();
}

// Stream 4 at offset 0 with an explicit length of 100 takes 1 + 1 + 0 + 2 = 4 bytes; a zero offset
// is left out, and 100 needs a two-byte varint.
size_t StreamHeaderLen(uint64_t id, uint64_t offset, size_t len, bool explicit_len) {
  return 1 + VarintLen(id) + (offset ? VarintLen(offset) : 0) + (explicit_len ? VarintLen(len) : 0);
}

// Without explicit_len the len argument is unused and the data must fill the packet to its end,
// since the receiver takes everything left as stream data.
bool WriteStreamHeader(Writer& w, uint64_t id, uint64_t offset, size_t len, bool fin,
                       bool explicit_len) {
  uint8_t type = 0x08;
  if (offset) type |= 0x04;
  if (explicit_len) type |= 0x02;
  if (fin) type |= 0x01;
  w.U8(type);
  w.Varint(id);
  if (offset) w.Varint(offset);
  if (explicit_len) w.Varint(len);
  return w.ok();
}

// Unlike in a STREAM header, the offset is present even when it is 0.
size_t CryptoHeaderLen(uint64_t offset, size_t len) {
  return 1 + VarintLen(offset) + VarintLen(len);
}

bool WriteCryptoHeader(Writer& w, uint64_t offset, size_t len) {
  w.U8(static_cast<uint8_t>(frame::kCrypto));
  w.Varint(offset);
  w.Varint(len);
  return w.ok();
}

// frame_type is ignored for an application close, whose layout has no such field.
bool WriteConnectionClose(Writer& w, bool application, uint64_t code, uint64_t frame_type,
                          ByteView reason) {
  w.Varint(application ? frame::kConnectionCloseApp : frame::kConnectionClose);
  w.Varint(code);
  if (!application) w.Varint(frame_type);
  w.Varint(reason.size());
  w.Append(reason);
  return w.ok();
}

}  // namespace torvane::transport::quic
