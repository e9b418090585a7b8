#include "core/transport/vmess/vmess_body.h"

#include <cstring>

namespace torvane::transport::vmess {

const Error ErrInvalidChunk = Error::Sentinel("vmess: invalid chunk");
const Error ErrChunkAuth = Error::Sentinel("vmess: chunk authentication failed");

namespace {
using Chunk = Result<std::span<uint8_t>>;

std::unique_ptr<Aead> MakeAead(Security s, const Bytes16& key) {
  if (s == Security::Aes128Gcm) return std::make_unique<Aead>(AeadKind::Aes128Gcm, key);
  if (s == Security::Chacha20Poly1305) {
    auto k = ChachaBodyKey(key);
    return std::make_unique<Aead>(AeadKind::Chacha20Poly1305, k);
  }
  return nullptr;
}
}  // namespace

ChunkState::ChunkState(Security security, uint8_t options, const BodyKeys& keys)
    : security_(security), options_(options), keys_(keys) {
  aead_ = MakeAead(security, keys.key);
  if (aead_ && (options & kOptionAuthenticatedLength))
    size_aead_ = MakeAead(security, Kdf16(keys.key, {AsBytes("auth_len")}));
  if (options & (kOptionChunkMasking | kOptionGlobalPadding)) shake_.emplace(keys.iv);
  std::memcpy(nonce_, keys.iv.data(), sizeof nonce_);
}

size_t ChunkState::Overhead() const {
  if (aead_) return Aead::kOverhead;
  return security_ == Security::Legacy ? 4 : 0;
}

const uint8_t* ChunkState::Nonce(uint16_t& counter) {
  PutU16(nonce_, counter++);
  return nonce_;
}

uint16_t ChunkState::NextPadding() {
  if (!(options_ & kOptionGlobalPadding) || !shake_) return 0;
  return shake_->NextUint16() % 64;
}

BodyWriter::BodyWriter(Security security, uint8_t options, const BodyKeys& keys)
    : ChunkState(security, options, keys) {
  if (security == Security::Legacy) cfb_ = std::make_unique<CfbStream>(keys.key, keys.iv, false);
}

Error BodyWriter::Append(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  if (!Chunked()) {
    out.insert(out.end(), payload.begin(), payload.end());
  } else {
    if (payload.size() > kMaxPayload) return ErrInvalidChunk;
    const uint16_t padding = NextPadding();
    const size_t sealed = payload.size() + Overhead();
    const uint16_t size = static_cast<uint16_t>(sealed + padding);
    const size_t size_bytes = SizeBytes();
    out.resize(at + size_bytes + sealed + padding);
    uint8_t* p = out.data() + at;
    if (size_aead_) {
      uint8_t plain[2];
      PutU16(plain, static_cast<uint16_t>(size - Aead::kOverhead));
      size_aead_->Seal(Nonce(size_count_), plain, 2, p);
    } else {
      PutU16(p, (options_ & kOptionChunkMasking) ? size ^ shake_->NextUint16() : size);
    }
    p += size_bytes;
    if (aead_) {
      aead_->Seal(Nonce(count_), payload.data(), payload.size(), p);
    } else if (security_ == Security::Legacy) {
      PutU32(p, Fnv1a32(payload));
      if (!payload.empty()) std::memcpy(p + 4, payload.data(), payload.size());
    } else if (!payload.empty()) {
      std::memcpy(p, payload.data(), payload.size());
    }
    if (padding > 0) {
      if (Error e = RandomBytes(std::span(p + sealed, padding))) return e;
    }
  }
  if (cfb_) cfb_->Apply(out.data() + at, out.size() - at);
  return Error();
}

Error Source::Fill(size_t n) {
  if (end_ - start_ >= n) return Error();
  if (start_ > 0 && (buf_.size() - start_ < n || start_ == end_)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    final_ = final_ > start_ ? final_ - start_ : 0;
    start_ = 0;
  }
  if (buf_.size() < n) buf_.resize(std::max<size_t>(n, 32 * 1024));
  if (buf_.size() - start_ < n) buf_.resize(start_ + n);
  while (end_ - start_ < n) {
    auto r = conn_.Read(std::span(buf_.data() + end_, buf_.size() - end_));
    end_ += r.n;
    if (end_ - start_ >= n) break;
    if (r.err) {
      if (r.err == errors::EOF_ && end_ != start_) return errors::UnexpectedEOF;
      return r.err;
    }
  }
  return Error();
}

std::span<uint8_t> Source::Hand(size_t n) {
  // The stream applies only to what is handed out, so that it can be switched between takes.
  const size_t from = std::max(final_, start_);
  if (cfb_ && start_ + n > from) cfb_->Apply(buf_.data() + from, start_ + n - from);
  final_ = std::max(final_, start_ + n);
  std::span<uint8_t> out(buf_.data() + start_, n);
  start_ += n;
  return out;
}

Result<std::span<uint8_t>> Source::Take(size_t n) {
  if (Error e = Fill(n)) return e;
  return Hand(n);
}

std::optional<std::span<uint8_t>> Source::TakeBuffered(size_t n) {
  if (end_ - start_ < n) return std::nullopt;
  return Hand(n);
}

Result<std::span<uint8_t>> Source::TakeSome(size_t max) {
  if (start_ == end_) {
    if (Error e = Fill(1)) return e;
  }
  return Hand(std::min(max, end_ - start_));
}

BodyReader::BodyReader(Security security, uint8_t options, const BodyKeys& keys)
    : ChunkState(security, options, keys) {}

Result<std::span<uint8_t>> BodyReader::Next(Source& source, size_t max) {
  // A failure ends the direction: nothing after a bad or cut chunk is read as data.
  if (failed_) return failed_;
  auto r = *NextChunk(source, max, false);
  if (!r.ok() && !Is(r.error(), errors::Timeout)) failed_ = r.error();
  return r;
}

std::optional<Result<std::span<uint8_t>>> BodyReader::NextBuffered(Source& source) {
  if (failed_ || ended_ || !Chunked()) return std::nullopt;
  auto r = NextChunk(source, 0, true);
  if (r && !r->ok()) failed_ = r->error();
  return r;
}

std::optional<Result<std::span<uint8_t>>> BodyReader::NextChunk(Source& source, size_t max,
                                                                bool buffered_only) {
  if (ended_) return Chunk(errors::EOF_);
  if (!Chunked()) return source.TakeSome(max);
  auto take = [&](size_t n) -> std::optional<Result<std::span<uint8_t>>> {
    if (!buffered_only) return source.Take(n);
    auto got = source.TakeBuffered(n);
    if (!got) return std::nullopt;
    return Chunk(*got);
  };
  if (!have_size_) {
    // The size survives a read that ends early (a deadline), so the next call reads on.
    auto taken = take(SizeBytes());
    if (!taken) return std::nullopt;
    auto& head = *taken;
    if (!head.ok()) return Chunk(head.error());
    padding_ = NextPadding();
    if (size_aead_) {
      uint8_t plain[2];
      if (!size_aead_->Open(Nonce(size_count_), head->data(), head->size(), plain))
        return Chunk(ErrChunkAuth);
      size_ = size_t(GetU16(plain)) + Aead::kOverhead;
    } else {
      size_ = GetU16(head->data());
      if (options_ & kOptionChunkMasking) size_ ^= shake_->NextUint16();
    }
    if (size_ < padding_ + Overhead()) return Chunk(ErrInvalidChunk);
    have_size_ = true;
  }
  auto taken = take(size_);
  if (!taken) return std::nullopt;
  auto& body = *taken;
  if (!body.ok()) return Chunk(body.error() == errors::EOF_ ? errors::UnexpectedEOF : body.error());
  have_size_ = false;
  const size_t size = size_, padding = padding_;
  const size_t sealed = size - padding;
  uint8_t* p = body->data();
  std::span<uint8_t> payload;
  if (aead_) {
    if (!aead_->Open(Nonce(count_), p, sealed, p)) return Chunk(ErrChunkAuth);
    payload = std::span(p, sealed - Aead::kOverhead);
  } else if (security_ == Security::Legacy) {
    payload = std::span(p + 4, sealed - 4);
    if (GetU32(p) != Fnv1a32(payload)) return Chunk(ErrChunkAuth);
  } else {
    payload = std::span(p, sealed);
  }
  if (payload.empty()) {
    ended_ = true;
    return Chunk(errors::EOF_);
  }
  return Chunk(payload);
}

}  // namespace torvane::transport::vmess
