#include "core/transport/snell/v4.h"

#include <sodium.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "core/common/pool/pool.h"
#include "core/transport/shadowsocks/batch.h"

namespace torvane::transport::snell {

namespace sa = shadowsocks::shadowaead;

const Error ErrV4FrameTooLarge = Error::Sentinel("snell v4 frame too large");
const Error ErrV4ZeroChunkPadding = Error::Sentinel("snell v4 zero chunk with padding");
const Error ErrV4InvalidHeader = Error::Sentinel("snell v4 invalid frame header");
const Error ErrV4InvalidBitCount = Error::Sentinel("snell v4 invalid padding bit count");

namespace {

constexpr size_t kTag = 16;
// The receive buffer: a whole frame of the largest size and room to read ahead.
constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kMaxFrame = kV4HeaderSize + kV4MaxLength + kV4MaxLength + kTag;
static_assert(kMaxFrame + kV4SaltSize <= kReceiveBuffer);

Result<shadowsocks::AeadPtr> NewAead(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  uint8_t key[32];
  if (Error e = DeriveKey(psk, salt, key)) return e;
  auto aead = shadowsocks::NewAead(shadowsocks::AeadKind::AesGcm, std::span(key, 16));
  sodium_memzero(key, sizeof key);
  return aead;
}

// A uniform draw in [0, 1) from the secure source: 53 random bits over 2^53.
double SecureUnit() {
  uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return static_cast<double>(v >> 11) * 0x1p-53;
}

void Interleave(uint8_t* q, size_t p, uint8_t* s, size_t sealed) {
  const size_t until = std::min(p, sealed);
  for (size_t j = 0; j < until; j += 2) std::swap(q[j], s[j]);
}

}  // namespace

Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t p, int64_t k) {
  if (k < 0 || k > static_cast<int64_t>(8 * p)) return ErrV4InvalidBitCount;
  const size_t bits = 8 * p;
  std::vector<uint8_t> set(bits, 0);
  std::fill(set.begin(), set.begin() + k, 1);
  // A Fisher-Yates shuffle whose random words come from one draw: a draw per position was a
  // system call each, thousands for the first frame of every connection. The words are the
  // ChaCha20 stream of a fresh 32-byte seed, since the system source hands out 256 bytes per
  // call (up to 64 calls for these 16 KiB). Each word is mapped to [0, i] by a multiply and
  // shift, whose bias (below (i + 1) / 2^32) is immaterial here.
  std::vector<uint32_t> words(bits);
  uint8_t seed[randombytes_SEEDBYTES];
  randombytes_buf(seed, sizeof seed);
  randombytes_buf_deterministic(words.data(), words.size() * sizeof(uint32_t), seed);
  sodium_memzero(seed, sizeof seed);
  for (size_t i = bits; i-- > 1;) {
    const size_t j = static_cast<size_t>((static_cast<uint64_t>(words[i]) * (i + 1)) >> 32);
    std::swap(set[i], set[j]);
  }
  std::vector<uint8_t> out(p, 0);
  for (size_t i = 0; i < bits; ++i)
    if (set[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return out;
}

std::vector<uint8_t> MakeV4Padding(std::span<const uint8_t> sealed, size_t p) {
  if (p == 0) return {};
  auto random = [p] {
    std::vector<uint8_t> out(p);
    randombytes_buf(out.data(), p);
    return out;
  };
  const size_t n = sealed.size();
  int64_t ones = 0;
  for (size_t i = 0; i < n / 4 * 4; ++i) ones += std::popcount(sealed[i]);
  const int64_t zeros = static_cast<int64_t>(8 * n) - ones;
  if (zeros <= 0) return random();
  const double r = static_cast<double>(ones) / static_cast<double>(zeros);
  if (r <= 0.5 || r >= 1.6) return random();
  const double d = (ones > zeros ? 0.4 : 1.6) + SecureUnit() / 10;
  const double want = 8.0 * static_cast<double>(n + p) * d / (1 + d) - static_cast<double>(ones);
  const int64_t k = static_cast<int64_t>(std::trunc(want));
  if (k < 0 || k > static_cast<int64_t>(8 * p)) return random();
  auto bits = MakeV4BitCountPadding(p, k);
  return bits.ok() ? std::move(*bits) : random();
}

Error V4Conn::InitWriter() {
  randombytes_buf(w_.salt, sizeof w_.salt);
  auto aead = NewAead(psk_, w_.salt);
  if (!aead.ok()) return aead.error();
  w_.aead = std::move(*aead);
  w_.initial_padding = test_padding_ >= 0 ? static_cast<uint16_t>(test_padding_)
                                          : static_cast<uint16_t>(256 + randombytes_uniform(256));
  return Error();
}

size_t V4Conn::NextPayloadLimit() {
  const TimePoint now = now_ ? now_() : Now();
  size_t result;
  if (!w_.wrote) {
    result = 1405 - w_.initial_padding;
  } else if (now - w_.last_write > std::chrono::seconds(30)) {
    result = 1421;
  } else {
    result = w_.payload_limit;
  }
  w_.wrote = true;
  w_.last_write = now;
  w_.payload_limit = static_cast<uint16_t>(std::min<size_t>(result + 1421, kV4MaxLength));
  return result;
}

size_t V4Conn::FrameSize(size_t n, size_t padding) const {
  return (w_.salt_sent ? 0 : kV4SaltSize) + kV4HeaderSize + padding + (n ? n + kTag : 0);
}

void V4Conn::SealFrame(uint8_t* at, std::span<const uint8_t> payload, size_t padding) {
  const size_t n = payload.size();
  const size_t salt = w_.salt_sent ? 0 : kV4SaltSize;
  const size_t sealed = n ? n + kTag : 0;
  uint8_t* h = at + salt;
  h[0] = 4;
  h[1] = h[2] = 0;
  h[3] = static_cast<uint8_t>(padding >> 8);
  h[4] = static_cast<uint8_t>(padding);
  h[5] = static_cast<uint8_t>(n >> 8);
  h[6] = static_cast<uint8_t>(n);
  w_.aead->Seal(w_.nonce, h, 7);
  sa::Increment(w_.nonce);
  uint8_t* q = h + kV4HeaderSize;
  uint8_t* s = q + padding;
  if (n) {
    w_.aead->SealTo(w_.nonce, s, payload.data(), n);
    sa::Increment(w_.nonce);
  }
  if (padding) {
    std::vector<uint8_t> pad = MakeV4Padding(std::span<const uint8_t>(s, sealed), padding);
    std::memcpy(q, pad.data(), padding);
    Interleave(q, padding, s, sealed);
  }
  if (salt) {
    std::memcpy(at, w_.salt, salt);
    w_.salt_sent = true;
  }
}

Error V4Conn::WriteOut(std::span<const uint8_t> out) {
  while (!out.empty()) {
    auto r = carrier_->Write(out);
    out = out.subspan(r.n);
    if (r.err) return r.err;
    if (r.n == 0) return errors::ShortWrite;
  }
  return Error();
}

Error V4Conn::WriteFrame(std::span<const uint8_t> payload, size_t padding) {
  const size_t n = payload.size();
  if (n > kV4MaxLength || padding > kV4MaxLength) return ErrV4FrameTooLarge;
  if (n == 0 && padding != 0) return ErrV4ZeroChunkPadding;
  pool::Buffer buf = pool::Get(static_cast<int64_t>(FrameSize(n, padding)));
  SealFrame(buf.data(), payload, padding);
  return WriteOut(buf.span());
}

net::IoResult V4Conn::Write(std::span<const uint8_t> p) {
  std::lock_guard lock(wmu_);
  if (!w_.aead) {
    if (Error e = InitWriter()) return {0, e};
  }
  if (p.empty()) return {0, WriteFrame({}, 0)};
  auto next_limit = [this] {
    const size_t limit = NextPayloadLimit();
    return limit == 0 || limit > kV4MaxLength ? kV4MaxLength : limit;
  };
  size_t done = 0;
  if (!w_.salt_sent) {
    // The first frame, with the salt and the padding, leaves alone: its size is the point.
    const size_t n = std::min(next_limit(), p.size());
    if (Error e = WriteFrame(p.first(n), w_.initial_padding)) return {0, e};
    done = n;
  }
  // The frames behind it are sealed into one batch per system call (each frame whole in one
  // write, as ever); the bytes on the wire are those of frame-by-frame writes.
  while (done < p.size()) {
    const size_t rest = p.size() - done;
    shadowsocks::BatchBuffer buf(std::min(
        shadowsocks::kLargeBatch, rest + (rest / kV4MaxLength + 1) * (kV4HeaderSize + kTag)));
    size_t used = 0, batched = 0;
    while (done + batched < p.size() &&
           buf.capacity() - used >=
               kV4HeaderSize + std::min(p.size() - done - batched, kV4MaxLength) + kTag) {
      const size_t n = std::min(next_limit(), p.size() - done - batched);
      SealFrame(buf.data() + used, p.subspan(done + batched, n), 0);
      used += FrameSize(n, 0);
      batched += n;
    }
    if (Error e = WriteOut(std::span<const uint8_t>(buf.data(), used))) return {done, e};
    done += batched;
  }
  return {done, Error()};
}

net::IoResult V4Conn::WritePacketFrame(std::span<const uint8_t> packet) {
  if (packet.size() > kV4MaxLength) return {0, ErrV4FrameTooLarge};
  std::lock_guard lock(wmu_);
  if (!w_.aead) {
    if (Error e = InitWriter()) return {0, e};
  }
  const size_t padding = !w_.salt_sent && !packet.empty() ? w_.initial_padding : 0;
  if (Error e = WriteFrame(packet, padding)) return {0, e};
  return {packet.size(), Error()};
}

// Receives until want bytes are buffered from beg on. A receive that fails keeps what came,
// so a read cut by a deadline goes on where it stopped. A reader that holds nothing waits for
// bytes before it takes a buffer: an idle stream holds none.
Error V4Conn::EnsureBytes(size_t want) {
  Reader& r = r_;
  while (r.end - r.beg < want) {
    if (!r.buf) {
      (void)carrier_->WaitReadable();
      r.buf = std::make_unique_for_overwrite<uint8_t[]>(kReceiveBuffer);
      r.beg = r.end = 0;
    } else if (kReceiveBuffer - r.beg < want) {
      std::memmove(r.buf.get(), r.buf.get() + r.beg, r.end - r.beg);
      r.end -= r.beg;
      r.beg = 0;
    }
    auto got = carrier_->Read(std::span(r.buf.get() + r.end, kReceiveBuffer - r.end));
    r.end += got.n;
    if (got.err && got.n == 0) {
      const bool mid_frame = r.end > r.beg || r.header_open;
      if (r.end == r.beg) r.buf.reset();
      if (got.err == errors::EOF_ && mid_frame) return errors::UnexpectedEOF;
      return got.err;
    }
  }
  return Error();
}

// Reads up to a whole frame's sealed payload, de-interleaved, at buf + beg + p. The marker
// frame is ErrZeroChunk() (the stream goes on); a frame that does not check breaks the stream.
Error V4Conn::ReadFrame() {
  Reader& r = r_;
  if (!r.aead) {
    if (Error e = EnsureBytes(kV4SaltSize)) return e;
    auto aead = NewAead(psk_, std::span<const uint8_t>(r.buf.get() + r.beg, kV4SaltSize));
    if (!aead.ok()) return r.broken = aead.error();
    r.aead = std::move(*aead);
    r.beg += kV4SaltSize;
  }
  if (!r.header_open) {
    if (Error e = EnsureBytes(kV4HeaderSize)) return e;
    uint8_t h[kV4HeaderSize];
    std::memcpy(h, r.buf.get() + r.beg, kV4HeaderSize);
    Error e = r.aead->Open(r.nonce, h, kV4HeaderSize);
    sa::Increment(r.nonce);
    if (e) return r.broken = e;
    if (h[0] != 4) return r.broken = ErrV4InvalidHeader;
    r.p = size_t(h[3]) << 8 | h[4];
    r.n = size_t(h[5]) << 8 | h[6];
    r.beg += kV4HeaderSize;
    if (r.n == 0) {
      if (r.p != 0) return r.broken = ErrV4ZeroChunkPadding;
      if (r.beg == r.end) r.buf.reset();
      return ErrZeroChunk();
    }
    if (r.n > kV4MaxLength || r.p > kV4MaxLength) return r.broken = ErrV4FrameTooLarge;
    r.header_open = true;
  }
  if (Error e = EnsureBytes(r.p + r.n + kTag)) return e;
  Interleave(r.buf.get() + r.beg, r.p, r.buf.get() + r.beg + r.p, r.n + kTag);
  return Error();
}

net::IoResult V4Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard lock(rmu_);
  Reader& r = r_;
  auto drain = [&]() -> net::IoResult {
    const size_t n = std::min(p.size(), r.plain_end - r.plain_beg);
    std::memcpy(p.data(), r.buf.get() + r.plain_beg, n);
    r.plain_beg += n;
    if (r.plain_beg == r.plain_end && r.beg == r.end) r.buf.reset();
    return {n, Error()};
  };
  if (r.plain_beg < r.plain_end) return drain();
  if (r.broken) return {0, r.broken};
  if (Error e = ReadFrame()) return {0, e};
  uint8_t* sealed = r.buf.get() + r.beg + r.p;
  const size_t n = r.n;
  r.header_open = false;
  r.beg += r.p + n + kTag;
  if (p.size() >= n) {
    // The whole payload fits: opened straight into the caller's buffer.
    Error e = r.aead->OpenTo(r.nonce, p.data(), sealed, n + kTag);
    sa::Increment(r.nonce);
    if (e) return {0, r.broken = e};
    if (r.beg == r.end) r.buf.reset();
    return {n + (merge_reads_ ? MergeBuffered(p.subspan(n)) : 0), Error()};
  }
  Error e = r.aead->Open(r.nonce, sealed, n + kTag);
  sa::Increment(r.nonce);
  if (e) return {0, r.broken = e};
  r.plain_beg = static_cast<size_t>(sealed - r.buf.get());
  r.plain_end = r.plain_beg + n;
  return drain();
}

// Opens into p the data frames that are already received whole and fit it, up to the next
// end-of-request frame (left for the next read) or the first one that is not all here. A frame
// that does not check is left to the next read to report, after the data handed out now.
size_t V4Conn::MergeBuffered(std::span<uint8_t> p) {
  Reader& r = r_;
  size_t filled = 0;
  while (r.buf && !r.header_open && filled < p.size() && r.end - r.beg >= kV4HeaderSize) {
    // The header is opened on a copy with a copy of the nonce: the frame is taken only when it
    // is whole here and fits, else everything stays as it was.
    uint8_t h[kV4HeaderSize];
    uint8_t nonce[sizeof r.nonce];
    std::memcpy(h, r.buf.get() + r.beg, kV4HeaderSize);
    std::memcpy(nonce, r.nonce, sizeof nonce);
    if (r.aead->Open(nonce, h, kV4HeaderSize) || h[0] != 4) break;
    const size_t pad = size_t(h[3]) << 8 | h[4], n = size_t(h[5]) << 8 | h[6];
    if (n == 0 || n > kV4MaxLength || pad > kV4MaxLength || n > p.size() - filled ||
        r.end - r.beg < kV4HeaderSize + pad + n + kTag)
      break;
    if (ReadFrame()) break;  // all of it is buffered: no receive
    uint8_t* sealed = r.buf.get() + r.beg + r.p;
    r.header_open = false;
    r.beg += r.p + n + kTag;
    Error e = r.aead->OpenTo(r.nonce, p.data() + filled, sealed, n + kTag);
    sa::Increment(r.nonce);
    if (e) {
      r.broken = e;
      break;
    }
    filled += n;
    if (r.beg == r.end) r.buf.reset();
  }
  return filled;
}

}  // namespace torvane::transport::snell
