#pragma once
// QUIC frames (RFC 9000 section 19, DATAGRAM of RFC 9221): a bounded parser that hands out
// views into the decrypted payload, and writers into a packet being built.
#include <array>
#include <cstdint>
#include <vector>

#include "core/transport/quic/wire.h"

namespace torvane::transport::quic {

namespace frame {
inline constexpr uint64_t kPadding = 0x00;
inline constexpr uint64_t kPing = 0x01;
inline constexpr uint64_t kAck = 0x02;
inline constexpr uint64_t kAckEcn = 0x03;
inline constexpr uint64_t kResetStream = 0x04;
inline constexpr uint64_t kStopSending = 0x05;
inline constexpr uint64_t kCrypto = 0x06;
inline constexpr uint64_t kNewToken = 0x07;
inline constexpr uint64_t kStream = 0x08;  // 0x08..0x0f: OFF 0x04, LEN 0x02, FIN 0x01
inline constexpr uint64_t kMaxData = 0x10;
inline constexpr uint64_t kMaxStreamData = 0x11;
inline constexpr uint64_t kMaxStreamsBidi = 0x12;
inline constexpr uint64_t kMaxStreamsUni = 0x13;
inline constexpr uint64_t kDataBlocked = 0x14;
inline constexpr uint64_t kStreamDataBlocked = 0x15;
inline constexpr uint64_t kStreamsBlockedBidi = 0x16;
inline constexpr uint64_t kStreamsBlockedUni = 0x17;
inline constexpr uint64_t kNewConnectionId = 0x18;
inline constexpr uint64_t kRetireConnectionId = 0x19;
inline constexpr uint64_t kPathChallenge = 0x1a;
inline constexpr uint64_t kPathResponse = 0x1b;
inline constexpr uint64_t kConnectionClose = 0x1c;
inline constexpr uint64_t kConnectionCloseApp = 0x1d;
inline constexpr uint64_t kHandshakeDone = 0x1e;
inline constexpr uint64_t kDatagram = 0x30;  // 0x31 with a length
inline constexpr uint64_t kDatagramLen = 0x31;
}  // namespace frame

// One acknowledged range, both ends inclusive.
struct AckRange {
  uint64_t smallest = 0, largest = 0;
};

// The most ACK ranges one frame is read for; further ranges are parsed and skipped (the
// packets they name are acknowledged by a later frame or declared lost).
inline constexpr size_t kMaxAckRangesRead = 256;

struct Frame {
  uint64_t type = 0;
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  uint64_t code = 0;         // error codes (RESET_STREAM, STOP_SENDING, CONNECTION_CLOSE)
  uint64_t value = 0;        // final size, MAX_* limit, *_BLOCKED limit, sequence number
  uint64_t retire_prior_to = 0;
  uint64_t frame_type = 0;   // CONNECTION_CLOSE of type 0x1c: the offending frame type
  uint64_t ack_delay = 0;    // encoded (not yet scaled by the exponent)
  std::array<uint64_t, 3> ecn{};
  bool fin = false;
  ByteView data;  // STREAM, CRYPTO, DATAGRAM data; NEW_TOKEN token; reason; path data; CID
  std::array<uint8_t, 16> reset_token{};
  std::vector<AckRange> ranges;  // ACK: descending, the first holds the largest acknowledged
};

// Whether a packet with this frame type asks to be acknowledged (everything but ACK, PADDING
// and CONNECTION_CLOSE).
inline bool AckEliciting(uint64_t type) {
  return type != frame::kPadding && type != frame::kAck && type != frame::kAckEcn &&
         type != frame::kConnectionClose && type != frame::kConnectionCloseApp;
}

// Reads one frame; false for a malformed or unknown one (FRAME_ENCODING_ERROR). A run of
// PADDING bytes reads as one frame.
bool ParseFrame(Reader& r, Frame& f);

// --- writers: each writes one frame, false when it does not fit (nothing usable is left) ---

// An ACK frame of the ranges (descending); ack_delay already scaled by the exponent.
// At most max_ranges ranges are written.
bool WriteAck(Writer& w, const std::vector<AckRange>& ranges, uint64_t ack_delay,
              size_t max_ranges = 64, const std::array<uint64_t, 3>* ecn = nullptr);
// STREAM header for data of `len` bytes; with explicit_len false the frame runs to the end of
// the packet. The data follows (the caller copies it).
bool WriteStreamHeader(Writer& w, uint64_t id, uint64_t offset, size_t len, bool fin,
                       bool explicit_len);
// Bytes the STREAM header takes.
size_t StreamHeaderLen(uint64_t id, uint64_t offset, size_t len, bool explicit_len);
bool WriteCryptoHeader(Writer& w, uint64_t offset, size_t len);
size_t CryptoHeaderLen(uint64_t offset, size_t len);
bool WriteConnectionClose(Writer& w, bool application, uint64_t code, uint64_t frame_type,
                          ByteView reason);

}  // namespace torvane::transport::quic
