#include "core/transport/quic/buffers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

namespace torvane::transport::quic {

void RangeSet::Add(uint64_t lo, uint64_t hi) {
  if (lo >= hi) return;
  auto it = r_.upper_bound(lo);
  if (it != r_.begin()) {
    auto p = std::prev(it);
    if (p->second >= lo) {
      if (p->second >= hi) return;
      lo = p->first;
      it = r_.erase(p);
    }
  }
  while (it != r_.end() && it->first <= hi) {
    hi = std::max(hi, it->second);
    it = r_.erase(it);
  }
  r_.emplace(lo, hi);
}

void RangeSet::Remove(uint64_t lo, uint64_t hi) {
  if (lo >= hi || r_.empty()) return;
  auto it = r_.upper_bound(lo);
  if (it != r_.begin()) --it;
  while (it != r_.end() && it->first < hi) {
    const uint64_t a = it->first, b = it->second;
    if (b <= lo) {
      ++it;
      continue;
    }
    it = r_.erase(it);
    if (a < lo) r_.emplace(a, lo);
    if (b > hi) {
      r_.emplace(hi, b);
      break;
    }
  }
}

bool RangeSet::Contains(uint64_t x) const {
  auto it = r_.upper_bound(x);
  if (it == r_.begin()) return false;
  --it;
  return x < it->second;
}

bool RangeSet::Covers(uint64_t lo, uint64_t hi) const {
  auto it = r_.upper_bound(lo);
  if (it == r_.begin()) return false;
  --it;
  return hi <= it->second;
}

std::optional<std::pair<uint64_t, uint64_t>> RangeSet::First() const {
  if (r_.empty()) return std::nullopt;
  return *r_.begin();
}

std::optional<std::pair<uint64_t, uint64_t>> RangeSet::Last() const {
  if (r_.empty()) return std::nullopt;
  return *r_.rbegin();
}

void ReceivedPackets::Add(uint64_t pn) {
  set_.Add(pn, pn + 1);
  if (largest_ == kNoPacket || pn > largest_) largest_ = pn;
  while (set_.Count() > kMaxRanges) {
    floor_ = std::max(floor_, set_.First()->second);
    set_.PopFirst();
  }
}

std::vector<AckRange> ReceivedPackets::AckRanges(size_t n) const {
  std::vector<AckRange> out;
  for (auto it = set_.Ranges().rbegin(); it != set_.Ranges().rend() && out.size() < n; ++it)
    out.push_back({it->first, it->second - 1});
  return out;
}

void ReceivedPackets::ForgetBelow(uint64_t pn) {
  // The largest range always stays: it is what the next ACK starts from.
  while (set_.Count() > 1 && set_.First()->second <= pn) {
    floor_ = std::max(floor_, set_.First()->second);
    set_.PopFirst();
  }
}

void SendBuffer::Write(ByteView data) {
  while (!data.empty()) {
    const size_t idx = static_cast<size_t>((end_ - base_) / kBlock);
    const size_t at = static_cast<size_t>((end_ - base_) % kBlock);
    while (idx >= blocks_.size()) {
      // Every byte of a block is written before it is read: a fresh one is not zeroed, and a
      // block the acknowledgements let go is taken again before a new one is allocated.
      while (!spares_.empty() && spares_.back().use_count() > 1) spares_.pop_back();
      if (!spares_.empty()) {
        // The holders that let it go did so with a release: their reads come before our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        blocks_.push_back(std::move(spares_.back()));
        spares_.pop_back();
      } else {
        blocks_.push_back(std::make_shared_for_overwrite<uint8_t[]>(kBlock));
      }
    }
    const size_t n = std::min(data.size(), kBlock - at);
    std::memcpy(blocks_[idx].get() + at, data.data(), n);
    data = data.subspan(n);
    end_ += n;
  }
}

void SendBuffer::Read(uint64_t off, size_t n, uint8_t* out) const {
  Pieces(off, n, [&](const uint8_t* p, size_t k, const std::shared_ptr<uint8_t[]>&) {
    std::memcpy(out, p, k);
    out += k;
  });
}

std::optional<std::pair<uint64_t, uint64_t>> SendBuffer::NextLost(uint64_t max) const {
  auto f = lost_.First();
  if (!f) return std::nullopt;
  return std::make_pair(f->first, std::min(f->second, f->first + max));
}

void SendBuffer::Sent(uint64_t off, uint64_t n) {
  if (off <= next_ && off + n > next_) next_ = off + n;
  lost_.Remove(off, off + n);
}

void SendBuffer::Acked(uint64_t off, uint64_t n) {
  if (off + n <= acked_) return;
  acked_ranges_.Add(off, off + n);
  lost_.Remove(off, off + n);
  while (auto f = acked_ranges_.First()) {
    if (f->first > acked_) break;
    acked_ = std::max(acked_, f->second);
    acked_ranges_.PopFirst();
  }
  while (!blocks_.empty() && base_ + kBlock <= acked_) {
    if (spares_.size() < kSpareBlocks) spares_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    base_ += kBlock;
  }
  // An idle stream keeps one block for its next write.
  if (acked_ == end_ && spares_.size() > 1) spares_.resize(1);
}

void SendBuffer::Lost(uint64_t off, uint64_t n) {
  uint64_t lo = std::max(off, acked_), hi = std::min(off + n, next_);
  if (lo >= hi) return;
  lost_.Add(lo, hi);
  for (const auto& [a, b] : acked_ranges_.Ranges()) {
    if (a >= hi) break;
    if (b > lo) lost_.Remove(a, b);
  }
}

void SendBuffer::ResendAll() { Lost(acked_, next_ - acked_); }

void SendBuffer::Drop() {
  blocks_.clear();
  spares_.clear();
  acked_ranges_.Clear();
  lost_.Clear();
  acked_ = next_ = end_;
  base_ = end_ - end_ % kBlock;
}

bool RecvBuffer::Push(uint64_t off, ByteView data) {
  uint64_t end = off + data.size();
  if (end <= read_ || data.empty()) return true;
  if (off < read_) {
    data = data.subspan(static_cast<size_t>(read_ - off));
    off = read_;
  }
  while (off < end) {
    auto it = pieces_.upper_bound(off);
    if (it != pieces_.begin()) {
      auto p = std::prev(it);
      const uint64_t pend = p->first + p->second.size();
      if (pend > off) {  // the start is held already
        if (pend >= end) return true;
        data = data.subspan(static_cast<size_t>(pend - off));
        off = pend;
        continue;
      }
    }
    const uint64_t next = it == pieces_.end() ? end : std::min(end, it->first);
    const size_t take = static_cast<size_t>(next - off);
    if (it != pieces_.begin()) {
      // Data that continues the piece before it joins that piece, so that the count grows with
      // the holes, not with the packets: a window of in-order data waiting for a slow reader,
      // or behind one lost packet, is thousands of frames.
      auto p = std::prev(it);
      Piece& piece = p->second;
      if (p->first + piece.size() == off && piece.size() + take <= kMaxPieceBytes) {
        if (piece.end + take > piece.buf.capacity()) {
          // Into a size class at least four times larger: in-order data of a fast download
          // fills a piece from one packet's bytes, and each growth moves what it holds.
          const size_t want = std::max(piece.size() + take, 4 * piece.size());
          pool::Buffer bigger = pool::Get(static_cast<int64_t>(std::min(want, kMaxPieceBytes)));
          std::memcpy(bigger.data(), piece.data(), piece.size());
          piece.end = piece.size();
          piece.begin = 0;
          piece.buf = std::move(bigger);
        }
        std::memcpy(piece.buf.data() + piece.end, data.data(), take);
        piece.end += take;
        held_ += take;
        data = data.subspan(take);
        off += take;
        continue;
      }
    }
    if (pieces_.size() >= kMaxPieces) return false;
    Piece piece;
    piece.buf = pool::Get(static_cast<int64_t>(take));
    std::memcpy(piece.buf.data(), data.data(), take);
    piece.end = take;
    pieces_.emplace(off, std::move(piece));
    held_ += take;
    data = data.subspan(take);
    off += take;
  }
  return true;
}

size_t RecvBuffer::Readable() const {
  uint64_t at = read_;
  for (auto it = pieces_.begin(); it != pieces_.end() && it->first == at; ++it)
    at += it->second.size();
  return static_cast<size_t>(at - read_);
}

size_t RecvBuffer::Read(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !pieces_.empty() && pieces_.begin()->first == read_) {
    auto node = pieces_.extract(pieces_.begin());
    Piece& b = node.mapped();
    const size_t k = std::min(out.size() - n, b.size());
    std::memcpy(out.data() + n, b.data(), k);
    n += k;
    read_ += k;
    held_ -= k;
    if (k < b.size()) {
      // The rest goes back under its new offset (the storage stays where it is).
      b.begin += k;
      node.key() = read_;
      pieces_.insert(std::move(node));
    }
  }
  return n;
}

void RecvBuffer::Discard(uint64_t off) {
  pieces_.clear();
  held_ = 0;
  read_ = std::max(read_, off);
}

}  // namespace torvane::transport::quic
