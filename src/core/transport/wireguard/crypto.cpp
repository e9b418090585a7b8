/*
 * Carries out the handshake's and the data path's cryptographic steps through OpenSSL and
 * libsodium, with fixed-size arrays for keys, MACs and timestamps. Kdf is built on Hmac, and both
 * ChaCha20-Poly1305 forms share Nonce, so a packet counter gives the same nonce in a one-shot call
 * and in an AeadKey. An AeadKey keeps one context across packets under its own lock, while the
 * free Seal and Open make and free one per call. Opening and key agreement report failure by
 * returning false, and the output must not be used then.
 */
#include "core/transport/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace torvane::transport::wireguard {

namespace {

// Fetched once and kept for the life of the process, since a fetch searches OpenSSL's providers.
// Initialisation of a local static is thread-safe, so the first callers may race.
EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}
EVP_MAC* HmacMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Counter 1 gives four zero bytes, then 01 and seven zero bytes. A counter must not seal two
// messages under one key: ChaCha20-Poly1305 loses secrecy and authentication when a nonce repeats.
void Nonce(uint64_t counter, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// The caller frees the result, which is null when OpenSSL refuses the key; EVP_PKEY_free accepts
// null.
EVP_PKEY* PrivatePkey(const Key& priv) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
}

}  // namespace

Key Hash(std::initializer_list<Bytes_> pieces) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  for (Bytes_ p : pieces) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

Key Hmac(const Key& key, std::initializer_list<Bytes_> pieces) {
  Key out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HmacMac());
  char digest[] = "BLAKE2S-256";
  // A length of 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  for (Bytes_ p : pieces) EVP_MAC_update(ctx, p.data(), p.size());
  size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Mac KeyedMac(Bytes_ key, Bytes_ message) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  // BLAKE2s mixes its output length into its starting state, so a 16-byte MAC is not half of a
  // 32-byte one; the size must be set before any input goes in.
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, message.data(), message.size());
  size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

// prk = HMAC(chaining, input), then t1 = HMAC(prk, 01), t2 = HMAC(prk, t1 02), t3 = HMAC(prk, t2
// 03). chaining is read before out1 is written, so a caller may pass one key as both. out3 is
// filled only when out2 is given too.
void Kdf(const Key& chaining, Bytes_ input, Key* out1, Key* out2, Key* out3) {
  Key prk = Hmac(chaining, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Key t1 = Hmac(prk, {Bytes_(&one, 1)});
  *out1 = t1;
  if (out2) {
    Key t2 = Hmac(prk, {t1, Bytes_(&two, 1)});
    *out2 = t2;
    if (out3) *out3 = Hmac(prk, {t2, Bytes_(&three, 1)});
    Wipe(t2);
  }
  Wipe(t1);
  Wipe(prk);
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k);
  // Clamped as X25519 uses it, so that the text form (IpcGet) reads as usual.
  k[0] &= 248;
  // A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKeyOf(const Key& priv) {
  Key pub{};
  EVP_PKEY* p = PrivatePkey(priv);
  size_t n = pub.size();
  if (p) EVP_PKEY_get_raw_public_key(p, pub.data(), &n);
  EVP_PKEY_free(p);
  return pub;
}

// out is all zeros after any failure, so a stored result can itself tell that there is no secret.
bool SharedSecret(const Key& priv, const Key& pub, Key& out) {
  out.fill(0);
  EVP_PKEY* mine = PrivatePkey(priv);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  bool ok = false;
  if (mine && theirs) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    size_t n = out.size();
    // OpenSSL refuses an all-zero result (a low-order point) itself.
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
         EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == out.size();
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
  if (ok) {
    uint8_t any = 0;
    for (uint8_t b : out) any |= b;
    ok = any != 0;
  }
  if (!ok) out.fill(0);
  return ok;
}

AeadKey::AeadKey(const Key& key, bool encrypt) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                                 encrypt ? 1 : 0) != 1)
    throw std::runtime_error("chacha20-poly1305 unavailable");
}

AeadKey::~AeadKey() { EVP_CIPHER_CTX_free(ctx_); }

// The lock spans nonce to tag, since ctx_ holds the state of one message at a time. An empty plain
// skips the update and yields the tag alone.
bool AeadKey::Seal(uint64_t counter, Bytes_ plain, uint8_t* out) {
  uint8_t nonce[12];
  Nonce(counter, nonce);
  std::lock_guard lk(mu_);
  int n = 0, m = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  if (!plain.empty() &&
      EVP_CipherUpdate(ctx_, out, &n, plain.data(), static_cast<int>(plain.size())) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx_, out + n, &m) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) == 1;
}

// Plaintext is written before the final step checks the tag, so after false out may hold
// unauthenticated bytes. The length test also keeps len from wrapping.
bool AeadKey::Open(uint64_t counter, Bytes_ sealed, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  const size_t len = sealed.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);
  std::lock_guard lk(mu_);
  int n = 0, m = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  if (len && EVP_CipherUpdate(ctx_, out, &n, sealed.data(), static_cast<int>(len)) != 1)
    return false;
  return EVP_CipherFinal_ex(ctx_, out + n, &m) == 1;
}

bool Seal(const Key& key, uint64_t counter, Bytes_ plain, Bytes_ aad, uint8_t* out) {
  uint8_t nonce[12];
  Nonce(counter, nonce);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The aad update leaves its own length in n, so with an empty plain the final call must not move
  // out by n.
  int n = 0, m = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
            (aad.empty() ||
             EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (plain.empty() ||
             EVP_EncryptUpdate(ctx, out, &n, plain.data(), static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, out + (plain.empty() ? 0 : n), &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool Open(const Key& key, uint64_t counter, Bytes_ sealed, Bytes_ aad, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  const size_t len = sealed.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The aad goes in with a null output and ahead of the ciphertext, as the AEAD interface
  // requires.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
      (len == 0 || EVP_DecryptUpdate(ctx, out, &n, sealed.data(), static_cast<int>(len)) == 1) &&
      EVP_DecryptFinal_ex(ctx, out + (len == 0 ? 0 : n), &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void XSeal(const Key& key, std::span<const uint8_t, kXNonceSize> nonce, Bytes_ plain, Bytes_ aad,
           uint8_t* out) {
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
}

bool XOpen(const Key& key, std::span<const uint8_t, kXNonceSize> nonce, Bytes_ sealed, Bytes_ aad,
           uint8_t* out) {
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(), sealed.size(),
                                                    aad.data(), aad.size(), nonce.data(),
                                                    key.data()) == 0;
}

// Big-endian, so memcmp orders two labels by time; ConsumeInitiation relies on that.
Tai64n Tai64nOf(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(ns / 1000000000);
  // Times within one step of about 16.8 ms give equal labels: 20,000,000 ns becomes 16,777,216.
  const uint32_t nanos = static_cast<uint32_t>(ns % 1000000000) & ~uint32_t(0xffffff);
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

namespace {
// libsodium wants sodium_init before its other functions; the static runs it once, whichever
// random function is called first.
void SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}
}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  SodiumReady();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomU32() {
  SodiumReady();
  return randombytes_random();
}

// OPENSSL_cleanse is not optimised away, as a memset of a buffer about to die may be.
void Wipe(std::span<uint8_t> b) { OPENSSL_cleanse(b.data(), b.size()); }

// Only the contents are compared in constant time; a difference in size shows at once.
bool Equal(Bytes_ a, Bytes_ b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace torvane::transport::wireguard
