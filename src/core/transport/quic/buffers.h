#pragma once
// The byte and number bookkeeping under streams, CRYPTO and acknowledgements: a set of
// disjoint ranges, the outgoing side of a byte stream (what was written, sent, lost and
// acknowledged) and the incoming side (out-of-order pieces put back in order). Each is bounded:
// the caller's flow control limits the bytes, and the piece counts are capped.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/pool/pool.h"
#include "core/transport/quic/frames.h"
#include "core/transport/quic/wire.h"

namespace torvane::transport::quic {

// Disjoint ranges of numbers [lo, hi) in order.
class RangeSet {
 public:
  void Add(uint64_t lo, uint64_t hi);
  void Remove(uint64_t lo, uint64_t hi);
  bool Contains(uint64_t x) const;
  // Whether [lo, hi) lies in one range.
  bool Covers(uint64_t lo, uint64_t hi) const;
  bool Empty() const { return r_.empty(); }
  size_t Count() const { return r_.size(); }
  // The first range, or nullopt.
  std::optional<std::pair<uint64_t, uint64_t>> First() const;
  std::optional<std::pair<uint64_t, uint64_t>> Last() const;
  // Drops the lowest range.
  void PopFirst() { r_.erase(r_.begin()); }
  void Clear() { r_.clear(); }
  const std::map<uint64_t, uint64_t>& Ranges() const { return r_; }

 private:
  std::map<uint64_t, uint64_t> r_;  // lo -> hi
};

// The packet numbers received in one number space, for duplicate detection and ACK frames.
// At most kMaxRanges ranges are kept; dropping the lowest raises a floor below which every
// packet counts as seen (a late one is then not taken, and its sender retransmits what it
// carried).
class ReceivedPackets {
 public:
  static constexpr size_t kMaxRanges = 64;
  bool Seen(uint64_t pn) const { return pn < floor_ || set_.Contains(pn); }
  void Add(uint64_t pn);
  uint64_t Largest() const { return largest_; }
  // The ranges to acknowledge, largest first (inclusive ends), at most n.
  std::vector<AckRange> AckRanges(size_t n) const;
  // Forgets ranges entirely below pn (their acknowledgement was acknowledged).
  void ForgetBelow(uint64_t pn);
  bool Empty() const { return set_.Empty(); }

 private:
  RangeSet set_;
  uint64_t floor_ = 0;
  uint64_t largest_ = kNoPacket;
};

// The outgoing bytes of a stream (or of CRYPTO at one level), from the first byte not yet
// acknowledged to the last written, in fixed blocks that are freed as acknowledgements pass.
class SendBuffer {
 public:
  static constexpr size_t kBlock = 16 * 1024;

  void Write(ByteView data);
  uint64_t WriteOffset() const { return end_; }
  // Bytes written and not yet acknowledged.
  uint64_t Unacked() const { return end_ - acked_; }
  uint64_t AckedOffset() const { return acked_; }
  // The first byte never sent.
  uint64_t SendOffset() const { return next_; }
  bool HasNew() const { return next_ < end_; }
  bool HasLost() const { return !lost_.Empty(); }
  // The next range to send again, clipped to max bytes.
  std::optional<std::pair<uint64_t, uint64_t>> NextLost(uint64_t max) const;
  // Copies [off, off + n) into out.
  void Read(uint64_t off, size_t n, uint8_t* out) const;
  // Calls f(pointer, length, block) for the stored pieces of [off, off + n), in order. The
  // pointers stay valid while the block is held: a copy of it keeps the bytes there and
  // unchanged after the buffer let go of them (a packet sealed after the connection's lock was
  // let go, when an acknowledgement or a reset may have freed them meanwhile).
  template <class F>
  void Pieces(uint64_t off, size_t n, F&& f) const {
    while (n > 0) {
      const size_t idx = static_cast<size_t>((off - base_) / kBlock);
      const size_t at = static_cast<size_t>((off - base_) % kBlock);
      const size_t k = std::min(n, kBlock - at);
      f(static_cast<const uint8_t*>(blocks_[idx].get() + at), k, blocks_[idx]);
      off += k;
      n -= k;
    }
  }
  // The caller sent [off, off + n): new bytes advance the send offset, lost ones leave the
  // lost set.
  void Sent(uint64_t off, uint64_t n);
  void Acked(uint64_t off, uint64_t n);
  // Lost bytes that are not acknowledged go back to be sent again.
  void Lost(uint64_t off, uint64_t n);
  // Everything sent goes back to be sent again (a PTO of the handshake, a Retry).
  void ResendAll();
  // All bytes written up to off are acknowledged.
  bool AllAcked() const { return acked_ == end_; }
  // Forgets everything (a reset stream).
  void Drop();

 private:
  std::deque<std::shared_ptr<uint8_t[]>> blocks_;
  // Blocks acknowledged whole, taken again by the next writes: an acknowledgement lets go of
  // several at once and the writes that follow need as many, and handing them back to the
  // allocator made it return their pages to the system and fault them in again each time.
  // While data is in flight up to kSpareBlocks are kept, once all is acknowledged one. A spare
  // still held by a packet being sealed is not written again: it is left to its holder.
  static constexpr size_t kSpareBlocks = 16;
  std::vector<std::shared_ptr<uint8_t[]>> spares_;
  uint64_t base_ = 0;      // stream offset of blocks_[0]
  uint64_t end_ = 0;       // bytes written
  uint64_t next_ = 0;      // first byte never sent
  uint64_t acked_ = 0;     // every byte below is acknowledged
  RangeSet acked_ranges_;  // acknowledged beyond acked_
  RangeSet lost_;
};

// The incoming bytes of a stream (or CRYPTO): pieces by offset, handed out in order.
class RecvBuffer {
 public:
  // The most pieces held; a peer that splits its data into more holes is refused. Contiguous
  // data is held in pieces of up to kMaxPieceBytes (a read moves what is left of a piece).
  static constexpr size_t kMaxPieces = 4096;
  static constexpr size_t kMaxPieceBytes = 64 * 1024;

  // Stores data at off (parts already read or held are dropped). False when the piece count
  // would pass kMaxPieces.
  bool Push(uint64_t off, ByteView data);
  // Bytes ready at the read offset.
  size_t Readable() const;
  // Copies up to out.size() bytes from the read offset; the count.
  size_t Read(std::span<uint8_t> out);
  uint64_t ReadOffset() const { return read_; }
  // Drops everything held and moves the read offset to off (a cancelled read).
  void Discard(uint64_t off);
  size_t Pieces() const { return pieces_.size(); }
  // Bytes held (in order or not).
  uint64_t Held() const { return held_; }

 private:
  // A piece's bytes in pooled storage: [begin, end) of buf. Storage comes from the pool and goes
  // back to it (no allocator round trip per piece); a piece grows by moving into a size
  // class at least four times larger (few moves; it holds at most four times its bytes), and a read
  // advances begin instead of moving what is left.
  struct Piece {
    pool::Buffer buf;
    size_t begin = 0, end = 0;
    size_t size() const { return end - begin; }
    const uint8_t* data() const { return buf.data() + begin; }
  };
  std::map<uint64_t, Piece> pieces_;  // offset -> bytes, disjoint, all at or past read_
  uint64_t read_ = 0;
  uint64_t held_ = 0;
};

}  // namespace torvane::transport::quic
