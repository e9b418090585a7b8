#include "core/transport/sudoku/codec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

namespace torvane::transport::sudoku {

const Error ErrMapMiss = Error::Sentinel("INVALID_SUDOKU_MAP_MISS");

namespace {

constexpr size_t kClassicRawBuf = 32768;
constexpr size_t kPackedRawBuf = 98304;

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
  if (t == 0) {
    dst.resize(p.size() * 4);
    uint8_t* out = dst.data();
    for (uint8_t b : p) {
      const auto& groups = table.Groups(b);
      const HintGroup& g = groups[rng.Intn(static_cast<uint32_t>(groups.size()))];
      const auto& o = orders[rng.Intn(24)];
      out[0] = g[o[0]];
      out[1] = g[o[1]];
      out[2] = g[o[2]];
      out[3] = g[o[3]];
      out += 4;
    }
    return;
  }
  dst.reserve(6 * p.size() + 1);
  const auto& pool = table.PaddingPool();
  const auto n = static_cast<uint32_t>(pool.size());
  const bool always = t >= (uint64_t{1} << 32);
  auto maybe_pad = [&] {
    if (always || rng.Uint32() < t) dst.push_back(pool[rng.Intn(n)]);
  };
  for (uint8_t b : p) {
    maybe_pad();
    const auto& groups = table.Groups(b);
    const HintGroup& g = groups[rng.Intn(static_cast<uint32_t>(groups.size()))];
    const auto& o = orders[rng.Intn(24)];
    for (int k = 0; k < 4; k++) {
      maybe_pad();
      dst.push_back(g[o[k]]);
    }
  }
  maybe_pad();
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
      raw_(kClassicRawBuf),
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
  if (ahead_off_ < ahead_.size()) {
    size_t n = std::min(limit, ahead_.size() - ahead_off_);
    std::copy_n(ahead_.begin() + static_cast<ptrdiff_t>(ahead_off_), n, raw_.begin());
    ahead_off_ += n;
    if (ahead_off_ == ahead_.size()) {
      ahead_.clear();
      ahead_off_ = 0;
    }
    return n;
  }
  auto r = inner_->Read({raw_.data(), limit});
  err = r.err;
  return r.n;
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, errors::ClosedPipe};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  const Table& table = *table_;
  const auto& hint = table.Layout().hint_table;
  size_t i = 0;
  Error err;
  while (true) {
    size_t limit = std::min(raw_.size(), (p.size() - i) * 5 + 64);
    size_t n = ReadRawLimited(limit, err);
    if (n > 0 && recording_.load(std::memory_order_acquire)) {
      std::lock_guard lock(record_mu_);
      if (recording_) recorder_.insert(recorder_.end(), raw_.begin(), raw_.begin() + n);
    }
    const uint8_t* raw = raw_.data();
    size_t j = 0;
    while (j < n) {
      if (hint_count_ == 0 && i < p.size() && j + 4 <= n && hint[raw[j]] && hint[raw[j + 1]] &&
          hint[raw[j + 2]] && hint[raw[j + 3]]) {
        auto b = table.Decode(raw[j], raw[j + 1], raw[j + 2], raw[j + 3]);
        if (!b) return {0, ErrMapMiss};
        p[i++] = *b;
        j += 4;
        continue;
      }
      uint8_t c = raw[j++];
      if (!hint[c]) continue;
      hint_buf_[hint_count_++] = c;
      if (hint_count_ < 4) continue;
      hint_count_ = 0;
      auto b = table.Decode(hint_buf_[0], hint_buf_[1], hint_buf_[2], hint_buf_[3]);
      if (!b) return {0, ErrMapMiss};
      if (i < p.size())
        p[i++] = *b;
      else
        pending_.Push(*b);
    }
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
  if (table_)
    for (uint8_t b : table_->PaddingPool())
      if (b != pad_marker_) pad_pool_.push_back(b);
}

Error PackedConn::CloseWrite() { return HalfCloseWrite(inner_); }

void PackedConn::Group(std::vector<uint8_t>& out, uint8_t g) {
  if (threshold_ > 0 && rng_.Uint32() < threshold_) PadByte(out);
  out.push_back(table_->Layout().encode_group[g & 63]);
}

void PackedConn::PackByte(std::vector<uint8_t>& out, uint8_t b) {
  bits_ = bits_ << 8 | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    Group(out, static_cast<uint8_t>(bits_ >> bit_count_));
  }
  bits_ &= (uint64_t{1} << bit_count_) - 1;
}

void PackedConn::CloseGroup(std::vector<uint8_t>& out) {
  if (bit_count_ > 0) {
    Group(out, static_cast<uint8_t>(bits_ << (6 - bit_count_)));
    bits_ = 0;
    bit_count_ = 0;
    out.push_back(pad_marker_);
  }
  if (threshold_ > 0 && rng_.Uint32() < threshold_) PadByte(out);
}

IoResult PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_ || pad_pool_.empty()) return {0, errors::ClosedPipe};
  std::lock_guard lock(write_mu_);
  std::vector<uint8_t>& out = write_buf_;
  out.clear();
  out.reserve(threshold_ ? p.size() * 3 / 2 + 32 : (p.size() + 2) / 3 * 4 + 32);
  // A protected prefix: padding always present at the start, so that even short writes never
  // begin with bare data groups.
  PadByte(out);
  if (rng_.Intn(2) == 1) PadByte(out);
  const size_t prefix = std::min<size_t>(p.size(), 14);
  uint32_t gap = rng_.Intn(2) + 1;
  size_t idx = 0;
  for (; idx < prefix; idx++) {
    PackByte(out, p[idx]);
    if (--gap == 0) {
      PadByte(out);
      gap = rng_.Intn(2) + 1;
    }
  }
  while (bit_count_ != 0 && idx < p.size()) PackByte(out, p[idx++]);
  auto block = [&](const uint8_t* b) {
    Group(out, b[0] >> 2);
    Group(out, static_cast<uint8_t>((b[0] & 3) << 4 | b[1] >> 4));
    Group(out, static_cast<uint8_t>((b[1] & 15) << 2 | b[2] >> 6));
    Group(out, b[2] & 63);
  };
  while (p.size() - idx >= 12) {
    for (int k = 0; k < 4; k++) block(&p[idx + 3 * k]);
    idx += 12;
  }
  for (; p.size() - idx >= 3; idx += 3) block(&p[idx]);
  for (; idx < p.size(); idx++) PackByte(out, p[idx]);
  CloseGroup(out);
  return Written(p, WriteFull(*inner_, out));
}

Error PackedConn::Flush() {
  if (!inner_ || !table_ || pad_pool_.empty()) return errors::ClosedPipe;
  std::lock_guard lock(write_mu_);
  write_buf_.clear();
  CloseGroup(write_buf_);
  if (write_buf_.empty()) return {};
  return WriteFull(*inner_, write_buf_);
}

IoResult PackedConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, errors::ClosedPipe};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  const ByteLayout& layout = table_->Layout();
  const auto& valid = layout.group_valid;
  const auto& hint = layout.hint_table;
  const auto& dg = layout.decode_group;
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
    const uint8_t* raw = raw_.data();
    const size_t n = r.n;
    size_t j = 0;
    while (j < n) {
      if (read_bit_count_ == 0 && i + 3 <= p.size() && j + 4 <= n && valid[raw[j]] &&
          valid[raw[j + 1]] && valid[raw[j + 2]] && valid[raw[j + 3]]) {
        uint32_t v = static_cast<uint32_t>(dg[raw[j]]) << 18 |
                     static_cast<uint32_t>(dg[raw[j + 1]]) << 12 |
                     static_cast<uint32_t>(dg[raw[j + 2]]) << 6 | dg[raw[j + 3]];
        p[i++] = static_cast<uint8_t>(v >> 16);
        p[i++] = static_cast<uint8_t>(v >> 8);
        p[i++] = static_cast<uint8_t>(v);
        j += 4;
        continue;
      }
      uint8_t c = raw[j++];
      if (hint[c]) {
        if (!valid[c]) return {0, ErrMapMiss};
        read_bits_ = read_bits_ << 6 | dg[c];
        read_bit_count_ += 6;
        if (read_bit_count_ >= 8) {
          read_bit_count_ -= 8;
          deliver(static_cast<uint8_t>(read_bits_ >> read_bit_count_));
          read_bits_ &= (uint64_t{1} << read_bit_count_) - 1;
        }
      } else if (c == pad_marker_) {
        read_bits_ = 0;
        read_bit_count_ = 0;
      }
    }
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
