#include "core/transport/vmess/vmess_body.h"

#include <algorithm>
#include <cstring>

namespace torvane::transport::vmess {

const Error ErrInvalidChunk = Error::Sentinel("vmess: invalid chunk");
const Error ErrChunkAuth = Error::Sentinel("vmess: chunk authentication failed");
const Error ErrPacketTooLarge = Error::Sentinel("vmess: packet too large");

namespace {
using Chunk = Result<std::span<uint8_t>>;

// The read-ahead buffer of a source: small while a connection is quiet or talks in short
// messages, large once a read fills it (several chunks a read, fewer moves of a cut chunk).
constexpr size_t kSmallSource = 32 * 1024;
constexpr size_t kLargeSource = 128 * 1024;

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

size_t BodyWriter::PayloadFitting(size_t room) const {
  if (!Chunked()) return room;
  const size_t over = SizeBytes() + Overhead() + ((options_ & kOptionGlobalPadding) ? 63 : 0);
  const size_t full = room / (kMaxPayload + over);
  const size_t rest = room - full * (kMaxPayload + over);
  return full * kMaxPayload + (rest > over ? rest - over : 0);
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
  out.resize(at + MaxEncoded(payload.size()));
  auto n = Encode(payload, out.data() + at);
  if (!n.ok()) {
    out.resize(at);
    return n.error();
  }
  out.resize(at + *n);
  return Error();
}

Result<size_t> BodyWriter::Encode(std::span<const uint8_t> payload, uint8_t* out) {
  size_t total = payload.size();
  if (!Chunked()) {
    if (!payload.empty()) std::memcpy(out, payload.data(), payload.size());
  } else {
    if (payload.size() > kMaxPayload) return ErrInvalidChunk;
    const uint16_t padding = NextPadding();
    const size_t sealed = payload.size() + Overhead();
    const uint16_t size = static_cast<uint16_t>(sealed + padding);
    const size_t size_bytes = SizeBytes();
    total = size_bytes + sealed + padding;
    uint8_t* p = out;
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
  if (cfb_) cfb_->Apply(out, total);
  return total;
}

Error Source::Fill(size_t n) {
  if (end_ - start_ >= n) return Error();
  if (start_ > 0 && (buf_.size() - start_ < n || start_ == end_)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    final_ = final_ > start_ ? final_ - start_ : 0;
    start_ = 0;
  }
  if (buf_.size() < n) buf_.resize(std::max<size_t>(n, kSmallSource));
  if (buf_.size() - start_ < n) buf_.resize(start_ + n);
  while (end_ - start_ < n) {
    auto r = conn_.Read(std::span(buf_.data() + end_, buf_.size() - end_));
    end_ += r.n;
    // A read that fills the buffer means bytes keep coming: later reads take more at once.
    if (end_ == buf_.size() && buf_.size() < kLargeSource) buf_.resize(kLargeSource);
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

Result<std::span<uint8_t>> BodyReader::Next(Source& source, size_t max, std::span<uint8_t> into) {
  // A failure ends the direction: nothing after a bad or cut chunk is read as data.
  if (failed_) return failed_;
  auto r = *NextChunk(source, max, false, into);
  if (!r.ok() && !Is(r.error(), errors::Timeout)) failed_ = r.error();
  return r;
}

std::optional<Result<std::span<uint8_t>>> BodyReader::NextBuffered(Source& source,
                                                                   std::span<uint8_t> into,
                                                                   bool fit_only) {
  if (failed_ || ended_ || !Chunked()) return std::nullopt;
  auto r = NextChunk(source, 0, true, into, fit_only);
  if (r && !r->ok()) failed_ = r->error();
  return r;
}

std::optional<Result<std::span<uint8_t>>> BodyReader::NextChunk(Source& source, size_t max,
                                                                bool buffered_only,
                                                                std::span<uint8_t> into,
                                                                bool fit_only) {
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
  // The size is kept (have_size_), so a later call opens this chunk where it fits.
  if (fit_only && aead_ && size_ - padding_ - Overhead() > into.size()) return std::nullopt;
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
    const size_t plain = sealed - Aead::kOverhead;
    uint8_t* to = plain > 0 && into.size() >= plain ? into.data() : p;
    if (!aead_->Open(Nonce(count_), p, sealed, to)) return Chunk(ErrChunkAuth);
    payload = std::span(to, plain);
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

namespace {
// Bytes a write sends at most in one call below, so that a large write needs no copy of its size.
constexpr size_t kWriteBatch = 4 * BodyWriter::kMaxPayload;
// Room for the encoding of one batch: each chunk's size, tag and padding besides its payload.
constexpr size_t kBatchRoom = kWriteBatch + 4 * (2 + 16 + 16 + 63);
}  // namespace

BodyConn::BodyConn(net::ConnPtr inner, std::unique_ptr<Source> source, BodyWriter writer,
                   BodyReader reader, std::vector<uint8_t> header, bool packet)
    : ConnWrapper(std::move(inner)),
      source_(std::move(source)),
      packet_(packet),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      header_(std::move(header)) {}

net::IoResult BodyConn::Read(std::span<uint8_t> p) {
  if (!read_ready_) {
    if (read_error_) return {0, read_error_};
    if (Error e = BeforeRead()) {
      if (!Is(e, errors::Timeout)) read_error_ = e;
      return {0, e};
    }
    read_ready_ = true;
  }
  if (packet_) {
    for (;;) {
      auto chunk = reader_.Next(*source_, BodyWriter::kMaxPayload, p);
      if (!chunk.ok()) return {0, chunk.error()};
      if (chunk->size() > p.size()) continue;  // a datagram that does not fit is dropped
      if (chunk->data() != p.data()) std::memcpy(p.data(), chunk->data(), chunk->size());
      return {chunk->size(), Error()};
    }
  }
  if (p.empty()) return {};
  size_t n = 0;
  // What is left of a chunk that did not fit into the last read goes first; after it, each
  // chunk that fits into the rest of p is opened straight into it.
  while (pending_.empty()) {
    auto chunk = reader_.Next(*source_, p.size(), p);
    if (!chunk.ok()) return {0, chunk.error()};
    if (chunk->data() == p.data()) {
      n = chunk->size();
      break;
    }
    pending_ = *chunk;
  }
  for (;;) {
    if (!pending_.empty()) {
      const size_t k = std::min(p.size() - n, pending_.size());
      std::memcpy(p.data() + n, pending_.data(), k);
      pending_ = pending_.subspan(k);
      n += k;
    }
    // Further chunks that are here already fill the rest without another read below. A sealed
    // chunk that does not fit into the rest waits for the next read, which opens it straight
    // into the caller's buffer: opening it in place and copying it out in two reads costs a
    // copy of every byte of it.
    if (n == p.size()) break;
    auto more = reader_.NextBuffered(*source_, p.subspan(n), true);
    if (!more || !more->ok()) break;  // a failure shows at the next read
    if ((*more)->data() == p.data() + n)
      n += (*more)->size();
    else
      pending_ = **more;
  }
  return {n, Error()};
}

size_t BodyConn::PreferredWriteSize() const {
  if (packet_) return 0;
  const auto* below = dynamic_cast<const net::WriteSizeHint*>(inner_.get());
  size_t room = below ? below->PreferredWriteSize() : 0;
  if (room == 0) room = net::kSegmentBatch;
  return std::min(writer_.PayloadFitting(room), kWriteBatch);
}

net::IoResult BodyConn::Write(std::span<const uint8_t> p) {
  std::lock_guard lock(write_mu_);
  if (write_closed_) return {0, errors::ClosedPipe};
  if (packet_) {
    if (p.size() > BodyWriter::kMaxPayload) return {0, ErrPacketTooLarge};
    Error e = WriteBatch(p);
    return {e ? 0 : p.size(), e};
  }
  size_t done = 0;
  while (done < p.size()) {
    const size_t batch = std::min(kWriteBatch, p.size() - done);
    if (Error e = WriteBatch(p.subspan(done, batch))) return {done, e};
    done += batch;
  }
  if (p.empty() && HeaderOwedLocked()) {
    if (Error e = Flush({})) return {0, e};
  }
  return {done, Error()};
}

Error BodyConn::WriteBatch(std::span<const uint8_t> p) {
  if (!batch_) batch_ = std::make_unique_for_overwrite<uint8_t[]>(kBatchRoom);
  size_t len = 0;
  size_t off = 0;
  do {
    // One datagram is one chunk; a stream's bytes go in chunks of the largest payload.
    const size_t n = packet_ ? p.size() : std::min(BodyWriter::kMaxPayload, p.size() - off);
    auto encoded = writer_.Encode(p.subspan(off, n), batch_.get() + len);
    if (!encoded.ok()) return encoded.error();
    len += *encoded;
    off += n;
  } while (off < p.size());
  return Flush(std::span(batch_.get(), len));
}

Error BodyConn::CloseWrite() {
  std::lock_guard lock(write_mu_);
  if (write_closed_) return Error();
  write_closed_ = true;
  std::vector<uint8_t> marker;
  if (writer_.Chunked()) {
    if (Error e = writer_.Append({}, marker)) return e;
  }
  if (Error e = Flush(marker)) return e;
  return inner_->CanCloseWrite() ? inner_->CloseWrite() : Error();
}

Error BodyConn::SendHeader() {
  std::lock_guard lock(write_mu_);
  return Flush({});
}

bool BodyConn::HeaderOwed() const {
  std::lock_guard lock(write_mu_);
  return HeaderOwedLocked();
}

Error BodyConn::Flush(std::span<const uint8_t> body) {
  std::vector<uint8_t> all;
  std::span<const uint8_t> out = body;
  if (!header_.empty()) {
    all = std::move(header_);
    header_.clear();
    all.insert(all.end(), body.begin(), body.end());
    out = all;
  }
  if (out.empty()) return Error();
  auto r = inner_->Write(out);
  if (r.err) return r.err;
  return r.n == out.size() ? Error() : errors::ShortWrite;
}

}  // namespace torvane::transport::vmess
