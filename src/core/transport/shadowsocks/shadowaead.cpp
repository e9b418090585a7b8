#include "core/transport/shadowsocks/shadowaead.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/net/write_size.h"
#include "core/common/pool/pool.h"
#include "core/transport/shadowsocks/batch.h"

namespace torvane::transport::shadowsocks::shadowaead {

const Error ErrZeroLengthChunk = Error::Sentinel("zero chunk");
const Error ErrPacketTooShort = Error::Sentinel("short packet");
const Error ErrRepeatedSalt = Error::Sentinel("repeated salt");

bool SaltFilter::CheckAndAdd(std::span<const uint8_t> salt) {
  std::string key(salt.begin(), salt.end());
  std::lock_guard lock(mu_);
  if (current_.count(key) || previous_.count(key)) return false;
  if (current_.size() >= generation_) {
    previous_ = std::move(current_);
    current_ = {};
  }
  current_.insert(std::move(key));
  return true;
}

Error KeySizeError(int size) { return Errorf("key size error: need %d bytes", size); }
Error AesKeySizeError(size_t size) { return Errorf("crypto/aes: invalid key size %d", size); }

namespace {

// The most that one write to the socket carries: the salt and 64 KiB of plaintext in five
// chunks, so that a relay's 64 KiB leaves in one system call, not one and a small remainder.
constexpr size_t kBatch = kMaxSaltSize + 65536 + 5 * (2 + 2 * kTagSize);
// A whole chunk of the largest size on the wire: sealed length, then the sealed payload.
constexpr size_t kMaxChunk = 2 + kTagSize + kMaxPayload + kTagSize;
// One receive: several whole chunks at once, and room for a whole batch of a writer like ours
// (a relay's 64 KiB sealed as chunks), so that a stream of such batches is received batch by
// batch, not cut into pieces a little short of a batch with a chunk to move after each.
constexpr size_t kReceiveBuffer = kLargeBatch;
// The first receive of a stream takes at most this much on the fiber's stack (room for a salt,
// a request and a first flight such as a TLS client hello).
constexpr size_t kFirstReceive = 4096;

static_assert(kBatch <= kLargeBatch);

class MetaCipher final : public Cipher {
 public:
  MetaCipher(AeadKind kind, std::span<const uint8_t> psk)
      : kind_(kind), psk_(psk.begin(), psk.end()) {}
  AeadPtr Decrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
  AeadPtr Encrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
  size_t KeySize() const override { return psk_.size(); }
  size_t SaltSize() const override { return psk_.size() < 16 ? 16 : psk_.size(); }

 private:
  AeadPtr Make(std::span<const uint8_t> salt) const {
    uint8_t subkey[kMaxSaltSize];
    std::span<uint8_t> out(subkey, psk_.size());
    HkdfSha1(psk_, salt, "ss-subkey", out);
    AeadPtr a = NewAead(kind_, out);
    std::memset(subkey, 0, sizeof subkey);
    return a;
  }
  AeadKind kind_;
  std::vector<uint8_t> psk_;
};

Result<CipherPtr> Aes(AeadKind kind, std::span<const uint8_t> psk) {
  if (psk.size() != 16 && psk.size() != 24 && psk.size() != 32) return AesKeySizeError(psk.size());
  return CipherPtr(std::make_shared<MetaCipher>(kind, psk));
}
Result<CipherPtr> Chacha(AeadKind kind, std::span<const uint8_t> psk) {
  if (psk.size() != 32) return KeySizeError(32);
  return CipherPtr(std::make_shared<MetaCipher>(kind, psk));
}
// A kind with one key size, or (sizes) several: the error names the first.
Result<CipherPtr> Sized(AeadKind kind, std::span<const uint8_t> psk,
                        std::initializer_list<size_t> sizes) {
  for (size_t s : sizes)
    if (psk.size() == s) return CipherPtr(std::make_shared<MetaCipher>(kind, psk));
  return KeySizeError(static_cast<int>(*sizes.begin()));
}

class AeadConn final : public net::Conn, public net::WriteSizeHint {
 public:
  AeadConn(net::ConnPtr inner, CipherPtr cipher, SaltFilterPtr filter, StreamOptions options)
      : inner_(std::move(inner)),
        cipher_(std::move(cipher)),
        filter_(std::move(filter)),
        options_(options) {}

  // Large receives into a buffer of its own, whole chunks opened from there straight into the
  // caller's buffer: a read takes the plaintext of every whole chunk already received, as many
  // as fit, so a relay moves several chunks per write and no byte is copied in user space. A
  // caller's buffer smaller than a chunk gets the chunk opened in place and handed out from
  // the receive buffer. A read that fails half-way through a chunk (a deadline) keeps what
  // arrived, so the stream goes on with the next read; an idle stream holds no buffer. A chunk that
  // fails to open after others were handed out is the next read's error.
  net::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (!r_.aead) {
      if (Error e = InitReader()) return {0, e};
    }
    Reader& r = r_;
    size_t filled = 0;
    auto fail = [&](Error e) -> net::IoResult {
      Broken(e);
      return filled ? net::IoResult{filled, Error()} : net::IoResult{0, e};
    };
    for (;;) {
      if (r.plain_off < r.plain_end) {
        const size_t n = std::min(p.size() - filled, r.plain_end - r.plain_off);
        std::memcpy(p.data() + filled, r.in.get() + r.plain_off, n);
        r.plain_off += n;
        filled += n;
        if (r.plain_off == r.plain_end && r.raw_off == r.raw_end) r.in.reset();  // idle: no buffer
        if (filled == p.size()) return {filled, Error()};
        if (options_.ZeroChunkMarker) return {filled, Error()};  // one chunk per read
        continue;
      }
      const size_t have = r.raw_end - r.raw_off;
      if (r.length < 0 && have >= 2 + kTagSize) {
        uint8_t* h = r.in.get() + r.raw_off;
        Error e = r.aead->Open(r.nonce, h, 2 + kTagSize);
        Increment(std::span(r.nonce, r.aead->NonceSize()));
        if (e) return fail(e);
        r.length = static_cast<int>(((size_t(h[0]) << 8) | h[1]) & kMaxPayload);
        r.raw_off += 2 + kTagSize;
        if (r.length == 0) {
          // Snell's end of a request: reported, and the stream goes on behind it (nothing was
          // handed out in this read: a read takes one chunk at most with the marker on).
          if (options_.ZeroChunkMarker) {
            r.length = -1;
            if (r.raw_off == r.raw_end) {
              r.in.reset();
              r.raw_off = r.raw_end = r.plain_off = r.plain_end = 0;
            }
            return {0, ErrZeroLengthChunk};
          }
          return fail(ErrZeroLengthChunk);
        }
        continue;
      }
      if (r.length > 0 && have >= size_t(r.length) + kTagSize) {
        uint8_t* b = r.in.get() + r.raw_off;
        const size_t len = size_t(r.length);
        if (p.size() - filled >= len) {
          // The whole payload fits: opened straight into the caller's buffer, no copy.
          Error e = r.aead->OpenTo(r.nonce, p.data() + filled, b, len + kTagSize);
          Increment(std::span(r.nonce, r.aead->NonceSize()));
          if (e) return fail(e);
          filled += len;
          r.raw_off += len + kTagSize;
          r.length = -1;
          if (r.raw_off == r.raw_end) {  // drained: an idle stream holds no buffer
            r.in.reset();
            r.raw_off = r.raw_end = r.plain_off = r.plain_end = 0;
          }
          if (filled == p.size() || options_.ZeroChunkMarker) return {filled, Error()};
          continue;
        }
        // A chunk that does not fit waits for the next read, unless nothing was handed out
        // yet: then it is opened in place and handed out over several reads.
        if (filled) return {filled, Error()};
        Error e = r.aead->Open(r.nonce, b, len + kTagSize);
        Increment(std::span(r.nonce, r.aead->NonceSize()));
        if (e) return fail(e);
        r.plain_off = r.raw_off;
        r.plain_end = r.raw_off + len;
        r.raw_off += len + kTagSize;
        r.length = -1;
        continue;
      }
      if (filled) return {filled, Error()};  // what is here now; the rest needs a receive
      if (r.broken) return {0, r.broken};
      // More bytes are needed: they are received behind the partial chunk, which stays where
      // it is. Only when the free tail cannot hold a whole chunk of the largest size does the
      // partial chunk (less than one chunk) move to the front: a receive always has room to
      // finish the chunk, and a busy stream moves bytes once per filled buffer at most, not
      // before every receive. A reader that holds nothing waits for bytes before it takes a
      // buffer, so an idle stream holds none (an error of the wait is left to the receive,
      // which reports it).
      if (!r.in) {
        WaitForBytes();
        r.in = std::make_unique_for_overwrite<uint8_t[]>(kReceiveBuffer);
        r.raw_off = r.raw_end = r.plain_off = r.plain_end = 0;
      } else if (have == 0 || kReceiveBuffer - r.raw_end < kMaxChunk) {
        if (have) std::memmove(r.in.get(), r.in.get() + r.raw_off, have);
        r.raw_off = 0;
        r.raw_end = have;
        r.plain_off = r.plain_end = 0;
      }
      auto got = inner_->Read(std::span(r.in.get() + r.raw_end, kReceiveBuffer - r.raw_end));
      r.raw_end += got.n;
      if (got.err && got.n == 0) {
        const bool mid_chunk = r.raw_end > r.raw_off || r.length >= 0;
        if (r.raw_end == r.raw_off) {
          r.in.reset();
          r.raw_off = r.raw_end = 0;
        }
        if (got.err == errors::EOF_ && mid_chunk) return {0, errors::UnexpectedEOF};
        return {0, got.err};
      }
    }
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    // A zero-length chunk would end the stream for the peer: nothing to send, unless it is the
    // marker the options ask for.
    if (p.empty() && !options_.ZeroChunkMarker) return {};
    if (!w_.aead) {
      if (Error e = InitWriter()) return {0, e};
    }
    if (p.empty()) return {0, WriteZeroChunk()};
    const size_t tag = kTagSize;
    const size_t salt = w_.salt_pending ? cipher_->SaltSize() : 0;
    BatchBuffer buf(
        std::min(kBatch, salt + p.size() + (p.size() / kMaxPayload + 1) * (2 + 2 * tag)));
    size_t done = 0;
    while (done < p.size()) {
      size_t used = 0;
      // The salt leaves with the first chunks: one segment, not a lone salt on the wire.
      if (w_.salt_pending) {
        std::memcpy(buf.data(), w_.salt, salt);
        used = salt;
        w_.salt_pending = false;
      }
      // Whole chunks into the batch, as many as fit.
      while (done < p.size() && buf.capacity() - used >= 2 + 2 * tag + 1) {
        const size_t room = buf.capacity() - used - (2 + 2 * tag);
        const size_t n = std::min({p.size() - done, kMaxPayload, room});
        uint8_t* c = buf.data() + used;
        c[0] = static_cast<uint8_t>(n >> 8);
        c[1] = static_cast<uint8_t>(n);
        w_.aead->Seal(w_.nonce, c, 2);
        Increment(std::span(w_.nonce, w_.aead->NonceSize()));
        // Sealed from the caller's bytes straight into the batch: no copy first.
        w_.aead->SealTo(w_.nonce, c + 2 + tag, p.data() + done, n);
        Increment(std::span(w_.nonce, w_.aead->NonceSize()));
        used += 2 + 2 * tag + n;
        done += n;
      }
      // The count includes the pieces of a failed batch, as they were handed on.
      if (Error e = WriteAll(std::span<const uint8_t>(buf.data(), used))) return {done, e};
    }
    return {done, Error()};
  }

  // A reader that holds received bytes (a whole chunk, or part of one whose rest is on its
  // way) reads at once; one that holds nothing waits on the socket, holding no buffer.
  Error WaitReadable() override {
    if (r_.in || r_.broken) return Error();
    Error e = inner_->WaitReadable();
    readable_ = !e;
    return e;
  }

  // Whole chunks that, sealed, fill one full segment (65024 bytes as four chunks): a relay's
  // 64 KiB would be four full chunks, a fifth of 4 bytes and a second, small segment.
  size_t PreferredWriteSize() const override {
    constexpr size_t kOverhead = 2 + 2 * kTagSize;
    constexpr size_t kChunks =
        (kSegmentBatch + kMaxPayload + kOverhead - 1) / (kMaxPayload + kOverhead);
    return kSegmentBatch - kChunks * kOverhead;
  }

  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return inner_; }

 private:
  Error WriteAll(std::span<const uint8_t> b) {
    auto r = inner_->Write(b);
    if (r.err) return r.err;
    if (r.n != b.size()) return errors::ShortWrite;
    return Error();
  }

  // The salt when still pending, then a sealed length of 0.
  Error WriteZeroChunk() {
    uint8_t buf[kMaxSaltSize + 2 + kTagSize] = {};
    size_t used = 0;
    if (w_.salt_pending) {
      used = cipher_->SaltSize();
      std::memcpy(buf, w_.salt, used);
      w_.salt_pending = false;
    }
    w_.aead->Seal(w_.nonce, buf + used, 2);
    Increment(std::span(w_.nonce, w_.aead->NonceSize()));
    return WriteAll(std::span<const uint8_t>(buf, used + 2 + kTagSize));
  }

  // The salt is received with what follows it (the first chunks come in the same segment)
  // into the receive buffer, not by a small receive of its own; a salt cut short by a failed
  // receive (a deadline) stays there for the next read.
  Error InitReader() {
    Reader& r = r_;
    const size_t n = cipher_->SaltSize();
    while (r.raw_end - r.raw_off < n) {
      net::IoResult got;
      if (!r.in) {
        got = ReceiveFirst();
      } else {
        got = inner_->Read(std::span(r.in.get() + r.raw_end, kReceiveBuffer - r.raw_end));
        r.raw_end += got.n;
      }
      if (got.n == 0) {
        const bool partial = r.raw_end > r.raw_off;
        if (!partial) {
          r.in.reset();
          r.raw_off = r.raw_end = 0;
        }
        if (got.err && !Is(got.err, errors::EOF_)) return got.err;
        return partial ? errors::UnexpectedEOF : errors::EOF_;
      }
    }
    const uint8_t* salt = r.in.get() + r.raw_off;
    r.raw_off += n;
    if (filter_ && !filter_->CheckAndAdd(std::span(salt, n))) return ErrRepeatedSalt;
    r.aead = cipher_->Decrypter(std::span(salt, n));
    if (r.raw_off == r.raw_end) {  // nothing behind the salt yet: an idle stream holds no buffer
      r.in.reset();
      r.raw_off = r.raw_end = 0;
    }
    return Error();
  }

  // Waits until the socket has bytes (or its end) before a buffer is taken, unless the last
  // WaitReadable saw them already (a relay waits before each read): one peek, not two.
  void WaitForBytes() {
    if (std::exchange(readable_, false)) return;
    (void)inner_->WaitReadable();  // an error of the wait is left to the receive
  }

  // The stream's first receive (the salt and what follows it). When the last WaitReadable saw
  // bytes it goes straight into a new buffer. Otherwise it waits on a small buffer on the
  // fiber's stack, with no peek first (a server's first read finds the client's salt and
  // request already there), and only what came moves into a new buffer: a stream that has sent
  // nothing yet still holds none. The buffer is left unset when nothing came.
  net::IoResult ReceiveFirst() {
    Reader& r = r_;
    r.raw_off = r.raw_end = r.plain_off = r.plain_end = 0;
    if (std::exchange(readable_, false)) {
      r.in = std::make_unique_for_overwrite<uint8_t[]>(kReceiveBuffer);
      auto got = inner_->Read(std::span(r.in.get(), kReceiveBuffer));
      r.raw_end = got.n;
      return got;
    }
    uint8_t first[kFirstReceive];
    auto got = inner_->Read(std::span(first, sizeof first));
    if (got.n) {
      r.in = std::make_unique_for_overwrite<uint8_t[]>(kReceiveBuffer);
      std::memcpy(r.in.get(), first, got.n);
      r.raw_end = got.n;
    }
    return got;
  }

  Error InitWriter() {
    uint8_t salt[kMaxSaltSize];
    const size_t n = cipher_->SaltSize();
    if (Error e = RandomBytes(std::span(salt, n))) return e;
    if (filter_) filter_->CheckAndAdd(std::span(salt, n));
    w_.aead = cipher_->Encrypter(std::span(salt, n));
    std::memcpy(w_.salt, salt, n);
    w_.salt_pending = true;
    return Error();
  }

  // A chunk that fails to open ends the stream: the nonce has moved on.
  Error Broken(Error e) {
    r_.broken = e;
    r_.in.reset();
    r_.raw_off = r_.raw_end = r_.plain_off = r_.plain_end = 0;
    return e;
  }

  struct Reader {
    AeadPtr aead;
    uint8_t nonce[kMaxNonceSize] = {};
    // Received bytes: opened plaintext, then raw bytes not yet opened. Storage of its own
    // (kReceiveBuffer is above the pool's largest class), freed when drained.
    std::unique_ptr<uint8_t[]> in;
    size_t plain_off = 0, plain_end = 0, raw_off = 0, raw_end = 0;
    int length = -1;  // the open chunk's payload length, -1 before its header
    Error broken;
  };
  struct Writer {
    AeadPtr aead;
    uint8_t nonce[kMaxNonceSize] = {};
    uint8_t salt[kMaxSaltSize] = {};
    bool salt_pending = false;  // chosen, not yet sent
  };

  net::ConnPtr inner_;
  CipherPtr cipher_;
  SaltFilterPtr filter_;
  StreamOptions options_;
  Reader r_;
  Writer w_;
  bool readable_ = false;  // the last WaitReadable found bytes, and no receive took them yet
};

class AeadPacketConn final : public net::packet::EnhanceWrapper {
 public:
  AeadPacketConn(net::packet::EnhancePacketConnPtr pc, CipherPtr cipher)
      : EnhanceWrapper(std::move(pc)), cipher_(std::move(cipher)) {}

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    pool::Buffer buf = pool::Get(65536);
    auto packet = Pack(buf.span(), p, *cipher_);
    if (!packet.ok()) return {0, packet.error()};
    auto r = inner_->WriteTo(*packet, to);
    return {p.size(), r.err};
  }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    auto r = inner_->ReadFrom(p, from);
    if (r.err) return r;
    const size_t salt = cipher_->SaltSize();
    if (r.n < salt) return {r.n, ErrPacketTooShort};
    auto plain = Unpack(p.subspan(salt), p.first(r.n), *cipher_);
    if (!plain.ok()) return {r.n, plain.error()};
    std::memmove(p.data(), plain->data(), plain->size());
    return {plain->size(), Error()};
  }

  net::packet::WaitReadResult WaitReadFrom() override {
    auto r = inner_->WaitReadFrom();
    if (r.err) return r;
    const size_t salt = cipher_->SaltSize();
    if (r.data.size() < salt) return {pool::Buffer(), r.addr, ErrPacketTooShort};
    auto plain =
        Unpack(std::span(r.data.data() + salt, r.data.size() - salt), r.data.span(), *cipher_);
    if (!plain.ok()) return {pool::Buffer(), r.addr, plain.error()};
    const size_t n = plain->size();
    std::memmove(r.data.data(), plain->data(), n);
    r.data.resize(n);
    return r;
  }

  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  CipherPtr cipher_;
};

}  // namespace

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) { return Aes(AeadKind::AesGcm, psk); }
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk) { return Aes(AeadKind::AesCcm, psk); }
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
  return Chacha(AeadKind::ChaCha20Poly1305, psk);
}
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) {
  return Chacha(AeadKind::XChaCha20Poly1305, psk);
}
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk) {
  return Chacha(AeadKind::ChaCha8Poly1305, psk);
}
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk) {
  return Chacha(AeadKind::XChaCha20Poly1305, psk);
}

void Increment(std::span<uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

net::ConnPtr NewConn(net::ConnPtr c, CipherPtr cipher, SaltFilterPtr filter,
                     StreamOptions options) {
  return std::make_shared<AeadConn>(std::move(c), std::move(cipher), std::move(filter), options);
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher) {
  const size_t salt = cipher.SaltSize();
  if (dst.size() < salt + plaintext.size() + kTagSize) return errors::ShortBuffer;
  if (Error e = RandomBytes(dst.first(salt))) return e;
  AeadPtr aead = cipher.Encrypter(dst.first(salt));
  if (!plaintext.empty()) std::memmove(dst.data() + salt, plaintext.data(), plaintext.size());
  static const uint8_t zero[kMaxNonceSize] = {};
  aead->Seal(zero, dst.data() + salt, plaintext.size());
  return dst.first(salt + plaintext.size() + kTagSize);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> packet,
                                  const Cipher& cipher) {
  const size_t salt = cipher.SaltSize();
  if (packet.size() < salt) return ErrPacketTooShort;
  AeadPtr aead = cipher.Decrypter(packet.first(salt));
  if (packet.size() < salt + kTagSize) return ErrPacketTooShort;
  if (salt + dst.size() + kTagSize < packet.size()) return errors::ShortBuffer;
  const size_t sealed = packet.size() - salt;
  if (dst.data() != packet.data() + salt) std::memmove(dst.data(), packet.data() + salt, sealed);
  static const uint8_t zero[kMaxNonceSize] = {};
  if (Error e = aead->Open(zero, dst.data(), sealed)) return e;
  return dst.first(sealed - kTagSize);
}

net::packet::EnhancePacketConnPtr NewPacketConn(net::packet::EnhancePacketConnPtr pc,
                                                CipherPtr cipher) {
  return std::make_shared<AeadPacketConn>(std::move(pc), std::move(cipher));
}

Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk) {
  return Sized(AeadKind::AesGcmSiv, psk, {16, 32});
}
Result<CipherPtr> AEGIS128L(std::span<const uint8_t> psk) {
  return Sized(AeadKind::Aegis128L, psk, {16});
}
Result<CipherPtr> AEGIS256(std::span<const uint8_t> psk) {
  return Sized(AeadKind::Aegis256, psk, {32});
}
Result<CipherPtr> AEZ384(std::span<const uint8_t> psk) {
  return Sized(AeadKind::Aez384, psk, {48});
}
Result<CipherPtr> DeoxysII256128(std::span<const uint8_t> psk) {
  return Sized(AeadKind::DeoxysII256, psk, {32});
}
Result<CipherPtr> LEAGCM(std::span<const uint8_t> psk) {
  return Sized(AeadKind::LeaGcm, psk, {16, 24, 32});
}
Result<CipherPtr> Ascon128(std::span<const uint8_t> psk) {
  return Sized(AeadKind::Ascon128, psk, {16});
}
Result<CipherPtr> Ascon128a(std::span<const uint8_t> psk) {
  return Sized(AeadKind::Ascon128a, psk, {16});
}
Result<CipherPtr> Rabbit128Poly1305(std::span<const uint8_t> psk) {
  return Sized(AeadKind::Rabbit128Poly1305, psk, {16});
}

}  // namespace torvane::transport::shadowsocks::shadowaead
