#pragma once
// QUIC's wire primitives: variable-length integers (RFC 9000 section 16), a bounded reader over
// received bytes that hands out views and never trusts a length, a writer into a caller's
// buffer, and packet-number encoding (RFC 9000 section 17.1 and appendix A).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace torvane::transport::quic {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// The encoded length of v (v must be at most kMaxVarint).
inline size_t VarintLen(uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (uint64_t{1} << 30) ? 4 : 8;
}

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView in) : in_(in) {}

  size_t Pos() const { return pos_; }
  size_t Left() const { return in_.size() - pos_; }
  bool Empty() const { return pos_ >= in_.size(); }
  ByteView Rest() const { return in_.subspan(pos_); }

  bool U8(uint8_t& v) {
    if (Left() < 1) return false;
    v = in_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    uint64_t x;
    if (!Fixed(2, x)) return false;
    v = static_cast<uint16_t>(x);
    return true;
  }
  bool U32(uint32_t& v) {
    uint64_t x;
    if (!Fixed(4, x)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  // n bytes big-endian (n <= 8).
  bool Fixed(size_t n, uint64_t& v) {
    if (Left() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | in_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool Varint(uint64_t& v) {
    if (Left() < 1) return false;
    const size_t len = size_t{1} << (in_[pos_] >> 6);
    if (Left() < len) return false;
    v = in_[pos_] & 0x3f;
    for (size_t i = 1; i < len; ++i) v = v << 8 | in_[pos_ + i];
    pos_ += len;
    return true;
  }
  bool Take(uint64_t n, ByteView& out) {
    if (n > Left()) return false;
    out = in_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool Skip(uint64_t n) {
    ByteView v;
    return Take(n, v);
  }
  // A varint length followed by that many bytes.
  bool Prefixed(ByteView& out) {
    uint64_t n;
    return Varint(n) && Take(n, out);
  }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

// Writes into a fixed buffer; a write that does not fit fails (and every later one), so a
// caller sizes first or checks ok() at the end.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}

  size_t Len() const { return pos_; }
  size_t Left() const { return out_.size() - pos_; }
  bool ok() const { return ok_; }
  uint8_t* Data() { return out_.data(); }
  uint8_t* Cursor() { return out_.data() + pos_; }

  bool U8(uint8_t v) {
    if (!Room(1)) return false;
    out_[pos_++] = v;
    return true;
  }
  bool Fixed(size_t n, uint64_t v) {
    if (!Room(n)) return false;
    for (size_t i = 0; i < n; ++i) out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    pos_ += n;
    return true;
  }
  bool U16(uint16_t v) { return Fixed(2, v); }
  bool U32(uint32_t v) { return Fixed(4, v); }
  bool Varint(uint64_t v) { return VarintN(v, VarintLen(v)); }
  // v in exactly len bytes (1, 2, 4 or 8; v must fit).
  bool VarintN(uint64_t v, size_t len) {
    if (!Room(len)) return false;
    static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
    for (size_t i = 0; i < len; ++i) out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * (len - 1 - i)));
    out_[pos_] |= kPrefix[len];
    pos_ += len;
    return true;
  }
  bool Append(ByteView b) {
    if (!Room(b.size())) return false;
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
    return true;
  }
  bool Zeros(size_t n) {
    if (!Room(n)) return false;
    std::memset(out_.data() + pos_, 0, n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (!Room(n)) return false;
    pos_ += n;
    return true;
  }

 private:
  bool Room(size_t n) {
    if (!ok_ || Left() < n) return ok_ = false;
    return true;
  }
  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

inline void AppendVarint(Bytes& b, uint64_t v) {
  uint8_t tmp[8];
  Writer w(tmp);
  w.Varint(v);
  b.insert(b.end(), tmp, tmp + w.Len());
}

inline void AppendFixed(Bytes& b, size_t n, uint64_t v) {
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
}

// "No packet number yet" for largest-acknowledged and largest-received values.
inline constexpr uint64_t kNoPacket = ~uint64_t{0};

// The bytes a packet number takes on the wire, given the largest number the peer acknowledged:
// enough for twice the distance (RFC 9000 section 17.1).
inline size_t PacketNumberLen(uint64_t pn, uint64_t largest_acked) {
  const uint64_t unacked = largest_acked == kNoPacket ? pn + 1 : pn - largest_acked;
  if (unacked < (uint64_t{1} << 7)) return 1;
  if (unacked < (uint64_t{1} << 15)) return 2;
  if (unacked < (uint64_t{1} << 23)) return 3;
  return 4;
}

// The full packet number from its truncated form (RFC 9000 appendix A.3).
inline uint64_t DecodePacketNumber(uint64_t largest, uint64_t truncated, size_t len) {
  const uint64_t expected = largest == kNoPacket ? 0 : largest + 1;
  const uint64_t win = uint64_t{1} << (len * 8);
  const uint64_t hwin = win / 2, mask = win - 1;
  const uint64_t candidate = (expected & ~mask) | truncated;
  if (expected >= hwin && candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win)
    return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace torvane::transport::quic
