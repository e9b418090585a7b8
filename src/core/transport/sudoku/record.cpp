/*
 * Carries a byte stream as sealed, ordered records over another connection, and separately
 * computes and checks Ed25519 public points. `New` stores the base keys and lets `Reset` draw the
 * starting counters; `Write` and `Read` then ask `AeadFor` for the cipher of the epoch at hand.
 * Sending state is used under `write_mu_` and receiving state under `read_mu_`, and `Rekey` takes
 * both before replacing keys and counters. With method "none" reads and writes go straight to the
 * inner connection. The point functions keep no state and share nothing with the connection.
 */
#include "core/transport/sudoku/record.h"
#include "core/transport/sudoku/bytes.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/utils/hash.h"

namespace torvane::transport::sudoku {

// One direction's AEAD under one epoch key.
class RecordAead {
 public:
  // Fixes the cipher and the 12-byte nonce length once; the direction -1 leaves sealing or opening
  // to be chosen per call. The key is kept because each call passes it again with its nonce. It
  // must have exactly the cipher's key length, since OpenSSL takes a bare pointer.
  RecordAead(const EVP_CIPHER* cipher, std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, cipher, nullptr, nullptr, nullptr, -1);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    key_.assign(key.begin(), key.end());
  }
  ~RecordAead() { EVP_CIPHER_CTX_free(ctx_); }
  // The context is a raw pointer freed in the destructor, so a copy would free it twice.
  RecordAead(const RecordAead&) = delete;
  RecordAead& operator=(const RecordAead&) = delete;

  // Seals n bytes of src into dst (n + 16 bytes).
  bool Seal(const uint8_t nonce[12], const uint8_t* src, size_t n, uint8_t* dst) {
    int len = 0;
    // A null cipher keeps the one set in the constructor, while the new key and nonce start a
    // fresh operation.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), nonce, 1) != 1) return false;
    // A null output pointer tells OpenSSL that the input is associated data. It must come before
    // the plaintext.
    if (EVP_CipherUpdate(ctx_, nullptr, &len, nonce, 12) != 1) return false;
    if (n && EVP_CipherUpdate(ctx_, dst, &len, src, static_cast<int>(n)) != 1) return false;
    // For these ciphers the final call writes no bytes and only completes the tag, which then goes
    // right behind the ciphertext.
    if (EVP_CipherFinal_ex(ctx_, dst + n, &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, dst + n) == 1;
  }
  // Opens n bytes (ciphertext and tag) of src into dst (n - 16 bytes).
  bool Open(const uint8_t nonce[12], uint8_t* src, size_t n, uint8_t* dst) {
    int len = 0;
    if (n < 16) return false;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), nonce, 0) != 1) return false;
    if (EVP_CipherUpdate(ctx_, nullptr, &len, nonce, 12) != 1) return false;
    if (n > 16 && EVP_CipherUpdate(ctx_, dst, &len, src, static_cast<int>(n - 16)) != 1)
      return false;
    // The expected tag must be set before the final call, which does the comparison. By then the
    // plaintext already lies in `dst`, so a caller must ignore `dst` when this returns false.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, src + n - 16) != 1) return false;
    uint8_t none[1];  // an empty record has no plaintext to point past
    return EVP_CipherFinal_ex(ctx_, n > 16 ? dst + (n - 16) : none, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  std::vector<uint8_t> key_;
};

namespace {

const Error ErrAuth = Error::Sentinel("cipher: message authentication failed");

// A random value other than 0 and all ones.
template <typename T>
Result<T> RandomCounter() {
  // Draws again whenever the value is one of the two excluded ones. The bytes are folded in most
  // significant first.
  for (;;) {
    uint8_t b[sizeof(T)];
    if (RAND_bytes(b, sizeof b) != 1) return Error::New("crypto/rand: read failed");
    T v = 0;
    for (uint8_t x : b) v = static_cast<T>(v << 8 | x);
    if (v != 0 && v != static_cast<T>(~T{0})) return v;
  }
}

// Room for n bytes in a buffer that only grows (in steps of 4 KiB); what it held is not kept.
uint8_t* Room(std::unique_ptr<uint8_t[]>& buf, size_t& cap, size_t n) {
  if (cap < n) {
    // Rounds up to a multiple of 4096: 5000 gives 8192, and the largest frame, 65537 bytes, gives
    // 69632, after which the buffer never needs to grow again.
    cap = (n + 4095) & ~size_t{4095};
    buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
  }
  return buf.get();
}

// The minimum is the same for both ciphers because a base key is only the HMAC key from which
// `AeadFor` derives the epoch keys. An empty `Error` means the key is accepted.
Error CheckKey(std::span<const uint8_t> key, const char* which) {
  if (key.size() >= 32) return {};
  return Errorf("invalid %s base key: %w", which,
                Errorf("need at least 32 bytes, got %d", key.size()));
}

}  // namespace

// Leaves the method, keys and counters unset; `New` fills them in, so connections should be made
// through it.
RecordConn::RecordConn(net::ConnPtr conn) : ConnWrapper(std::move(conn)) {}
// Defined here because `RecordAead` is incomplete in the header, and the `unique_ptr` members need
// the full type to delete it.
RecordConn::~RecordConn() = default;

Result<std::shared_ptr<RecordConn>> RecordConn::New(net::ConnPtr conn, std::string method,
                                                    std::span<const uint8_t> base_send,
                                                    std::span<const uint8_t> base_recv) {
  if (!conn) return Error::New("nil conn");
  // Only the empty name is replaced. An unknown method is not refused here but by `AeadFor`, at
  // the first record written or read.
  if (method.empty()) method = "chacha20-poly1305";
  if (method != "none") {
    if (Error e = CheckKey(base_send, "send")) return e;
    if (Error e = CheckKey(base_recv, "recv")) return e;
  }
  auto rc = std::make_shared<RecordConn>(std::move(conn));
  rc->method_ = std::move(method);
  rc->base_send_.assign(base_send.begin(), base_send.end());
  rc->base_recv_.assign(base_recv.begin(), base_recv.end());
  if (Error e = rc->Reset()) return Errorf("initialize record counters: %w", e);
  return rc;
}

Error RecordConn::Reset() {
  // Both draws come before the first assignment, so a failure leaves the counters and ciphers as
  // they were.
  auto epoch = RandomCounter<uint32_t>();
  if (!epoch.ok()) return epoch.error();
  auto seq = RandomCounter<uint64_t>();
  if (!seq.ok()) return seq.error();
  send_epoch_ = *epoch;
  send_seq_ = *seq;
  send_bytes_ = 0;
  send_epoch_updates_ = 0;
  recv_epoch_ = 0;
  recv_seq_ = 0;
  // Lets the next record set the receiving position, whatever its epoch and sequence number.
  recv_initialized_ = false;
  // The cached ciphers must go because `AeadFor` compares only the epoch; after a rekey an equal
  // epoch would otherwise bring back a key made from the old base.
  send_aead_.reset();
  recv_aead_.reset();
  read_off_ = read_len_ = 0;
  return {};
}

Error RecordConn::Rekey(std::span<const uint8_t> base_send, std::span<const uint8_t> base_recv) {
  if (method_ != "none") {
    if (Error e = CheckKey(base_send, "send")) return e;
    if (Error e = CheckKey(base_recv, "recv")) return e;
  }
  // `Reset` touches both directions, so both locks are needed, and code that takes both must keep
  // this order. `Read` holds its lock while it waits for the inner connection, so a rekey waits
  // for it as well.
  std::lock_guard w(write_mu_);
  std::lock_guard r(read_mu_);
  base_send_.assign(base_send.begin(), base_send.end());
  base_recv_.assign(base_recv.begin(), base_recv.end());
  if (Error e = Reset()) return Errorf("initialize record counters: %w", e);
  return {};
}

// Keeps one cipher per direction and rebuilds it when the epoch changes. The caller must hold that
// direction's lock, and the pointer lasts only until the next rebuild or `Reset`.
Result<RecordAead*> RecordConn::AeadFor(bool send, uint32_t epoch) {
  auto& aead = send ? send_aead_ : recv_aead_;
  auto& made_for = send ? send_aead_epoch_ : recv_aead_epoch_;
  if (aead && made_for == epoch) return aead.get();
  const EVP_CIPHER* cipher;
  size_t key_len;
  if (method_ == "aes-128-gcm") {
    cipher = EVP_aes_128_gcm();
    key_len = 16;
  } else if (method_ == "chacha20-poly1305") {
    cipher = EVP_chacha20_poly1305();
    key_len = 32;
  } else {
    return Errorf("unsupported cipher: %s", method_);
  }
  const auto& base = send ? base_send_ : base_recv_;
  // The method name is part of the input, so the two ciphers get different keys from the same base
  // key and epoch.
  std::vector<uint8_t> msg(kEpochKeyLabel.begin(), kEpochKeyLabel.end());
  msg.insert(msg.end(), method_.begin(), method_.end());
  uint8_t e[4];
  PutU32(e, epoch);
  msg.insert(msg.end(), e, e + 4);
  uint8_t key[32];
  unsigned key_out = 0;
  HMAC(EVP_sha256(), base.data(), static_cast<int>(base.size()), msg.data(), msg.size(), key,
       &key_out);
  // HMAC-SHA256 yields 32 bytes; AES-128 uses the first 16 and ChaCha20-Poly1305 all of them.
  aead = std::make_unique<RecordAead>(cipher, std::span<const uint8_t>(key, key_len));
  made_for = epoch;
  return aead.get();
}

// Without sealing there are no records to fill, so the inner connection's preference is passed on,
// or 0 when it has none.
size_t RecordConn::PreferredWriteSize() const {
  if (method_ != "none") return kMaxRecordPlaintext;
  const auto* below = dynamic_cast<const net::WriteSizeHint*>(inner_.get());
  return below ? below->PreferredWriteSize() : 0;
}

// Success does not prove that the write side was closed: an inner connection without half-close
// makes this do nothing. `CanCloseWrite` tells the two apart.
Error RecordConn::CloseWrite() {
  if (inner_->CanCloseWrite()) return inner_->CloseWrite();
  return {};
}

IoResult RecordConn::Write(std::span<const uint8_t> p) {
  if (!inner_) return {0, errors::NetClosing};
  if (method_ == "none") return inner_->Write(p);
  // Held for the whole call, so records of concurrent writes neither mix on the wire nor leave out
  // of sequence.
  std::lock_guard lock(write_mu_);
  size_t done = 0;
  while (done < p.size()) {
    auto aead = AeadFor(true, send_epoch_);
    if (!aead.ok()) return {done, aead.error()};
    // A write of 200000 bytes becomes three records of 65507 bytes and one of 3479. A full chunk
    // makes `len` 65535, the most the two length bytes can hold.
    const size_t chunk = std::min(p.size() - done, kMaxRecordPlaintext);
    const size_t len = 12 + chunk + 16;
    uint8_t* f = Room(frame_, frame_cap_, 2 + len);
    f[0] = static_cast<uint8_t>(len >> 8);
    f[1] = static_cast<uint8_t>(len);
    PutU32(f + 2, send_epoch_);
    PutU64(f + 6, send_seq_);
    // Advanced before sealing and sending, so a failure in either cannot lead to the same nonce
    // being used for the next record.
    send_seq_++;
    if (!(*aead)->Seal(f + 2, p.data() + done, chunk, f + 14))
      return {done, Error::New("seal failed")};
    // The inner connection may take only part of the frame. A write that takes nothing and reports
    // no error ends the loop instead of spinning. `done` does not count a partly sent record.
    for (size_t off = 0; off < 2 + len;) {
      auto r = inner_->Write(std::span<const uint8_t>(f + off, 2 + len - off));
      if (r.err) return {done, r.err};
      if (r.n == 0) return {done, errors::ShortWrite};
      off += r.n;
    }
    done += chunk;
    send_bytes_ += static_cast<int64_t>(chunk);
    // `send_bytes_` is a running total, so the limit grows with each change: 32 MiB, then 64 MiB,
    // and so on. The check follows a complete record, so the last record of an epoch may run past
    // the limit.
    if (send_bytes_ >= kEpochBytes * (static_cast<int64_t>(send_epoch_updates_) + 1)) {
      send_epoch_++;
      send_epoch_updates_++;
      auto seq = RandomCounter<uint64_t>();
      if (!seq.ok()) return {done, Errorf("rotate record seq: %w", seq.error())};
      send_seq_ = *seq;
    }
  }
  return {p.size(), {}};
}

IoResult RecordConn::Read(std::span<uint8_t> p) {
  if (!inner_) return {0, errors::NetClosing};
  if (method_ == "none") return inner_->Read(p);
  std::lock_guard lock(read_mu_);
  // Leftover plaintext is handed out first, without touching the connection. Past this point
  // `read_buf_` holds nothing unread and may be reused.
  if (read_off_ < read_len_) {
    size_t n = std::min(p.size(), read_len_ - read_off_);
    std::memcpy(p.data(), read_buf_.get() + read_off_, n);
    read_off_ += n;
    return {n, {}};
  }
  if (p.empty()) return {};
  uint8_t lb[2];
  // An end of stream before the first length byte is the normal end and is passed on as it is.
  // Inside the header or body below it becomes `UnexpectedEOF`.
  if (auto r = net::ReadFull(*inner_, lb); r.err) return {0, r.err};
  const size_t len = static_cast<size_t>(lb[0]) << 8 | lb[1];
  // Also keeps the subtraction for `sealed` from wrapping around.
  if (len < 12) return {0, Error::New("frame too short")};
  uint8_t head[12];  // epoch | seq, the nonce
  if (auto r = net::ReadFull(*inner_, head); r.err)
    return {0, Is(r.err, errors::EOF_) ? errors::UnexpectedEOF : r.err};
  // The sealed part is read and opened in place: in the caller's buffer when it fits there
  // (the tag's 16 bytes past the plaintext are scratch), else in the kept one.
  const size_t sealed = len - 12;
  // A 100-byte record has a sealed part of 116 bytes: a buffer of 116 takes it directly, one of
  // 115 goes through `read_buf_`.
  const bool direct = p.size() >= sealed;
  uint8_t* body = direct ? p.data() : Room(read_buf_, read_cap_, sealed);
  if (auto r = net::ReadFull(*inner_, std::span(body, sealed)); r.err)
    return {0, Is(r.err, errors::EOF_) ? errors::UnexpectedEOF : r.err};
  const uint32_t epoch = GetU32(head);
  const uint64_t seq = GetU64(head + 4);
  if (recv_initialized_) {
    if (epoch < recv_epoch_)
      return {0, Errorf("replayed epoch: got %d want >=%d", epoch, recv_epoch_)};
    if (epoch == recv_epoch_ && seq != recv_seq_)
      return {0, Errorf("out of order: epoch=%d got=%d want=%d", epoch, seq, recv_seq_)};
    // Cannot wrap around, since smaller epochs were refused above. A step of 8 passes and 9 fails.
    if (epoch - recv_epoch_ >= 9)
      return {0, Errorf("epoch jump too large: got=%d want<=%d", epoch - recv_epoch_, 8)};
  }
  auto aead = AeadFor(false, epoch);
  if (!aead.ok()) return {0, aead.error()};
  if (!(*aead)->Open(head, body, sealed, body))
    return {0, Errorf("decryption failed: epoch=%d seq=%d: %w", epoch, seq, ErrAuth)};
  // The position moves only once the record has been authenticated; until then the epoch and
  // sequence number are just claims from the header, and a failed record leaves the expected
  // position unchanged.
  recv_epoch_ = epoch;
  recv_seq_ = seq + 1;
  recv_initialized_ = true;
  // `Open` refuses fewer than 16 bytes, so this cannot go below zero.
  const size_t plain = sealed - 16;
  if (direct) return {plain, {}};
  const size_t n = std::min(p.size(), plain);
  std::memcpy(p.data(), body, n);
  read_off_ = n;
  read_len_ = plain;
  return {n, {}};
}

// --- Ed25519 ---

namespace {

// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The bytes are little-endian, so the scan starts at the most significant one and the first
// difference from L decides.
bool CanonicalScalar(const uint8_t* s) {
  for (int i = 31; i >= 0; i--) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

Point BaseMul(const uint8_t scalar[32]) {
  Point out{};
  // libsodium reports an error for a zero scalar instead of returning the identity, so that case
  // is answered here.
  if (sodium_is_zero(scalar, 32)) {
    out[0] = 1;  // the identity (0, 1)
    return out;
  }
  // Clamping would change bits of the scalar, and a split key would no longer give the same point
  // as its sum.
  crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar);
  return out;
}

}  // namespace

Result<Point> RecoverPublicKey(std::string_view hex_key) {
  auto raw = utils::DecodeHex(hex_key);
  if (!raw.ok()) return Errorf("invalid hex: %w", raw.error());
  const auto& b = *raw;
  const Error non_canonical = Error::New("edwards25519: invalid scalar encoding");
  if (b.size() == 32) {
    if (!CanonicalScalar(b.data())) return Errorf("invalid scalar: %w", non_canonical);
    return BaseMul(b.data());
  }
  if (b.size() == 64) {
    if (!CanonicalScalar(b.data())) return Errorf("invalid scalar r: %w", non_canonical);
    if (!CanonicalScalar(b.data() + 32)) return Errorf("invalid scalar k: %w", non_canonical);
    uint8_t sum[32];
    // The addition is modulo L, so the sum is canonical again. It can be zero, when r = L - k,
    // which `BaseMul` handles.
    crypto_core_ed25519_scalar_add(sum, b.data(), b.data() + 32);
    return BaseMul(sum);
  }
  return Error::New("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
}

std::string EncodePoint(const Point& p) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t x : p) out += {hex[x >> 4], hex[x & 15]};
  return out;
}

std::optional<Point> DecodePointCanonical(std::span<const uint8_t> b) {
  if (b.size() != 32) return std::nullopt;
  uint8_t be[32];
  // OpenSSL reads big-endian numbers, so the bytes are reversed. The top bit is the sign of x and
  // is removed before the rest is read as y.
  for (int i = 0; i < 32; i++) be[i] = b[31 - i];
  const bool sign = be[0] & 0x80;
  be[0] &= 0x7F;
  // The numbers below belong to this context and are released with it, so nothing may return
  // before the cleanup at the end.
  BN_CTX* ctx = BN_CTX_new();
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  std::optional<Point> out;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_zero(p);
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  BN_bin2bn(be, 32, y);
  // Makes the lenient encodings canonical: an encoded p + 1 becomes 1.
  BN_nnmod(y, y, p, ctx);
  BN_set_word(d, 121666);
  BN_mod_inverse(d, d, p, ctx);
  BN_mul_word(d, 121665);
  // The difference can be negative, so the next line brings it back into the range 0 to p - 1.
  BN_sub(d, p, d);
  BN_nnmod(d, d, p, ctx);
  // The curve equation -x^2 + y^2 = 1 + d x^2 y^2, solved for x^2, gives (y^2 - 1) / (d y^2 + 1).
  // The steps below compute numerator and denominator.
  BN_mod_sqr(t, y, p, ctx);  // y^2
  BN_copy(u, t);             // u = y^2 - 1
  BN_sub_word(u, 1);
  BN_nnmod(u, u, p, ctx);
  BN_mod_mul(v, d, t, p, ctx);  // v = d y^2 + 1
  BN_add_word(v, 1);
  BN_nnmod(v, v, p, ctx);
  if (BN_mod_inverse(v, v, p, ctx)) {
    BN_mod_mul(t, u, v, p, ctx);  // x^2 = u / v
    // When x^2 has no square root, as for y = 2, the input is not a point and `out` stays empty.
    // Zero is taken as its own root without calling the root function.
    if (BN_is_zero(t) || BN_mod_sqrt(x, t, p, ctx)) {
      if (BN_is_zero(t)) BN_zero(x);
      Point q{};
      uint8_t ybe[32];
      // Pads to 32 bytes, since a small y such as 1 would otherwise fill fewer and the reversal
      // would misplace it.
      BN_bn2binpad(y, ybe, 32);
      for (int i = 0; i < 32; i++) q[i] = ybe[31 - i];
      // The chosen x has the sign bit's parity unless it is zero (then the bit is dropped).
      if (sign && !BN_is_zero(x)) q[31] |= 0x80;
      out = q;
    }
  }
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  ERR_clear_error();  // a y with no x leaves the square root's complaint behind
  return out;
}

}  // namespace torvane::transport::sudoku
