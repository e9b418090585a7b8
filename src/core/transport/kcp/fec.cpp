/*
 * Adds Reed-Solomon parity to groups of packets and rebuilds lost ones. The field tables feed the
 * matrix code, which sender and receiver share through their own copy of one ReedSolomon. The
 * encoder sends a data shard at once, keeps a copy from its size field on, and emits parity when
 * the group is full. The decoder derives group and place from the sequence number alone, so both
 * ends must be built with the same shard counts. It delivers data shards on arrival and uses the
 * stored group just to rebuild what is missing.
 */
#include "core/transport/kcp/fec.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace torvane::transport::kcp {

namespace {

// Arithmetic in GF(2^8) through tables: exp holds the powers of 2, log their exponents, and mul
// each product, so that a shard can be multiplied with one lookup per byte.
struct Gf {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  std::vector<uint8_t> mul;  // 256 x 256

  Gf() : mul(256 * 256) {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Reduces by the field polynomial when doubling leaves eight bits: 0x80 doubles to 0x100,
      // which becomes 0x1d, so exp[8] is 0x1d and log[0x1d] is 8.
      if (x & 0x100) x ^= 0x11d;
    }
    // The powers repeat after 255 steps. The second copy lets two logs, at most 254 + 254 = 508,
    // index exp without a modulo.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) mul[a * 256 + b] = (a && b) ? exp[log[a] + log[b]] : 0;
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return mul[a * 256 + b]; }
  // Needs a nonzero argument, since zero has no inverse and log[0] is just the table's initial 0.
  // For 1 it reads exp[255], the repeated 1.
  uint8_t Inv(uint8_t a) const { return exp[255 - log[a]]; }
  uint8_t Pow(uint8_t a, int n) const {
    // Tested before the zero base, so 0 to the power 0 is 1. The first row of the Vandermonde
    // matrix depends on it: 1, 0, 0 and so on.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

// Built on the first call; the language makes that initialisation happen once even when threads
// race for it.
const Gf& G() {
  static const Gf gf;
  return gf;
}

// Inverts the n x n matrix m in place; false when it is singular.
bool Invert(std::vector<uint8_t>& m, int n) {
  // Gauss-Jordan elimination: each row step that turns m into the identity is repeated on inv,
  // which starts as the identity and ends as the inverse. On failure m is left partly reduced, so
  // callers pass a scratch copy.
  const Gf& g = G();
  std::vector<uint8_t> inv(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    // Takes the first row from c down with a nonzero entry in this column; if there is none, the
    // columns are dependent.
    int pivot = c;
    while (pivot < n && m[pivot * n + c] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != c)
      for (int k = 0; k < n; ++k) {
        std::swap(m[pivot * n + k], m[c * n + k]);
        std::swap(inv[pivot * n + k], inv[c * n + k]);
      }
    const uint8_t f = g.Inv(m[c * n + c]);
    for (int k = 0; k < n; ++k) {
      m[c * n + k] = g.Mul(m[c * n + k], f);
      inv[c * n + k] = g.Mul(inv[c * n + k], f);
    }
    for (int r = 0; r < n; ++r) {
      if (r == c || m[r * n + c] == 0) continue;
      // Copied first, because the loop clears m[r * n + c] itself when k reaches c and later
      // columns still need the factor.
      const uint8_t e = m[r * n + c];
      for (int k = 0; k < n; ++k) {
        m[r * n + k] ^= g.Mul(e, m[c * n + k]);
        inv[r * n + k] ^= g.Mul(e, inv[c * n + k]);
      }
    }
  }
  m.swap(inv);
  return true;
}

// out ^= coef * in
void MulAdd(uint8_t coef, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (coef == 0) return;
  const uint8_t* row = &G().mul[coef * 256];
  // A shorter input acts as if padded with zeros, since adding zero changes nothing.
  const size_t n = std::min(in.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] ^= row[in[i]];
}

uint16_t FecGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

Result<ReedSolomon> ReedSolomon::New(int data, int parity) {
  // Each row is built from its own field element, its row number, and a byte has just 256 of them.
  if (data <= 0 || parity <= 0 || data + parity > 256)
    return Errorf("kcp: %d data and %d parity shards are out of range", data, parity);
  const Gf& g = G();
  const int total = data + parity;
  std::vector<uint8_t> v(static_cast<size_t>(total) * data);
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) v[r * data + c] = g.Pow(static_cast<uint8_t>(r), c);
  // Multiplying by the inverse of the top square turns the first data rows into the identity, so
  // data shards travel unchanged. It also keeps the Vandermonde property that any data_ rows are
  // independent.
  std::vector<uint8_t> top(v.begin(), v.begin() + static_cast<ptrdiff_t>(data) * data);
  if (!Invert(top, data)) return Error::New("kcp: the error-correction matrix is singular");
  ReedSolomon rs;
  rs.data_ = data;
  rs.parity_ = parity;
  rs.matrix_.assign(static_cast<size_t>(total) * data, 0);
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) {
      uint8_t acc = 0;
      for (int k = 0; k < data; ++k) acc ^= g.Mul(v[r * data + k], top[k * data + c]);
      rs.matrix_[r * data + c] = acc;
    }
  return rs;
}

void ReedSolomon::ParityRow(int j, std::span<const std::span<const uint8_t>> data,
                            std::span<uint8_t> out) const {
  // MulAdd accumulates into out, so it has to start from zero.
  std::fill(out.begin(), out.end(), 0);
  const uint8_t* row = &matrix_[static_cast<size_t>(data_ + j) * data_];
  for (int c = 0; c < data_; ++c) MulAdd(row[c], data[c], out);
}

void ReedSolomon::Encode(std::span<const std::span<const uint8_t>> data,
                         std::vector<std::vector<uint8_t>>& parity, size_t len) const {
  parity.resize(parity_);
  for (int j = 0; j < parity_; ++j) {
    parity[j].resize(len);
    ParityRow(j, data, parity[j]);
  }
}

bool ReedSolomon::ReconstructData(std::vector<std::vector<uint8_t>>& shards,
                                  const std::vector<bool>& have, size_t len) const {
  // Picks the first data_ shards present, data before parity. With 4 + 2 shards and 1 and 2 lost,
  // the rows are 0, 3, 4 and 5.
  std::vector<int> rows;
  for (int i = 0; i < data_ + parity_ && static_cast<int>(rows.size()) < data_; ++i)
    if (have[i]) rows.push_back(i);
  if (static_cast<int>(rows.size()) < data_) return false;
  std::vector<uint8_t> sub(static_cast<size_t>(data_) * data_);
  for (int r = 0; r < data_; ++r)
    std::memcpy(&sub[r * data_], &matrix_[static_cast<size_t>(rows[r]) * data_], data_);
  // The chosen rows times the data gave the present shards, so the inverse times those shards
  // gives the data back; row i of it yields data shard i.
  if (!Invert(sub, data_)) return false;
  for (int i = 0; i < data_; ++i) {
    if (have[i]) continue;
    std::vector<uint8_t> out(len, 0);
    for (int k = 0; k < data_; ++k) MulAdd(sub[i * data_ + k], shards[rows[k]], out);
    shards[i] = std::move(out);
  }
  return true;
}

uint32_t FecEncoder::NextSeq() {
  const uint32_t total = static_cast<uint32_t>(rs_.Data() + rs_.Parity());
  // Wraps at the largest multiple of the group size, so that sequence 0 starts a group again. For
  // 13 shards that is 4294967287: after 4294967286 comes 0.
  const uint32_t paws = (0xffffffffu / total) * total;
  const uint32_t s = seq_;
  seq_ = (seq_ + 1) % paws;
  return s;
}

void FecEncoder::Encode(std::span<const uint8_t> packet,
                        const std::function<void(std::span<const uint8_t>)>& out) {
  const uint32_t seq = NextSeq();
  // The size counts its own two bytes and is sent in 16 bits, so a packet may have at most 65533
  // bytes.
  const size_t size = packet.size() + 2;
  frame_.resize(kFecHeader + size);
  uint8_t* f = frame_.data();
  for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(seq >> (8 * i));
  f[4] = static_cast<uint8_t>(kFecData);
  f[5] = static_cast<uint8_t>(kFecData >> 8);
  f[6] = static_cast<uint8_t>(size);
  f[7] = static_cast<uint8_t>(size >> 8);
  std::memcpy(f + 8, packet.data(), packet.size());
  // frame_ is reused for the next frame, so out has to be finished with the span, or have copied
  // it, when it returns.
  out(frame_);
  group_.emplace_back(frame_.begin() + kFecHeader, frame_.end());
  if (static_cast<int>(group_.size()) < rs_.Data()) return;
  size_t len = 0;
  for (auto& s : group_) len = std::max(len, s.size());
  std::vector<std::span<const uint8_t>> data;
  for (auto& s : group_) {
    // Parity needs equal lengths. Stored shards of 32, 45 and 58 bytes are all padded to 58,
    // though the data frames already went out unpadded.
    s.resize(len, 0);
    data.emplace_back(s);
  }
  rs_.Encode(data, parity_, len);
  for (auto& p : parity_) {
    const uint32_t ps = NextSeq();
    frame_.resize(kFecHeader + len);
    f = frame_.data();
    for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(ps >> (8 * i));
    f[4] = static_cast<uint8_t>(kFecParity);
    f[5] = static_cast<uint8_t>(kFecParity >> 8);
    std::memcpy(f + kFecHeader, p.data(), len);
    out(frame_);
  }
  group_.clear();
}

// The pointer holds until a group is erased from the deque.
FecDecoder::Group* FecDecoder::Find(uint32_t base) {
  for (auto& g : groups_)
    if (g.base == base) return &g;
  return nullptr;
}

bool FecDecoder::Input(std::span<const uint8_t> frame,
                       const std::function<void(std::span<const uint8_t>)>& deliver) {
  if (frame.size() < kFecHeader + 2) return false;
  const uint32_t seq = static_cast<uint32_t>(frame[0]) | static_cast<uint32_t>(frame[1]) << 8 |
                       static_cast<uint32_t>(frame[2]) << 16 |
                       static_cast<uint32_t>(frame[3]) << 24;
  const uint16_t kind = FecGet16(&frame[4]);
  std::span<const uint8_t> shard = frame.subspan(kFecHeader);
  const uint32_t total = static_cast<uint32_t>(rs_.Data() + rs_.Parity());
  // With 13 shards, sequence 30 belongs to base 26 at index 4.
  const uint32_t base = seq - seq % total;
  const int index = static_cast<int>(seq % total);
  if (kind != kFecData && kind != kFecParity) return false;
  if ((kind == kFecData) != (index < rs_.Data())) return false;
  if (kind == kFecData) {
    const size_t size = FecGet16(shard.data());
    if (size < 2 || size > shard.size()) return false;
    shard = shard.first(size);
    // Delivered before any group bookkeeping, so a late or repeated data frame still reaches the
    // engine, possibly twice.
    deliver(shard.subspan(2));
  }
  // The signed difference keeps the order right when sequence numbers wrap.
  const int32_t ahead = static_cast<int32_t>(base - newest_);
  if (seen_ && ahead < -static_cast<int32_t>(3 * total)) return true;  // a group long gone
  if (!seen_ || ahead > 0) newest_ = base;
  seen_ = true;
  Group* g = Find(base);
  if (!g) {
    while (groups_.size() >= 3) {
      auto oldest = std::min_element(groups_.begin(), groups_.end(), [&](auto& a, auto& b) {
        return static_cast<int32_t>(a.base - newest_) < static_cast<int32_t>(b.base - newest_);
      });
      groups_.erase(oldest);
    }
    groups_.emplace_back();
    g = &groups_.back();
    g->base = base;
    g->shards.resize(total);
    g->have.assign(total, false);
  }
  // Must come before any access to shards, which a finished group has already released; have keeps
  // its size.
  if (g->done || g->have[index]) return true;
  if (kind == kFecParity) {
    // Every parity shard of a group has the one length of its longest data shard.
    for (int i = rs_.Data(); i < static_cast<int>(total); ++i)
      if (g->have[i] && g->shards[i].size() != shard.size()) return false;
  }
  g->shards[index].assign(shard.begin(), shard.end());
  g->have[index] = true;
  ++g->count;
  if (kind == kFecData) ++g->data_count;
  if (kind == kFecParity && verify_ && g->data_count == rs_.Data()) {
    std::vector<std::vector<uint8_t>> padded;
    std::vector<std::span<const uint8_t>> data;
    bool fits = true;
    for (int i = 0; i < rs_.Data(); ++i) {
      // The resize below cuts a shard longer than the parity, so this records the misfit first and
      // it counts as a mismatch.
      fits = fits && g->shards[i].size() <= shard.size();
      padded.push_back(g->shards[i]);
      padded.back().resize(shard.size(), 0);
      data.emplace_back(padded.back());
    }
    std::vector<uint8_t> want(shard.size());
    rs_.ParityRow(index - rs_.Data(), data, want);
    if (counters_) {
      ++counters_->parity_checked;
      if (!fits || !std::equal(want.begin(), want.end(), shard.begin()))
        ++counters_->parity_mismatch;
    }
  }
  Finish(*g, deliver);
  return true;
}

void FecDecoder::Finish(Group& g, const std::function<void(std::span<const uint8_t>)>& deliver) {
  const int total = rs_.Data() + rs_.Parity();
  if (g.count == total) {
    g.done = true;
  } else if (g.count >= rs_.Data() && g.data_count < rs_.Data()) {
    size_t len = 0;
    for (int i = rs_.Data(); i < total; ++i)
      if (g.have[i]) len = g.shards[i].size();
    bool fits = len >= 2;
    for (int i = 0; i < rs_.Data(); ++i)
      if (g.have[i]) {
        fits = fits && g.shards[i].size() <= len;
        g.shards[i].resize(len, 0);
      }
    std::vector<bool> had = g.have;
    if (fits && rs_.ReconstructData(g.shards, g.have, len)) {
      for (int i = 0; i < rs_.Data(); ++i) {
        if (had[i]) continue;
        const size_t size = FecGet16(g.shards[i].data());
        // The rebuilt size field is checked like a received one, since damaged shards rebuild into
        // arbitrary bytes.
        if (size < 2 || size > len) continue;
        if (counters_) ++counters_->recovered;
        deliver(std::span<const uint8_t>(g.shards[i]).subspan(2, size - 2));
      }
    }
    g.done = true;
  }
  // The emptied group stays in the deque, so its late shards are recognised instead of starting it
  // anew.
  if (g.done) {
    g.shards.clear();
    g.shards.shrink_to_fit();
  }
}

}  // namespace torvane::transport::kcp
