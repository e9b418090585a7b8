#include "core/transport/sudoku/codec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

namespace torvane::transport::sudoku {

const Error ErrMapMiss = Error::Sentinel("INVALID_SUDOKU_MAP_MISS");

namespace {

constexpr size_t kClassicRawBuf = 32768;
constexpr size_t kPackedRawBuf = 98304;
// The classic codec's raw bytes land kHeld bytes into its buffer, so that the hint bytes held
// from the last read can go just before them and a read's hint bytes be gathered in place.
constexpr size_t kHeld = 4;

// The 24 orders of four items, lexicographic (0 1 2 3 first, 3 2 1 0 last).
const std::array<std::array<uint8_t, 4>, 24>& Orders() {
  static const auto orders = [] {
    std::array<std::array<uint8_t, 4>, 24> out{};
    std::array<uint8_t, 4> perm = {0, 1, 2, 3};
    size_t i = 0;
    do out[i++] = perm;
    while (std::next_permutation(perm.begin(), perm.end()));
    return out;
  }();
  return orders;
}

uint64_t PercentToThreshold(int p) { return static_cast<uint64_t>(p) * (uint64_t{1} << 31) / 50; }

// A write whose encoding did not go out whole reports no byte taken: which input bytes made it
// to the wire cannot be told from the encoded count, and the stream is broken anyway.
IoResult Written(std::span<const uint8_t> p, Error err) {
  if (err) return {0, std::move(err)};
  return {p.size(), {}};
}

Error HalfCloseWrite(const net::ConnPtr& inner) {
  if (inner && inner->CanCloseWrite()) return inner->CloseWrite();
  return {};
}

}  // namespace

SudokuRand::SudokuRand() {
  uint8_t b[8];
  uint64_t seed = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (uint8_t x : b) seed = seed << 8 | x;
  } else {
    seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                 std::chrono::nanoseconds(1));
  }
  state_ = seed ? seed : 0x9E3779B97F4A7C15ull;
}

uint64_t PickPaddingThreshold(SudokuRand& rng, int min_percent, int max_percent) {
  int lo = std::clamp(min_percent, 0, 100);
  int hi = std::clamp(std::max(max_percent, lo), 0, 100);
  uint64_t l = PercentToThreshold(lo), h = PercentToThreshold(hi);
  if (l >= h) return l;
  return l + ((static_cast<uint64_t>(rng.Uint32()) * (h - l)) >> 32);
}

void EncodeSudokuPayload(std::vector<uint8_t>& dst, const Table& table, SudokuRand& rng, uint64_t t,
                         std::span<const uint8_t> p) {
  dst.clear();
  if (p.empty()) return;
  const auto& orders = Orders();
  // 32 random bits pick both the group (the high part of the scaled draw) and the order (what
  // the group's pick leaves over).
  auto put_group = [&](uint8_t* out, uint8_t b, uint32_t r) {
    const auto& groups = table.Groups(b);
    const uint64_t x = static_cast<uint64_t>(r) * groups.size();
    const HintGroup& g = groups[x >> 32];
    const auto& o = orders[(static_cast<uint64_t>(static_cast<uint32_t>(x)) * 24) >> 32];
    out[0] = g[o[0]];
    out[1] = g[o[1]];
    out[2] = g[o[2]];
    out[3] = g[o[3]];
  };
  const auto& pool = table.PaddingPool();
  PaddingDraws d(rng, t, static_cast<uint32_t>(pool.size()));
  if (!d.Pads()) {
    dst.resize(p.size() * 4);
    uint8_t* out = dst.data();
    size_t i = 0;
    for (; i + 2 <= p.size(); i += 2, out += 8) {
      const uint64_t r = d.Next();
      put_group(out, p[i], static_cast<uint32_t>(r));
      put_group(out + 4, p[i + 1], static_cast<uint32_t>(r >> 32));
    }
    if (i < p.size()) put_group(out, p[i], static_cast<uint32_t>(d.Next()));
    return;
  }
  // At most 9 wire bytes a byte (a padding before the group and before each of its cells), and
  // the last padding.
  dst.resize(9 * p.size() + 1);
  uint8_t* out = dst.data();
  const uint8_t* pl = pool.data();
  for (uint8_t b : p) {
    const uint64_t r0 = d.Next(), r1 = d.Next(), r2 = d.Next();
    uint8_t group[4];
    put_group(group, b, static_cast<uint32_t>(r2 >> 32));
    out = d.Slot(out, static_cast<uint32_t>(r0), pl);
    out = d.Slot(out, static_cast<uint32_t>(r0 >> 32), pl);
    *out++ = group[0];
    out = d.Slot(out, static_cast<uint32_t>(r1), pl);
    *out++ = group[1];
    out = d.Slot(out, static_cast<uint32_t>(r1 >> 32), pl);
    *out++ = group[2];
    out = d.Slot(out, static_cast<uint32_t>(r2), pl);
    *out++ = group[3];
  }
  out = d.Slot(out, static_cast<uint32_t>(d.Next()), pl);
  dst.resize(static_cast<size_t>(out - dst.data()));
}

size_t PendingBuffer::Take(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), data_.size() - off_);
  std::copy_n(data_.begin() + static_cast<ptrdiff_t>(off_), n, p.begin());
  off_ += n;
  if (off_ == data_.size()) {
    data_.clear();
    off_ = 0;
  }
  return n;
}

void PendingBuffer::Push(uint8_t b) {
  if (data_.size() == data_.capacity() && off_ > 0) {
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  data_.push_back(b);
}

Error WriteFull(net::Conn& conn, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto r = conn.Write(b);
    if (r.err) return r.err;
    if (r.n == 0) return errors::ShortWrite;
    b = b.subspan(r.n);
  }
  return {};
}

// --- classic ---

Conn::Conn(net::ConnPtr inner, TablePtr table, int padding_min, int padding_max, bool record,
           std::vector<uint8_t> ahead)
    : ConnWrapper(std::move(inner)),
      table_(std::move(table)),
      ahead_(std::move(ahead)),
      raw_(kClassicRawBuf + kHeld),
      threshold_(PickPaddingThreshold(rng_, padding_min, padding_max)) {
  write_buf_.reserve(4096);
  if (record) recording_ = true;
}

Error Conn::CloseWrite() { return HalfCloseWrite(inner_); }

void Conn::StopRecording() {
  std::lock_guard lock(record_mu_);
  recording_ = false;
  recorder_ = {};
}

std::vector<uint8_t> Conn::GetBufferedAndRecorded() {
  std::lock_guard lock(record_mu_);
  std::vector<uint8_t> out = recorder_;
  out.insert(out.end(), ahead_.begin() + static_cast<ptrdiff_t>(ahead_off_), ahead_.end());
  return out;
}

size_t Conn::ReadRawLimited(size_t limit, Error& err) {
  uint8_t* dst = raw_.data() + kHeld;
  if (ahead_off_ < ahead_.size()) {
    size_t n = std::min(limit, ahead_.size() - ahead_off_);
    std::copy_n(ahead_.begin() + static_cast<ptrdiff_t>(ahead_off_), n, dst);
    ahead_off_ += n;
    if (ahead_off_ == ahead_.size()) {
      ahead_.clear();
      ahead_off_ = 0;
    }
    return n;
  }
  auto r = inner_->Read({dst, limit});
  err = r.err;
  return r.n;
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, errors::ClosedPipe};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  const Table::GroupDecoder dec = table_->Decoder();
  const bool* const hint = table_->Layout().hint_table.data();
  size_t i = 0;
  Error err;
  while (true) {
    size_t limit = std::min(raw_.size() - kHeld, (p.size() - i) * 5 + 64);
    size_t n = ReadRawLimited(limit, err);
    uint8_t* const raw = raw_.data() + kHeld;
    if (n > 0 && recording_.load(std::memory_order_acquire)) {
      std::lock_guard lock(record_mu_);
      if (recording_) recorder_.insert(recorder_.end(), raw, raw + n);
    }
    // The hint bytes, padding left out, gathered in place: those held from the last read just
    // before the new ones, then each new byte stored at the cursor, which moves past hint bytes
    // only (it never passes the byte being read), so that groups decode in a loop without a
    // branch on every byte, over memory the read has just brought into the cache.
    uint8_t* hb = raw - hint_count_;
    std::copy_n(hint_buf_, hint_count_, hb);
    size_t m = static_cast<size_t>(hint_count_);
    for (size_t j = 0; j < n; j++) {
      const uint8_t c = raw[j];
      hb[m] = c;
      m += hint[c] ? 1 : 0;
    }
    const size_t full = m & ~size_t{3};
    // Groups while the caller's buffer has room, then the rest into the pending bytes.
    size_t k = 0;
    const size_t direct = std::min(full, (p.size() - i) * 4);
    uint8_t* out = p.data();
    for (; k < direct; k += 4) {
      auto b = dec.Decode(hb[k], hb[k + 1], hb[k + 2], hb[k + 3]);
      if (!b) return {0, ErrMapMiss};
      out[i++] = *b;
    }
    for (; k < full; k += 4) {
      auto b = dec.Decode(hb[k], hb[k + 1], hb[k + 2], hb[k + 3]);
      if (!b) return {0, ErrMapMiss};
      pending_.Push(*b);
    }
    hint_count_ = static_cast<int>(m - full);
    std::copy_n(hb + full, hint_count_, hint_buf_);
    if (err) break;
    if (i > 0) return {i, {}};
  }
  if (i > 0) return {i, {}};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  return {0, err};
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, errors::ClosedPipe};
  std::lock_guard lock(write_mu_);
  EncodeSudokuPayload(write_buf_, *table_, rng_, threshold_, p);
  return Written(p, WriteFull(*inner_, write_buf_));
}

// --- packed ---

PackedConn::PackedConn(net::ConnPtr inner, TablePtr table, int padding_min, int padding_max)
    : ConnWrapper(std::move(inner)),
      table_(std::move(table)),
      raw_(kPackedRawBuf),
      threshold_(PickPaddingThreshold(rng_, padding_min, padding_max)),
      pad_marker_(table_ ? table_->Layout().pad_marker : 0) {
  write_buf_.reserve(4096);
  if (table_) {
    for (uint8_t b : table_->PaddingPool())
      if (b != pad_marker_) pad_pool_.push_back(b);
    const ByteLayout& l = table_->Layout();
    for (int c = 0; c < 256; c++) {
      if (l.hint_table[c])
        class_[c] = l.group_valid[c] ? l.decode_group[c] : kNoGroup;
      else
        class_[c] = c == pad_marker_ ? kMarker : kSkip;
    }
  }
}

Error PackedConn::CloseWrite() { return HalfCloseWrite(inner_); }

void PackedConn::Group(std::vector<uint8_t>& out, uint8_t g, PaddingDraws& d) {
  uint8_t slot[1];
  if (d.Slot(slot, static_cast<uint32_t>(d.Next()), pad_pool_.data()) != slot)
    out.push_back(slot[0]);
  out.push_back(table_->Layout().encode_group[g & 63]);
}

void PackedConn::PackByte(std::vector<uint8_t>& out, uint8_t b, PaddingDraws& d) {
  bits_ = bits_ << 8 | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    Group(out, static_cast<uint8_t>(bits_ >> bit_count_), d);
  }
  bits_ &= (uint64_t{1} << bit_count_) - 1;
}

void PackedConn::CloseGroup(std::vector<uint8_t>& out, PaddingDraws& d) {
  if (bit_count_ > 0) {
    Group(out, static_cast<uint8_t>(bits_ << (6 - bit_count_)), d);
    bits_ = 0;
    bit_count_ = 0;
    out.push_back(pad_marker_);
  }
  uint8_t slot[1];
  if (d.Slot(slot, static_cast<uint32_t>(d.Next()), pad_pool_.data()) != slot)
    out.push_back(slot[0]);
}

IoResult PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_ || pad_pool_.empty()) return {0, errors::ClosedPipe};
  std::lock_guard lock(write_mu_);
  std::vector<uint8_t>& out = write_buf_;
  out.clear();
  PaddingDraws d(rng_, threshold_, static_cast<uint32_t>(pad_pool_.size()));
  // A protected prefix: padding always present at the start, so that even short writes never
  // begin with bare data groups.
  PadByte(out);
  if (rng_.Intn(2) == 1) PadByte(out);
  const size_t prefix = std::min<size_t>(p.size(), 14);
  uint32_t gap = rng_.Intn(2) + 1;
  size_t idx = 0;
  for (; idx < prefix; idx++) {
    PackByte(out, p[idx], d);
    if (--gap == 0) {
      PadByte(out);
      gap = rng_.Intn(2) + 1;
    }
  }
  while (bit_count_ != 0 && idx < p.size()) PackByte(out, p[idx++], d);
  // The 3-byte blocks, written in place: at most 4 groups and 4 paddings each.
  const size_t blocks = (p.size() - idx) / 3;
  const size_t base = out.size();
  out.resize(base + blocks * 8);
  uint8_t* o = out.data() + base;
  const auto& enc = table_->Layout().encode_group;
  const uint8_t* pool = pad_pool_.data();
  if (d.Pads()) {
    for (size_t k = 0; k < blocks; k++, idx += 3) {
      const uint32_t v =
          static_cast<uint32_t>(p[idx]) << 16 | static_cast<uint32_t>(p[idx + 1]) << 8 | p[idx + 2];
      const uint64_t r0 = d.Next(), r1 = d.Next();
      o = d.Slot(o, static_cast<uint32_t>(r0), pool);
      *o++ = enc[(v >> 18) & 63];
      o = d.Slot(o, static_cast<uint32_t>(r0 >> 32), pool);
      *o++ = enc[(v >> 12) & 63];
      o = d.Slot(o, static_cast<uint32_t>(r1), pool);
      *o++ = enc[(v >> 6) & 63];
      o = d.Slot(o, static_cast<uint32_t>(r1 >> 32), pool);
      *o++ = enc[v & 63];
    }
  } else {
    for (size_t k = 0; k < blocks; k++, idx += 3, o += 4) {
      const uint32_t v =
          static_cast<uint32_t>(p[idx]) << 16 | static_cast<uint32_t>(p[idx + 1]) << 8 | p[idx + 2];
      o[0] = enc[(v >> 18) & 63];
      o[1] = enc[(v >> 12) & 63];
      o[2] = enc[(v >> 6) & 63];
      o[3] = enc[v & 63];
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  for (; idx < p.size(); idx++) PackByte(out, p[idx], d);
  CloseGroup(out, d);
  return Written(p, WriteFull(*inner_, out));
}

Error PackedConn::Flush() {
  if (!inner_ || !table_ || pad_pool_.empty()) return errors::ClosedPipe;
  std::lock_guard lock(write_mu_);
  write_buf_.clear();
  PaddingDraws d(rng_, threshold_, static_cast<uint32_t>(pad_pool_.size()));
  CloseGroup(write_buf_, d);
  if (write_buf_.empty()) return {};
  return WriteFull(*inner_, write_buf_);
}

IoResult PackedConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, errors::ClosedPipe};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  size_t i = 0;
  Error err;
  auto deliver = [&](uint8_t b) {
    if (i < p.size())
      p[i++] = b;
    else
      pending_.Push(b);
  };
  while (i == 0) {
    size_t limit = std::min(raw_.size(), (p.size() - i) * 2 + 64);
    auto r = inner_->Read({raw_.data(), limit});
    err = r.err;
    uint8_t* raw = raw_.data();
    const size_t n = r.n;
    // Each wire byte's class (a group's 6 bits, the pad marker, a byte of no group, or padding
    // to skip), padding left out without a branch per byte, in place (the cursor never passes
    // the byte being read); then the groups in order.
    uint8_t* v = raw_.data();
    const uint8_t* cls = class_.data();
    size_t m = 0;
    for (size_t j = 0; j < n; j++) {
      const uint8_t c = cls[raw[j]];
      v[m] = c;
      m += c != kSkip ? 1 : 0;
    }
    // The bit buffer in locals: stores through the byte pointers below could alias members,
    // which would be reloaded on every group.
    uint64_t bits = read_bits_;
    int bit_count = read_bit_count_;
    uint8_t* const out = p.data();
    const size_t cap = p.size();
    size_t k = 0;
    while (k < m) {
      // Four groups of data make three bytes while no bits are held.
      if (bit_count == 0) {
        while (k + 4 <= m && i + 3 <= cap) {
          const uint8_t c0 = v[k], c1 = v[k + 1], c2 = v[k + 2], c3 = v[k + 3];
          if ((c0 | c1 | c2 | c3) >= 64) break;
          const uint32_t x = static_cast<uint32_t>(c0) << 18 | static_cast<uint32_t>(c1) << 12 |
                             static_cast<uint32_t>(c2) << 6 | c3;
          out[i] = static_cast<uint8_t>(x >> 16);
          out[i + 1] = static_cast<uint8_t>(x >> 8);
          out[i + 2] = static_cast<uint8_t>(x);
          i += 3;
          k += 4;
        }
        if (k == m) break;
      }
      const uint8_t c = v[k++];
      if (c < 64) {
        bits = bits << 6 | c;
        bit_count += 6;
        if (bit_count >= 8) {
          bit_count -= 8;
          deliver(static_cast<uint8_t>(bits >> bit_count));
          bits &= (uint64_t{1} << bit_count) - 1;
        }
      } else if (c == kMarker) {
        bits = 0;
        bit_count = 0;
      } else {
        read_bits_ = bits;
        read_bit_count_ = bit_count;
        return {0, ErrMapMiss};
      }
    }
    read_bits_ = bits;
    read_bit_count_ = bit_count;
    if (err) {
      if (Is(err, errors::EOF_)) {
        read_bits_ = 0;
        read_bit_count_ = 0;
      }
      break;
    }
  }
  if (i > 0) return {i, {}};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  return {0, err};
}

// --- downlink writers ---

DownlinkWriter::DownlinkWriter(net::ConnPtr conn, TablePtr table, int padding_min, int padding_max)
    : conn_(std::move(conn)),
      table_(std::move(table)),
      threshold_(PickPaddingThreshold(rng_, padding_min, padding_max)) {
  buf_.reserve(4096);
}

IoResult DownlinkWriter::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!conn_ || !table_) return {0, errors::ClosedPipe};
  std::lock_guard lock(mu_);
  EncodeSudokuPayload(buf_, *table_, rng_, threshold_, p);
  return Written(p, WriteFull(*conn_, buf_));
}

ServerDownlink NewServerDownlinkWriter(net::ConnPtr conn, TablePtr table, int padding_min,
                                       int padding_max, bool pure) {
  ServerDownlink d;
  if (pure) {
    auto w = std::make_shared<DownlinkWriter>(std::move(conn), std::move(table), padding_min,
                                              padding_max);
    d.write = [w](std::span<const uint8_t> p) { return w->Write(p); };
    return d;
  }
  auto packed =
      std::make_shared<PackedConn>(std::move(conn), std::move(table), padding_min, padding_max);
  d.write = [packed](std::span<const uint8_t> p) { return packed->Write(p); };
  d.closers.push_back([packed] { return packed->Flush(); });
  return d;
}

}  // namespace torvane::transport::sudoku
