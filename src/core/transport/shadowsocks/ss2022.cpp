#include "core/transport/shadowsocks/ss2022.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/common/crypto/blake3.h"
#include "core/common/encoding/format.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/readfull.h"
#include "core/common/net/write_size.h"
#include "core/common/pool/pool.h"
#include "core/transport/shadowsocks/batch.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::shadowsocks::ss2022 {

const Error ErrBadTimestamp = Error::Sentinel("shadowsocks 2022: timestamp out of range");
const Error ErrBadHeaderType = Error::Sentinel("shadowsocks 2022: bad header type");
const Error ErrBadRequestSalt = Error::Sentinel("shadowsocks 2022: response for another request");
const Error ErrUnknownUser = Error::Sentinel("shadowsocks 2022: unknown user");
const Error ErrNoRequest =
    Error::Sentinel("shadowsocks 2022: the first write must start with the target");
const Error ErrForRelay = Error::Sentinel("shadowsocks 2022: traffic for a relay destination");

namespace {

constexpr uint8_t kHeaderTypeClient = 0;
constexpr uint8_t kHeaderTypeServer = 1;
constexpr size_t kTag = 16;
constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

struct MethodInfo {
  std::string_view name;
  AeadKind kind;
  size_t key;
};
constexpr MethodInfo kMethods[] = {
    {"2022-blake3-aes-128-gcm", AeadKind::AesGcm, 16},
    {"2022-blake3-aes-256-gcm", AeadKind::AesGcm, 32},
    {"2022-blake3-chacha20-poly1305", AeadKind::ChaCha20Poly1305, 32},
    {"2022-blake3-chacha8-poly1305", AeadKind::ChaCha8Poly1305, 32},
    {"2022-blake3-aes-128-ccm", AeadKind::AesCcm, 16},
    {"2022-blake3-aes-256-ccm", AeadKind::AesCcm, 32},
};

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
void PutU16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
size_t GetU16(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

class Cipher2022;

// What both directions share: the chunk sealing of the stream after its header.
struct Sealer {
  AeadPtr aead;
  uint8_t nonce[12] = {};
  void Seal(uint8_t* b, size_t n) {
    aead->Seal(nonce, b, n);
    shadowaead::Increment(nonce);
  }
  // Seals src[0, n) into dst (the tag behind it); src is left as it is.
  void SealTo(uint8_t* dst, const uint8_t* src, size_t n) {
    aead->SealTo(nonce, dst, src, n);
    shadowaead::Increment(nonce);
  }
};

struct Opener {
  AeadPtr aead;
  uint8_t nonce[12] = {};
  Error Open(uint8_t* b, size_t n) {
    Error e = aead->Open(nonce, b, n);
    shadowaead::Increment(nonce);
    return e;
  }
  // Opens src[0, n) (ciphertext and tag) into dst[0, n - 16).
  Error OpenTo(uint8_t* dst, const uint8_t* src, size_t n) {
    Error e = aead->OpenTo(nonce, dst, src, n);
    shadowaead::Increment(nonce);
    return e;
  }
};

// AES-ECB under one fixed key (the datagram headers and the identity headers), contexts made once.
class Ecb {
 public:
  explicit Ecb(std::span<const uint8_t> key)
      : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* aes = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    EVP_EncryptInit_ex(enc_.get(), aes, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(enc_.get(), 0);
    EVP_DecryptInit_ex(dec_.get(), aes, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(dec_.get(), 0);
  }
  void Encrypt(const uint8_t in[16], uint8_t out[16]) {
    std::lock_guard lk(mu_);
    int len = 0;
    EVP_EncryptUpdate(enc_.get(), out, &len, in, 16);
  }
  void Decrypt(const uint8_t in[16], uint8_t out[16]) {
    std::lock_guard lk(mu_);
    int len = 0;
    EVP_DecryptUpdate(dec_.get(), out, &len, in, 16);
  }

 private:
  std::mutex mu_;  // one block at a time
  CtxPtr enc_, dec_;
};

// One AES-ECB block under a key used once (an identity subkey).
void EcbOnce(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16], bool encrypt) {
  Ecb e(key);
  if (encrypt)
    e.Encrypt(in, out);
  else
    e.Decrypt(in, out);
}

// A key of the chain with what the headers need of it: its hash names it to the holder of the
// key before it.
struct Key {
  std::vector<uint8_t> bytes;
  uint8_t hash[16] = {};
  std::shared_ptr<Ecb> ecb;  // AES methods only
  std::string user;          // a server's user name
  std::string destination;   // a server's relay destination: traffic for it is not opened here
};

Key MakeKey(std::vector<uint8_t> bytes, bool aes) {
  Key k;
  k.bytes = std::move(bytes);
  crypto::Blake3Hash(k.bytes, k.hash);
  if (aes) k.ecb = std::make_shared<Ecb>(k.bytes);
  return k;
}

class Cipher2022 final : public core::Cipher,
                         public StreamRouter,
                         public std::enable_shared_from_this<Cipher2022> {
 public:
  // A client: keys is the identity keys in path order, then the user key. A server: keys is its
  // own key, users the keys of its users (empty: one key, no identity header).
  Cipher2022(const MethodInfo& m, std::vector<Key> keys, std::vector<Key> users,
             std::function<int64_t()> clock)
      : m_(m), keys_(std::move(keys)), users_(std::move(users)), clock_(std::move(clock)) {
    for (size_t i = 0; i < users_.size(); ++i)
      by_hash_[std::string(reinterpret_cast<const char*>(users_[i].hash), 16)] = i;
  }

  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) const override;
  net::packet::EnhancePacketConnPtr ServerPacketConn(
      net::packet::EnhancePacketConnPtr pc) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  net::ConnPtr ServerStreamConn(net::ConnPtr c,
                                const shadowaead::SaltFilterPtr& filter) const override;
  Result<RoutedStream> Route(net::ConnPtr c,
                             const shadowaead::SaltFilterPtr& filter) const override;
  // The ChaCha methods seal a datagram whole under the key with an extended nonce.
  bool XChaChaPackets() const {
    return m_.kind == AeadKind::ChaCha20Poly1305 || m_.kind == AeadKind::ChaCha8Poly1305;
  }
  AeadKind PacketKind() const {
    return m_.kind == AeadKind::ChaCha8Poly1305 ? AeadKind::XChaCha8Poly1305
                                                : AeadKind::XChaCha20Poly1305;
  }
  AeadKind Kind() const { return m_.kind; }
  size_t KeySize() const { return m_.key; }

  // The key that seals this side's session (client: the user key; server: its own key).
  const Key& Own() const { return keys_.back(); }
  // A client's identity keys (all keys but the last).
  std::span<const Key> Identities() const {
    return std::span<const Key>(keys_).first(keys_.size() - 1);
  }
  // A server's own key (the first of the chain).
  const Key& First() const { return keys_.front(); }
  bool HasUsers() const { return !users_.empty(); }
  // The user whose key hashes to h, or null.
  const Key* UserByHash(const uint8_t h[16]) const {
    auto it = by_hash_.find(std::string(reinterpret_cast<const char*>(h), 16));
    return it == by_hash_.end() ? nullptr : &users_[it->second];
  }

  AeadPtr Session(const Key& key, std::span<const uint8_t> salt) const {
    uint8_t material[64];
    std::memcpy(material, key.bytes.data(), m_.key);
    std::memcpy(material + m_.key, salt.data(), salt.size());
    uint8_t sub[32];
    crypto::Blake3DeriveKey(kSessionContext, std::span(material, m_.key + salt.size()),
                            std::span(sub, m_.key));
    AeadPtr a = NewAead(m_.kind, std::span(sub, m_.key));
    std::memset(sub, 0, sizeof sub);
    std::memset(material, 0, sizeof material);
    return a;
  }
  // The identity subkey of key for a stream's salt.
  void IdentitySubkey(const Key& key, std::span<const uint8_t> salt, uint8_t out[32]) const {
    uint8_t material[64];
    std::memcpy(material, key.bytes.data(), m_.key);
    std::memcpy(material + m_.key, salt.data(), salt.size());
    crypto::Blake3DeriveKey(kIdentityContext, std::span(material, m_.key + salt.size()),
                            std::span(out, m_.key));
    std::memset(material, 0, sizeof material);
  }
  int64_t Now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool FreshTimestamp(uint64_t t) const {
    const int64_t d = static_cast<int64_t>(t) - Now();
    return d <= kMaxTimeDifference && d >= -kMaxTimeDifference;
  }

 private:
  MethodInfo m_;
  std::vector<Key> keys_;
  std::vector<Key> users_;
  std::unordered_map<std::string, size_t> by_hash_;
  std::function<int64_t()> clock_;
};

// What a server reads first: the salt (refused when seen before) and, when the server has users
// or destinations, the identity header, which names the key the stream belongs to.
struct Identity {
  std::vector<uint8_t> salt;
  const Key* key = nullptr;
};
Result<Identity> ReadIdentity(net::Conn& c, const Cipher2022& cipher,
                              const shadowaead::SaltFilterPtr& filter) {
  const size_t keylen = cipher.KeySize();
  Identity id;
  id.salt.resize(keylen);
  if (Error e = net::ReadFull(c, id.salt).err) return e;
  if (filter && !filter->CheckAndAdd(id.salt)) return shadowaead::ErrRepeatedSalt;
  id.key = &cipher.Own();
  if (cipher.HasUsers()) {
    // The hash of the named key under the server key's identity subkey. An unknown key gets
    // no answer.
    uint8_t eih[16], sub[32], hash[16];
    if (Error e = net::ReadFull(c, eih).err) return e == errors::EOF_ ? errors::UnexpectedEOF : e;
    cipher.IdentitySubkey(cipher.First(), id.salt, sub);
    EcbOnce(std::span(sub, keylen), eih, hash, false);
    std::memset(sub, 0, sizeof sub);
    id.key = cipher.UserByHash(hash);
    if (!id.key) return ErrUnknownUser;
  }
  return id;
}

// The stream after the headers, both sides: length chunks and payload chunks of at most 65535
// bytes, each sealed with the next nonce. A read receives up to kReceive bytes at once (room
// for the largest chunk) and opens every whole chunk that fits straight into the caller's
// buffer; a write seals the caller's bytes straight into one batch, a relay's 64 KiB in one
// socket write. No byte is copied in user space on either side, and a drained stream holds no
// buffer.
class Conn2022 : public net::Conn, public net::WriteSizeHint {
 public:
  Conn2022(net::ConnPtr inner, std::shared_ptr<const Cipher2022> cipher)
      : inner_(std::move(inner)), cipher_(std::move(cipher)), key_(&cipher_->Own()) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (broken_) return {0, broken_};
    if (!opener_.aead) {
      readable_ = false;  // the header's reads take what the wait saw
      if (Error e = ReadHeader()) {
        // Past the salt the stream cannot be taken up again (the reader has moved on).
        if (opener_.aead) broken_ = e;
        return {0, e};
      }
    }
    if (off_ < pending_.size()) {  // the request's or response's first data
      const size_t n = std::min(p.size(), pending_.size() - off_);
      std::memcpy(p.data(), pending_.data() + off_, n);
      off_ += n;
      if (off_ == pending_.size()) {
        pending_.Reset();
        off_ = 0;
      }
      return {n, Error()};
    }
    pending_.Reset();
    off_ = 0;
    return ReadChunks(p);
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    size_t taken = 0;
    if (!sealer_.aead) {
      // The header and the first chunks leave in one segment.
      std::vector<uint8_t> out;
      auto first = WriteHeader(p, out);
      if (!first.ok()) return {0, first.error()};
      taken = *first;
      if (taken < p.size()) {
        const size_t at = out.size();
        out.resize(at + BatchSize(p.size() - taken));
        const size_t n = SealChunks(p, taken, std::span(out).subspan(at));
        out.resize(at + n);
      }
      if (Error e = WriteAll(out)) return {taken, e};
    }
    if (taken == p.size()) return {p.size(), Error()};
    BatchBuffer buf(BatchSize(p.size() - taken));
    while (taken < p.size()) {
      const size_t n = SealChunks(p, taken, std::span(buf.data(), buf.capacity()));
      if (Error e = WriteAll(std::span(buf.data(), n))) return {taken, e};
    }
    return {p.size(), Error()};
  }

  // A reader that holds received bytes (the header's first data, a whole chunk, or part of
  // one whose rest is on its way) reads at once; one that holds nothing waits on the socket,
  // holding no buffer. Before the peer's header nothing is held either.
  Error WaitReadable() override {
    if (in_ || broken_ || off_ < pending_.size()) return Error();
    Error e = inner_->WaitReadable();
    readable_ = !e;
    return e;
  }

  // One chunk that, sealed, fills one full segment: a relay's 64 KiB would be a chunk of 65535
  // bytes, one of a single byte and a second, small segment.
  size_t PreferredWriteSize() const override { return kSegmentBatch - kChunkOverhead; }

  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return inner_; }

 protected:
  static constexpr size_t kChunkOverhead = 2 + kTag + kTag;
  // The most that one socket write carries: 64 KiB of plaintext as two chunks (65535 and 1
  // bytes), so that a relay's read leaves in one system call, not one and a small remainder.
  static constexpr size_t kBatch = 65536 + 2 * kChunkOverhead;
  static_assert(kBatch <= kLargeBatch);
  // One receive: room for the largest chunk (sealed length and 65535 sealed bytes) and more.
  static constexpr size_t kReceive = 65536 + 1024;
  static_assert(kReceive >= kChunkOverhead + kMaxPayload);

  // The batch for n bytes of plaintext: whole chunks, at most kBatch.
  static size_t BatchSize(size_t n) {
    return std::min(kBatch, n + (n / kMaxPayload + 1) * kChunkOverhead);
  }

  // Reads and checks the peer's salt and header; leaves its first data in pending_.
  virtual Error ReadHeader() = 0;
  // Builds this side's salt and header into out; the count of p it carries.
  virtual Result<size_t> WriteHeader(std::span<const uint8_t> p, std::vector<uint8_t>& out) = 0;

  // Seals whole chunks of p from `taken` on into out, as many as fit; advances taken and
  // returns the bytes used.
  size_t SealChunks(std::span<const uint8_t> p, size_t& taken, std::span<uint8_t> out) {
    size_t used = 0;
    while (taken < p.size() && out.size() - used > kChunkOverhead) {
      const size_t n =
          std::min({kMaxPayload, p.size() - taken, out.size() - used - kChunkOverhead});
      uint8_t* c = out.data() + used;
      PutU16(c, n);
      sealer_.Seal(c, 2);
      // Sealed from the caller's bytes straight into the batch: no copy first.
      sealer_.SealTo(c + 2 + kTag, p.data() + taken, n);
      used += n + kChunkOverhead;
      taken += n;
    }
    return used;
  }

  // Hands out the plaintext of every whole chunk already received, as much as fits, opened
  // straight into p. A chunk larger than what is left of p waits for the next read, unless
  // nothing was handed out yet: then it is opened in place and handed out over several reads.
  // A chunk that fails to open after others were handed out is the next read's error.
  net::IoResult ReadChunks(std::span<uint8_t> p) {
    size_t filled = 0;
    auto fail = [&](Error e) -> net::IoResult {
      Broken(e);
      return filled ? net::IoResult{filled, Error()} : net::IoResult{0, e};
    };
    for (;;) {
      if (plain_off_ < plain_end_) {
        const size_t n = std::min(p.size() - filled, plain_end_ - plain_off_);
        std::memcpy(p.data() + filled, in_.get() + plain_off_, n);
        plain_off_ += n;
        filled += n;
        if (plain_off_ == plain_end_ && raw_off_ == raw_end_) DropInput();  // drained
        if (filled == p.size()) return {filled, Error()};
        continue;
      }
      const size_t have = raw_end_ - raw_off_;
      if (length_ < 0 && have >= 2 + kTag) {
        uint8_t* h = in_.get() + raw_off_;
        if (Error e = opener_.Open(h, 2 + kTag)) return fail(e);
        length_ = static_cast<int64_t>(GetU16(h));
        raw_off_ += 2 + kTag;
        continue;
      }
      if (length_ >= 0 && have >= size_t(length_) + kTag) {
        uint8_t* b = in_.get() + raw_off_;
        const size_t len = size_t(length_);
        if (p.size() - filled >= len) {
          if (Error e = opener_.OpenTo(p.data() + filled, b, len + kTag)) return fail(e);
          filled += len;
          raw_off_ += len + kTag;
          length_ = -1;
          if (raw_off_ == raw_end_) DropInput();  // drained
          if (filled == p.size()) return {filled, Error()};
          continue;
        }
        if (filled) return {filled, Error()};
        if (Error e = opener_.Open(b, len + kTag)) return fail(e);
        plain_off_ = raw_off_;
        plain_end_ = raw_off_ + len;
        raw_off_ += len + kTag;
        length_ = -1;
        continue;
      }
      if (filled) return {filled, Error()};  // what is here now; the rest needs a receive
      if (broken_) return {0, broken_};
      // More bytes are needed: the partial chunk moves to the front and the receive goes
      // behind it (the buffer holds the largest chunk whole).
      // A reader that holds nothing waits for bytes before it takes a buffer, so an idle
      // stream holds none (an error of the wait is left to the receive, which reports it).
      if (!in_) {
        // Unless the last WaitReadable saw bytes (a relay waits before each read): one peek,
        // not two.
        if (!std::exchange(readable_, false)) (void)inner_->WaitReadable();
        in_ = std::make_unique_for_overwrite<uint8_t[]>(kReceive);
        raw_off_ = raw_end_ = 0;
      } else if (raw_off_ > 0) {
        std::memmove(in_.get(), in_.get() + raw_off_, have);
        raw_off_ = 0;
        raw_end_ = have;
      }
      plain_off_ = plain_end_ = 0;
      auto got = inner_->Read(std::span(in_.get() + raw_end_, kReceive - raw_end_));
      raw_end_ += got.n;
      if (got.err && got.n == 0) {
        const bool mid_chunk = raw_end_ > raw_off_ || length_ >= 0;
        if (raw_end_ == raw_off_) DropInput();
        if (got.err == errors::EOF_ && mid_chunk) return {0, errors::UnexpectedEOF};
        return {0, got.err};
      }
    }
  }

  void DropInput() {
    in_.reset();
    raw_off_ = raw_end_ = plain_off_ = plain_end_ = 0;
  }
  // A chunk that fails to open ends the stream: the nonce has moved on.
  Error Broken(Error e) {
    broken_ = e;
    DropInput();
    return e;
  }

  Error WriteAll(std::span<const uint8_t> b) {
    auto r = inner_->Write(b);
    if (r.err) return r.err;
    return r.n == b.size() ? Error() : errors::ShortWrite;
  }
  Error Full(std::span<uint8_t> b) {
    auto r = net::ReadFull(*inner_, b);
    return r.err;
  }
  // n sealed bytes (plus the tag) opened into pending_.
  Error ReadSealed(size_t n) {
    pending_ = pool::Get(static_cast<int64_t>(n + kTag));
    if (Error e = Full(pending_.span())) {
      pending_.Reset();
      return e == errors::EOF_ ? errors::UnexpectedEOF : e;
    }
    if (Error e = opener_.Open(pending_.data(), n + kTag)) {
      pending_.Reset();
      return e;
    }
    pending_.resize(n);
    off_ = 0;
    return Error();
  }

  net::ConnPtr inner_;
  std::shared_ptr<const Cipher2022> cipher_;
  const Key* key_;  // the key of both session subkeys (a server learns its user's)
  Sealer sealer_;
  Opener opener_;
  pool::Buffer pending_;  // the first data of the header
  size_t off_ = 0;
  std::vector<uint8_t> write_salt_;
  // The chunk reader: received bytes, opened plaintext first, then raw bytes not yet opened.
  // Its own storage (kReceive is above the pool's largest class), freed when drained.
  std::unique_ptr<uint8_t[]> in_;
  size_t plain_off_ = 0, plain_end_ = 0, raw_off_ = 0, raw_end_ = 0;
  int64_t length_ = -1;  // the open chunk's payload length, -1 before its header
  Error broken_;
  bool readable_ = false;  // the last WaitReadable found bytes, and no receive took them yet
};

class ClientConn2022 final : public Conn2022 {
 public:
  using Conn2022::Conn2022;

 private:
  // The first write is the target in SOCKS form and the first data: the request header holds
  // both, with padding when there is no data yet.
  Result<size_t> WriteHeader(std::span<const uint8_t> p, std::vector<uint8_t>& out) override {
    socks5::Addr target = socks5::SplitAddr(p);
    if (target.empty()) return ErrNoRequest;
    const size_t keylen = cipher_->KeySize();
    std::span<const uint8_t> data = p.subspan(target.size());
    size_t padding = 0;
    if (data.empty()) {
      uint8_t r[2];
      RandomBytes(r);
      padding = 1 + GetU16(r) % kMaxPadding;
    }
    const size_t fixed = target.size() + 2 + padding;
    data = data.first(std::min(data.size(), kMaxPayload - fixed));
    const size_t var = fixed + data.size();

    write_salt_.resize(keylen);
    if (Error e = RandomBytes(write_salt_)) return e;
    sealer_.aead = cipher_->Session(*key_, write_salt_);
    out.assign(write_salt_.begin(), write_salt_.end());
    AppendIdentityHeaders(out);
    size_t at = out.size();
    out.resize(at + 1 + 8 + 2 + kTag);
    out[at] = kHeaderTypeClient;
    PutU64(out.data() + at + 1, static_cast<uint64_t>(cipher_->Now()));
    PutU16(out.data() + at + 9, var);
    sealer_.Seal(out.data() + at, 11);
    at = out.size();
    out.resize(at + var + kTag);
    uint8_t* v = out.data() + at;
    std::memcpy(v, target.data(), target.size());
    PutU16(v + target.size(), padding);
    if (padding) RandomBytes(std::span(v + target.size() + 2, padding));
    if (!data.empty()) std::memcpy(v + fixed, data.data(), data.size());
    sealer_.Seal(v, var);
    return target.size() + data.size();
  }

  // One identity header per identity key: the first 16 bytes of the next key's hash under
  // AES-ECB with the identity subkey of this key and the salt.
  void AppendIdentityHeaders(std::vector<uint8_t>& out) const {
    std::span<const Key> ids = cipher_->Identities();
    for (size_t i = 0; i < ids.size(); ++i) {
      const Key& next = i + 1 < ids.size() ? ids[i + 1] : cipher_->Own();
      uint8_t sub[32];
      cipher_->IdentitySubkey(ids[i], write_salt_, sub);
      const size_t at = out.size();
      out.resize(at + 16);
      EcbOnce(std::span(sub, cipher_->KeySize()), next.hash, out.data() + at, true);
      std::memset(sub, 0, sizeof sub);
    }
  }

  Error ReadHeader() override {
    const size_t keylen = cipher_->KeySize();
    uint8_t salt[32];
    if (Error e = Full(std::span(salt, keylen))) return e;
    opener_.aead = cipher_->Session(*key_, std::span(salt, keylen));
    uint8_t head[1 + 8 + 32 + 2 + kTag];
    const size_t n = 1 + 8 + keylen + 2;
    if (Error e = Full(std::span(head, n + kTag)))
      return e == errors::EOF_ ? errors::UnexpectedEOF : e;
    if (Error e = opener_.Open(head, n + kTag)) return e;
    if (head[0] != kHeaderTypeServer) return ErrBadHeaderType;
    if (!cipher_->FreshTimestamp(GetU64(head + 1))) return ErrBadTimestamp;
    if (write_salt_.size() != keylen || std::memcmp(head + 9, write_salt_.data(), keylen) != 0)
      return ErrBadRequestSalt;
    return ReadSealed(GetU16(head + 9 + keylen));
  }
};

class ServerConn2022 final : public Conn2022, public StreamUser {
 public:
  std::string User() const override { return key_->user; }

  ServerConn2022(net::ConnPtr inner, std::shared_ptr<const Cipher2022> cipher,
                 shadowaead::SaltFilterPtr filter)
      : Conn2022(std::move(inner), std::move(cipher)), filter_(std::move(filter)) {}
  // A stream whose salt and identity header were read already.
  ServerConn2022(net::ConnPtr inner, std::shared_ptr<const Cipher2022> cipher,
                 shadowaead::SaltFilterPtr filter, Identity id)
      : ServerConn2022(std::move(inner), std::move(cipher), std::move(filter)) {
    request_salt_ = std::move(id.salt);
    key_ = id.key;
  }

 private:
  // The request: its target and first data are handed out as the stream's first bytes (the
  // padding is dropped), so the server reads the target as from any Shadowsocks stream.
  Error ReadHeader() override {
    if (request_salt_.empty()) {
      auto id = ReadIdentity(*inner_, *cipher_, filter_);
      if (!id.ok()) return id.error();
      // Traffic for a relay destination cannot be opened here.
      if (!id->key->destination.empty()) return ErrForRelay;
      request_salt_ = std::move(id->salt);
      key_ = id->key;
    }
    opener_.aead = cipher_->Session(*key_, request_salt_);
    uint8_t head[1 + 8 + 2 + kTag];
    if (Error e = Full(head)) return e == errors::EOF_ ? errors::UnexpectedEOF : e;
    if (Error e = opener_.Open(head, sizeof head)) return e;
    if (head[0] != kHeaderTypeClient) return ErrBadHeaderType;
    if (!cipher_->FreshTimestamp(GetU64(head + 1))) return ErrBadTimestamp;
    const size_t var = GetU16(head + 9);
    if (Error e = ReadSealed(var)) return e;
    std::span<const uint8_t> v = pending_.span();
    socks5::Addr target = socks5::SplitAddr(v);
    if (target.empty() || v.size() < target.size() + 2) return socks5::ErrAddressInvalid;
    const size_t padding = GetU16(v.data() + target.size());
    const size_t data_at = target.size() + 2 + padding;
    if (data_at > v.size()) return socks5::ErrAddressInvalid;
    std::memmove(pending_.data() + target.size(), pending_.data() + data_at, v.size() - data_at);
    pending_.resize(v.size() - 2 - padding);
    return Error();
  }

  // The response header names the request's salt and the length of the first data.
  Result<size_t> WriteHeader(std::span<const uint8_t> p, std::vector<uint8_t>& out) override {
    const size_t keylen = cipher_->KeySize();
    if (request_salt_.size() != keylen)
      return ErrNoRequest;  // answering before the request was read
    write_salt_.resize(keylen);
    if (Error e = RandomBytes(write_salt_)) return e;
    if (filter_) filter_->CheckAndAdd(write_salt_);
    sealer_.aead = cipher_->Session(*key_, write_salt_);
    const size_t n = std::min(p.size(), kMaxPayload);
    out.assign(write_salt_.begin(), write_salt_.end());
    size_t at = out.size();
    const size_t head = 1 + 8 + keylen + 2;
    out.resize(at + head + kTag);
    uint8_t* h = out.data() + at;
    h[0] = kHeaderTypeServer;
    PutU64(h + 1, static_cast<uint64_t>(cipher_->Now()));
    std::memcpy(h + 9, request_salt_.data(), keylen);
    PutU16(h + 9 + keylen, n);
    sealer_.Seal(h, head);
    at = out.size();
    out.resize(at + n + kTag);
    sealer_.SealTo(out.data() + at, p.data(), n);
    return n;
  }

  shadowaead::SaltFilterPtr filter_;
  std::vector<uint8_t> request_salt_;
};

// --- datagrams ---
//
// AES methods: a 16-byte header (session id, packet id) under AES-ECB with the key, then the
// body sealed with the session's subkey (derived from the key and the session id) and the last
// 12 header bytes as the nonce. ChaCha20: a random 24-byte nonce, then header and body sealed
// with XChaCha20-Poly1305 under the key itself. Body: type, timestamp, (server: the client's
// session id), padding length, padding, target in SOCKS form, payload.

// Packet ids seen of one session: the highest and a 64-wide window below it.
class ReplayWindow {
 public:
  bool Check(uint64_t id) {
    if (!any_ || id > top_) {
      const uint64_t shift = any_ ? id - top_ : 64;
      bits_ = shift >= 64 ? 0 : bits_ << shift;
      bits_ |= 1;
      top_ = id;
      any_ = true;
      return true;
    }
    const uint64_t back = top_ - id;
    if (back >= 64 || (bits_ >> back) & 1) return false;
    bits_ |= uint64_t(1) << back;
    return true;
  }

 private:
  bool any_ = false;
  uint64_t top_ = 0, bits_ = 0;
};

// Sealing and opening of datagrams. A client seals its headers with its identity keys (when it
// has any: the separate header under the first, one identity header per identity key) and the
// body with its user key, and opens the server's datagrams with its user key. A server opens
// with its own key, learns the user from the identity header and answers with that user's key.
class Packet2022 {
 public:
  explicit Packet2022(std::shared_ptr<const Cipher2022> c) : c_(std::move(c)) {}

  // Seals header (session, packet id) and body into out; body under key, the separate header
  // under the first identity key or key, followed by identity headers when ids is not empty.
  void Seal(uint64_t session, uint64_t packet, std::span<const uint8_t> body, const Key& key,
            std::span<const Key> ids, std::vector<uint8_t>& out) const {
    uint8_t header[16];
    PutU64(header, session);
    PutU64(header + 8, packet);
    if (c_->XChaChaPackets()) {
      out.resize(24 + 16 + body.size() + kTag);
      RandomBytes(std::span(out.data(), 24));
      std::memcpy(out.data() + 24, header, 16);
      std::memcpy(out.data() + 40, body.data(), body.size());
      NewAead(c_->PacketKind(), key.bytes)->Seal(out.data(), out.data() + 24, 16 + body.size());
      return;
    }
    const size_t head = 16 * (1 + ids.size());
    out.resize(head + body.size() + kTag);
    (ids.empty() ? key : ids[0]).ecb->Encrypt(header, out.data());
    for (size_t i = 0; i < ids.size(); ++i) {
      const Key& next = i + 1 < ids.size() ? ids[i + 1] : key;
      uint8_t plain[16];
      for (int j = 0; j < 16; ++j) plain[j] = next.hash[j] ^ header[j];
      ids[i].ecb->Encrypt(plain, out.data() + 16 * (1 + i));
    }
    std::memcpy(out.data() + head, body.data(), body.size());
    SessionAead(key, session)->Seal(header + 4, out.data() + head, body.size());
  }

  // Opens packet in place; the session id, packet id, body and the key that opened it.
  struct Opened {
    uint64_t session = 0, packet = 0;
    std::span<uint8_t> body;
    const Key* key = nullptr;
    bool relay = false;  // for a relay destination: body is the datagram for the next server
  };
  // key opens the headers; with users, the identity header picks the body's key among them.
  Result<Opened> Open(std::span<uint8_t> p, const Key& key, bool users) const {
    Opened o;
    if (c_->XChaChaPackets()) {
      if (p.size() < 24 + 16 + kTag) return shadowaead::ErrPacketTooShort;
      if (Error e =
              NewAead(c_->PacketKind(), key.bytes)->Open(p.data(), p.data() + 24, p.size() - 24))
        return e;
      o.session = GetU64(p.data() + 24);
      o.packet = GetU64(p.data() + 32);
      o.body = p.subspan(40, p.size() - 40 - kTag);
      o.key = &key;
      return o;
    }
    const size_t head = users ? 32 : 16;
    if (p.size() < head + kTag) return shadowaead::ErrPacketTooShort;
    uint8_t header[16];
    key.ecb->Decrypt(p.data(), header);
    o.session = GetU64(header);
    o.packet = GetU64(header + 8);
    o.key = &key;
    if (users) {
      uint8_t hash[16];
      key.ecb->Decrypt(p.data() + 16, hash);
      for (int j = 0; j < 16; ++j) hash[j] ^= header[j];
      o.key = c_->UserByHash(hash);
      if (!o.key) return ErrUnknownUser;
      if (!o.key->destination.empty()) {
        // The separate header, sealed again under the next server's key, takes the place of
        // the identity header that was meant for us; the rest goes on as it came.
        o.key->ecb->Encrypt(header, p.data() + 16);
        o.body = p.subspan(16);
        o.relay = true;
        return o;
      }
    }
    if (Error e =
            SessionAead(*o.key, o.session)->Open(header + 4, p.data() + head, p.size() - head))
      return e;
    o.body = p.subspan(head, p.size() - head - kTag);
    return o;
  }

  const Cipher2022& cipher() const { return *c_; }

 private:
  AeadPtr SessionAead(const Key& key, uint64_t session) const {
    uint8_t id[8];
    PutU64(id, session);
    return c_->Session(key, id);
  }

  std::shared_ptr<const Cipher2022> c_;
};

// The body's common start: type, timestamp, [client session], padding length and padding.
void AppendBodyHead(std::vector<uint8_t>& b, uint8_t type, int64_t now,
                    const uint64_t* client_session) {
  b.push_back(type);
  uint8_t t[8];
  PutU64(t, static_cast<uint64_t>(now));
  b.insert(b.end(), t, t + 8);
  if (client_session) {
    PutU64(t, *client_session);
    b.insert(b.end(), t, t + 8);
  }
  b.push_back(0);  // no padding
  b.push_back(0);
}

// Parses the body's start; the offset of the target.
Result<size_t> ParseBodyHead(std::span<const uint8_t> b, uint8_t want_type, const Cipher2022& c,
                             uint64_t* client_session) {
  const size_t head = 1 + 8 + (client_session ? 8 : 0) + 2;
  if (b.size() < head) return shadowaead::ErrPacketTooShort;
  if (b[0] != want_type) return ErrBadHeaderType;
  if (!c.FreshTimestamp(GetU64(b.data() + 1))) return ErrBadTimestamp;
  if (client_session) *client_session = GetU64(b.data() + 9);
  const size_t padding = GetU16(b.data() + head - 2);
  if (head + padding > b.size()) return shadowaead::ErrPacketTooShort;
  return head + padding;
}

uint64_t RandomId() {
  uint8_t b[8];
  RandomBytes(b);
  return GetU64(b);
}

// Moves the target and payload to the front of the buffer.
void Front(net::packet::WaitReadResult& r, std::span<const uint8_t> rest) {
  std::memmove(r.data.data(), rest.data(), rest.size());
  r.data.resize(rest.size());
}

// The client's datagrams: one session per connection. Writes take the target and payload in
// one buffer (SOCKS form first), reads give the source the same way.
class ClientPacket2022 final : public net::packet::EnhanceWrapper {
 public:
  ClientPacket2022(net::packet::EnhancePacketConnPtr pc, std::shared_ptr<const Cipher2022> c)
      : EnhanceWrapper(std::move(pc)), p_(std::move(c)), session_(RandomId()) {}

  net::IoResult WriteTo(std::span<const uint8_t> b, const net::Addr& to) override {
    std::vector<uint8_t> body, out;
    AppendBodyHead(body, kHeaderTypeClient, p_.cipher().Now(), nullptr);
    body.insert(body.end(), b.begin(), b.end());
    p_.Seal(session_, next_.fetch_add(1), body, p_.cipher().Own(), p_.cipher().Identities(), out);
    auto r = inner_->WriteTo(out, to);
    return {r.err ? 0 : b.size(), r.err};
  }
  net::IoResult ReadFrom(std::span<uint8_t> b, net::Addr& from) override {
    auto r = WaitReadFrom();
    if (r.err) return {0, r.err};
    if (r.data.size() > b.size()) return {0, errors::ShortBuffer};
    std::memcpy(b.data(), r.data.data(), r.data.size());
    from = r.addr;
    return {r.data.size(), Error()};
  }
  net::packet::WaitReadResult WaitReadFrom() override {
    auto r = inner_->WaitReadFrom();
    if (r.err) return r;
    auto o = p_.Open(r.data.span(), p_.cipher().Own(), false);
    if (!o.ok()) return {pool::Buffer(), r.addr, o.error()};
    uint64_t client = 0;
    auto at = ParseBodyHead(o->body, kHeaderTypeServer, p_.cipher(), &client);
    if (!at.ok()) return {pool::Buffer(), r.addr, at.error()};
    if (client != session_) return {pool::Buffer(), r.addr, ErrBadRequestSalt};
    {
      std::lock_guard lk(mu_);
      if (server_session_ != o->session) {  // the server's session, learned from its first answer
        server_session_ = o->session;
        window_ = ReplayWindow();
      }
      if (!window_.Check(o->packet)) return {pool::Buffer(), r.addr, shadowaead::ErrRepeatedSalt};
    }
    Front(r, o->body.subspan(*at));
    return r;
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  Packet2022 p_;
  uint64_t session_;
  std::atomic<uint64_t> next_{0};
  std::mutex mu_;
  uint64_t server_session_ = 0;
  ReplayWindow window_;
};

// The server's datagrams: a session per client address (its session id, our own session id
// and packet counter, the replay window), at most kMaxSessions of them.
class ServerPacket2022 final : public net::packet::EnhanceWrapper,
                               public PacketUsers,
                               public PacketRouter {
 public:
  std::string UserOf(const net::Addr& client) const override {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(client.String());
    return it == sessions_.end() || !it->second.key ? std::string() : it->second.key->user;
  }

  static constexpr size_t kMaxSessions = 4096;
  ServerPacket2022(net::packet::EnhancePacketConnPtr pc, std::shared_ptr<const Cipher2022> c)
      : EnhanceWrapper(std::move(pc)), p_(std::move(c)) {}

  net::packet::WaitReadResult WaitReadFrom() override {
    RoutedDatagram d = WaitReadRouted();
    if (!d.destination.empty()) return {pool::Buffer(), d.read.addr, ErrForRelay};
    return std::move(d.read);
  }
  RoutedDatagram WaitReadRouted() override {
    auto r = inner_->WaitReadFrom();
    if (r.err) return {std::move(r), {}};
    auto fail = [&](Error e) { return RoutedDatagram{{pool::Buffer(), r.addr, std::move(e)}, {}}; };
    auto o = p_.Open(r.data.span(), p_.cipher().First(), p_.cipher().HasUsers());
    if (!o.ok()) return fail(o.error());
    size_t at = 0;
    if (!o->relay) {  // a relay reads no further than the identity header
      auto a = ParseBodyHead(o->body, kHeaderTypeClient, p_.cipher(), nullptr);
      if (!a.ok()) return fail(a.error());
      at = *a;
    }
    {
      std::lock_guard lk(mu_);
      Session& s = SessionFor(r.addr.String());
      if (s.client != o->session || s.key != o->key) {
        s.client = o->session;
        s.key = o->key;
        s.window = ReplayWindow();
      }
      if (!s.window.Check(o->packet)) return fail(shadowaead::ErrRepeatedSalt);
    }
    Front(r, o->body.subspan(at));
    return {std::move(r), o->relay ? o->key->destination : std::string()};
  }
  net::IoResult ReadFrom(std::span<uint8_t> b, net::Addr& from) override {
    auto r = WaitReadFrom();
    if (r.err) return {0, r.err};
    if (r.data.size() > b.size()) return {0, errors::ShortBuffer};
    std::memcpy(b.data(), r.data.data(), r.data.size());
    from = r.addr;
    return {r.data.size(), Error()};
  }
  // b is the source in SOCKS form and the payload; `to` the client.
  net::IoResult WriteTo(std::span<const uint8_t> b, const net::Addr& to) override {
    uint64_t client, server, packet;
    const Key* key;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(to.String());
      if (it == sessions_.end())
        return {0, Error::New("shadowsocks 2022: no session for this client")};
      client = it->second.client;
      server = it->second.server;
      packet = it->second.next++;
      key = it->second.key;
    }
    std::vector<uint8_t> body, out;
    AppendBodyHead(body, kHeaderTypeServer, p_.cipher().Now(), &client);
    body.insert(body.end(), b.begin(), b.end());
    p_.Seal(server, packet, body, key ? *key : p_.cipher().First(), {}, out);
    auto r = inner_->WriteTo(out, to);
    return {r.err ? 0 : b.size(), r.err};
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  struct Session {
    uint64_t client = 0;
    uint64_t server = RandomId();
    uint64_t next = 0;
    const Key* key = nullptr;  // whose key answers (the server's own without users)
    ReplayWindow window;
    uint64_t order = 0;
  };
  Session& SessionFor(const std::string& key) {
    auto it = sessions_.find(key);
    if (it != sessions_.end()) return it->second;
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = sessions_.begin();
      for (auto i = sessions_.begin(); i != sessions_.end(); ++i)
        if (i->second.order < oldest->second.order) oldest = i;
      sessions_.erase(oldest);
    }
    Session& s = sessions_[key];
    s.order = ++order_;
    return s;
  }

  Packet2022 p_;
  mutable std::mutex mu_;  // the session table; short sections only
  std::map<std::string, Session> sessions_;
  uint64_t order_ = 0;
};

net::packet::EnhancePacketConnPtr Cipher2022::PacketConn(
    net::packet::EnhancePacketConnPtr pc) const {
  return std::make_shared<ClientPacket2022>(std::move(pc), shared_from_this());
}
net::packet::EnhancePacketConnPtr Cipher2022::ServerPacketConn(
    net::packet::EnhancePacketConnPtr pc) const {
  return std::make_shared<ServerPacket2022>(std::move(pc), shared_from_this());
}

net::ConnPtr Cipher2022::StreamConn(net::ConnPtr c) const {
  return std::make_shared<ClientConn2022>(std::move(c), shared_from_this());
}
net::ConnPtr Cipher2022::ServerStreamConn(net::ConnPtr c,
                                          const shadowaead::SaltFilterPtr& filter) const {
  return std::make_shared<ServerConn2022>(std::move(c), shared_from_this(), filter);
}

Result<RoutedStream> Cipher2022::Route(net::ConnPtr c,
                                       const shadowaead::SaltFilterPtr& filter) const {
  if (!HasUsers()) return RoutedStream{ServerStreamConn(std::move(c), filter), {}};
  auto id = ReadIdentity(*c, *this, filter);
  if (!id.ok()) return id.error();
  if (const std::string& dest = id->key->destination; !dest.empty()) {
    // The next server reads the same salt, then the identity headers that are left.
    return RoutedStream{net::NewCachedConn(std::move(c), std::move(id->salt)), dest};
  }
  return RoutedStream{
      std::make_shared<ServerConn2022>(std::move(c), shared_from_this(), filter, std::move(*id)),
      {}};
}

Result<std::vector<uint8_t>> DecodeKey(std::string_view text, size_t size) {
  if (text.empty())
    return Error::New("shadowsocks 2022: missing key (the password is the base64 key)");
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0)
    return Errorf("shadowsocks 2022: the key is not standard base64");
  size_t len = static_cast<size_t>(n);
  if (text.ends_with("=="))
    len -= 2;
  else if (text.ends_with("="))
    len -= 1;
  if (len != size) return Errorf("shadowsocks 2022: bad key length %d, need %d bytes", len, size);
  out.resize(len);
  return out;
}

}  // namespace

bool IsMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return true;
  return false;
}

namespace {

const MethodInfo* Find(std::string_view method) {
  for (const auto& m : kMethods)
    if (m.name == method) return &m;
  return nullptr;
}

bool IsAes(const MethodInfo& m) { return m.kind == AeadKind::AesGcm || m.kind == AeadKind::AesCcm; }

Error NoIdentityHeaders(const MethodInfo& m) {
  return Errorf(
      "shadowsocks 2022: %s carries no identity headers (several keys or users need an "
      "AES method)",
      m.name);
}

}  // namespace

Result<core::CipherPtr> New(std::string_view method, std::string_view password,
                            std::function<int64_t()> clock) {
  const MethodInfo* m = Find(method);
  if (!m) return Errorf("unknown method: %s", method);
  std::vector<Key> keys;
  size_t start = 0;
  for (;;) {
    const size_t colon = password.find(':', start);
    auto key = DecodeKey(password.substr(start, colon - start), m->key);
    if (!key.ok()) return key.error();
    keys.push_back(MakeKey(std::move(*key), IsAes(*m)));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (keys.size() > 1 && !IsAes(*m)) return NoIdentityHeaders(*m);
  return core::CipherPtr(
      std::make_shared<Cipher2022>(*m, std::move(keys), std::vector<Key>{}, std::move(clock)));
}

Result<core::CipherPtr> NewServer(std::string_view method, std::string_view password,
                                  const std::vector<User>& users, std::function<int64_t()> clock) {
  return NewServer(method, password, users, {}, std::move(clock));
}

Result<core::CipherPtr> NewServer(std::string_view method, std::string_view password,
                                  const std::vector<User>& users,
                                  const std::vector<Destination>& destinations,
                                  std::function<int64_t()> clock) {
  const MethodInfo* m = Find(method);
  if (!m) return Errorf("unknown method: %s", method);
  if (password.find(':') != std::string_view::npos)
    return Error::New(
        "shadowsocks 2022: a server takes one key; its users' keys go in the user list");
  if ((!users.empty() || !destinations.empty()) && !IsAes(*m)) return NoIdentityHeaders(*m);
  auto own = DecodeKey(password, m->key);
  if (!own.ok()) return own.error();
  std::vector<Key> keys;
  keys.push_back(MakeKey(std::move(*own), IsAes(*m)));
  std::vector<Key> table;
  std::unordered_map<std::string, std::string> seen;  // key hash to user name
  for (const User& u : users) {
    auto key = DecodeKey(u.key, m->key);
    if (!key.ok()) return Errorf("shadowsocks 2022: user %q: %w", u.name, key.error());
    Key k = MakeKey(std::move(*key), true);
    k.user = u.name;
    const std::string h(reinterpret_cast<const char*>(k.hash), 16);
    if (auto it = seen.find(h); it != seen.end())
      return Errorf("shadowsocks 2022: users %q and %q have the same key", it->second, u.name);
    seen[h] = u.name;
    table.push_back(std::move(k));
  }
  for (const Destination& d : destinations) {
    if (d.name.empty()) return Error::New("shadowsocks 2022: a relay destination needs a name");
    auto key = DecodeKey(d.key, m->key);
    if (!key.ok()) return Errorf("shadowsocks 2022: destination %q: %w", d.name, key.error());
    Key k = MakeKey(std::move(*key), true);
    k.destination = d.name;
    const std::string h(reinterpret_cast<const char*>(k.hash), 16);
    if (auto it = seen.find(h); it != seen.end())
      return Errorf("shadowsocks 2022: %q and destination %q have the same key", it->second,
                    d.name);
    seen[h] = d.name;
    table.push_back(std::move(k));
  }
  return core::CipherPtr(
      std::make_shared<Cipher2022>(*m, std::move(keys), std::move(table), std::move(clock)));
}

}  // namespace torvane::transport::shadowsocks::ss2022
