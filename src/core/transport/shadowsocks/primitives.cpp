#include "core/transport/shadowsocks/primitives.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "core/common/crypto/aead.h"
#include "core/common/crypto/aes_gcm.h"

namespace torvane::transport::shadowsocks {

const Error ErrAuthFailed = Error::Sentinel("cipher: message authentication failed");

namespace {

[[noreturn]] void CryptoFailure(const char* what) {
  // A primitive refusing valid lengths is a broken library, not an input error.
  std::fprintf(stderr, "shadowsocks: %s failed\n", what);
  std::abort();
}

void SodiumInit() {
  static const int ready = sodium_init();
  if (ready < 0) CryptoFailure("sodium_init");
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const EVP_CIPHER* AesGcm(size_t key) {
  return key == 16 ? EVP_aes_128_gcm() : key == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}
const EVP_CIPHER* AesCcm(size_t key) {
  return key == 16 ? EVP_aes_128_ccm() : key == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
}

// GCM and ChaCha20-Poly1305 keep their key schedule in the context; each operation only sets the
// nonce. The sealing and the opening context are made on first use.
class EvpAead final : public Aead {
 public:
  EvpAead(const EVP_CIPHER* cipher, std::span<const uint8_t> key)
      : cipher_(cipher), key_(key.begin(), key.end()) {}
  ~EvpAead() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  size_t NonceSize() const override { return 12; }

  // The tag moves through the provider's parameters directly: the control call would build
  // the same parameter on every chunk.
  void SealTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    EVP_CIPHER_CTX* c = Ctx(enc_, true);
    int len = 0;
    OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dst + n, 16),
                         OSSL_PARAM_construct_end()};
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
        (n > 0 && EVP_EncryptUpdate(c, dst, &len, src, static_cast<int>(n)) != 1) ||
        EVP_EncryptFinal_ex(c, dst + n, &len) != 1 || EVP_CIPHER_CTX_get_params(c, tag) != 1)
      CryptoFailure("seal");
  }

  Error OpenTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    if (n < 16) return ErrAuthFailed;
    EVP_CIPHER_CTX* c = Ctx(dec_, false);
    const size_t m = n - 16;
    int len = 0;
    // The tag is set before the update: in place, the update overwrites only [0, m).
    OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                           const_cast<uint8_t*>(src + m), 16),
                         OSSL_PARAM_construct_end()};
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_CIPHER_CTX_set_params(c, tag) != 1 ||
        (m > 0 && EVP_DecryptUpdate(c, dst, &len, src, static_cast<int>(m)) != 1))
      CryptoFailure("open");
    uint8_t end[16];
    if (EVP_DecryptFinal_ex(c, end, &len) != 1) return ErrAuthFailed;
    return Error();
  }

 private:
  EVP_CIPHER_CTX* Ctx(CtxPtr& slot, bool enc) {
    if (!slot) {
      slot.reset(EVP_CIPHER_CTX_new());
      if (!slot ||
          EVP_CipherInit_ex(slot.get(), cipher_, nullptr, key_.data(), nullptr, enc ? 1 : 0) != 1)
        CryptoFailure("cipher init");
    }
    return slot.get();
  }

  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
  CtxPtr enc_, dec_;
};

// AES-GCM on the wide vector instructions where the processor has them: the same bytes as
// libcrypto's, at about twice its speed on a 16 KiB chunk and a fifth of its cost on a sealed
// length.
class VecGcmAead final : public Aead {
 public:
  explicit VecGcmAead(std::unique_ptr<crypto::AesGcmVec> g) : g_(std::move(g)) {}
  size_t NonceSize() const override { return 12; }
  void SealTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    g_->Seal(nonce, {}, src, n, dst, dst + n);
  }
  Error OpenTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    if (n < 16) return ErrAuthFailed;
    return g_->Open(nonce, {}, src, n - 16, dst, src + n - 16) ? Error() : ErrAuthFailed;
  }

 private:
  std::unique_ptr<crypto::AesGcmVec> g_;
};

// CCM binds the message length into its first block, so every operation starts from the key.
class CcmAead final : public Aead {
 public:
  explicit CcmAead(std::span<const uint8_t> key)
      : key_(key.begin(), key.end()), ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) CryptoFailure("cipher context");
  }
  ~CcmAead() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  size_t NonceSize() const override { return 12; }

  void SealTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    if (EVP_EncryptInit_ex(c, AesCcm(key_.size()), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, nullptr) != 1 ||
        EVP_EncryptInit_ex(c, nullptr, nullptr, key_.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &len, nullptr, static_cast<int>(n)) != 1 ||
        // An empty message still takes its update (a null input would mean a length call).
        EVP_EncryptUpdate(c, dst, &len, n ? src : dst, static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(c, dst + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, dst + n) != 1)
      CryptoFailure("seal");
  }

  Error OpenTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    if (n < 16) return ErrAuthFailed;
    const size_t m = n - 16;
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    if (EVP_DecryptInit_ex(c, AesCcm(key_.size()), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(src + m)) != 1 ||
        EVP_DecryptInit_ex(c, nullptr, nullptr, key_.data(), nonce) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &len, nullptr, static_cast<int>(m)) != 1)
      CryptoFailure("open");
    // CCM checks the tag within the update.
    if (EVP_DecryptUpdate(c, dst, &len, src, static_cast<int>(m)) != 1) return ErrAuthFailed;
    return Error();
  }

 private:
  std::vector<uint8_t> key_;
  CtxPtr ctx_;
};

class XChaChaAead final : public Aead {
 public:
  explicit XChaChaAead(std::span<const uint8_t> key) {
    SodiumInit();
    std::memcpy(key_, key.data(), sizeof key_);
  }
  ~XChaChaAead() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 24; }
  void SealTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(dst, dst + n, nullptr, src, n, nullptr, 0,
                                                        nullptr, nonce, key_);
  }
  Error OpenTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    if (n < 16) return ErrAuthFailed;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(dst, nullptr, src, n - 16, src + n - 16,
                                                            nullptr, 0, nonce, key_) != 0)
      return ErrAuthFailed;
    return Error();
  }

 private:
  uint8_t key_[32];
};

// The RFC 8439 AEAD construction over the ChaCha8 core: the Poly1305 key is the first half of
// block 0, the payload is XORed from block 1 on, the tag covers the ciphertext padded to 16
// bytes and the two lengths.
class ChaCha8Aead final : public Aead {
 public:
  explicit ChaCha8Aead(std::span<const uint8_t> key) {
    SodiumInit();
    std::memcpy(key_, key.data(), sizeof key_);
  }
  ~ChaCha8Aead() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 12; }
  void SealTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    ChaCha8XorIetf(dst, src, n, key_, nonce, 1);
    Tag(nonce, dst, n, dst + n);
  }
  Error OpenTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    if (n < 16) return ErrAuthFailed;
    uint8_t tag[16];
    Tag(nonce, src, n - 16, tag);
    if (crypto_verify_16(tag, src + n - 16) != 0) return ErrAuthFailed;
    ChaCha8XorIetf(dst, src, n - 16, key_, nonce, 1);
    return Error();
  }

 private:
  void Tag(const uint8_t* nonce, const uint8_t* ct, size_t n, uint8_t* out) {
    uint8_t block[64] = {};
    ChaCha8XorIetf(block, block, 64, key_, nonce, 0);
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, block);
    crypto_onetimeauth_poly1305_update(&st, ct, n);
    static const uint8_t zeros[16] = {};
    if (n % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - n % 16);
    uint8_t lens[16] = {};
    for (int i = 0; i < 8; ++i)
      lens[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i));
    crypto_onetimeauth_poly1305_update(&st, lens, 16);
    crypto_onetimeauth_poly1305_final(&st, out);
    sodium_memzero(block, sizeof block);
  }

  uint8_t key_[32];
};

// The extended-nonce form of ChaCha8Aead: the subkey is HChaCha8 of the key and the nonce's
// first 16 bytes, the inner nonce four zero bytes and the nonce's last 8.
class XChaCha8Aead final : public Aead {
 public:
  explicit XChaCha8Aead(std::span<const uint8_t> key) {
    std::memcpy(key_, key.data(), sizeof key_);
  }
  ~XChaCha8Aead() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 24; }
  void SealTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    uint8_t sub[32], inner[12];
    Derive(nonce, sub, inner);
    ChaCha8Aead(sub).SealTo(inner, dst, src, n);
    sodium_memzero(sub, sizeof sub);
  }
  Error OpenTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    uint8_t sub[32], inner[12];
    Derive(nonce, sub, inner);
    Error e = ChaCha8Aead(sub).OpenTo(inner, dst, src, n);
    sodium_memzero(sub, sizeof sub);
    return e;
  }

 private:
  void Derive(const uint8_t* nonce, uint8_t sub[32], uint8_t inner[12]) const {
    HChaCha8(sub, key_, nonce);
    std::memset(inner, 0, 4);
    std::memcpy(inner + 4, nonce + 16, 8);
  }
  uint8_t key_[32];
};

// The ciphers of common/crypto, without associated data.
class CryptoAead final : public Aead {
 public:
  explicit CryptoAead(crypto::AeadPtr a) : a_(std::move(a)) {}
  size_t NonceSize() const override { return a_->NonceSize(); }
  void SealTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    a_->Seal(nonce, {}, src, n, dst);
  }
  Error OpenTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) override {
    return a_->Open(nonce, {}, src, n, dst) ? Error() : ErrAuthFailed;
  }

 private:
  crypto::AeadPtr a_;
};

AeadPtr Wrap(crypto::AeadPtr a) {
  if (!a) CryptoFailure("cipher key size");
  return std::make_unique<CryptoAead>(std::move(a));
}

// --- keystreams ---

class EvpStream final : public KeyStream {
 public:
  EvpStream(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
            bool encrypt)
      : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(),
                                   iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) != 1)
      CryptoFailure("stream cipher init");
  }
  void XOR(uint8_t* dst, const uint8_t* src, size_t n) override {
    int len = 0;
    while (n > 0) {
      const int step = static_cast<int>(std::min<size_t>(n, 1 << 30));
      if (EVP_CipherUpdate(ctx_.get(), dst, &len, src, step) != 1) CryptoFailure("stream cipher");
      dst += step;
      src += step;
      n -= static_cast<size_t>(step);
    }
  }

 private:
  CtxPtr ctx_;
};

// CFB decryption with the block encryptions batched: each keystream block is the encryption
// of the ciphertext block before it, so the blocks of a whole piece are encrypted in one ECB
// call (which pipelines them) where CFB encryption, and OpenSSL's CFB decryption, take one
// block at a time. Bytes the same as the serial form for any cut of the input.
class AesCfbDecrypt final : public KeyStream {
 public:
  AesCfbDecrypt(size_t key_size, std::span<const uint8_t> key, std::span<const uint8_t> iv)
      : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* ecb = key_size == 16   ? EVP_aes_128_ecb()
                            : key_size == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), ecb, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1)
      CryptoFailure("stream cipher init");
    std::memcpy(reg_, iv.data(), kBlock);
  }
  ~AesCfbDecrypt() override { OPENSSL_cleanse(ks_, sizeof ks_); }

  void XOR(uint8_t* dst, const uint8_t* src, size_t n) override {
    // reg_ holds the keystream block while num_ is inside one; its used bytes have become the
    // ciphertext bytes, so that at num_ == 0 it is the last ciphertext block.
    while (num_ != 0 && n > 0) {
      const uint8_t c = *src++;
      *dst++ = c ^ reg_[num_];
      reg_[num_] = c;
      num_ = (num_ + 1) % kBlock;
      --n;
    }
    while (n >= kBlock) {
      const size_t blocks = std::min(n / kBlock, kBatch);
      const size_t bytes = blocks * kBlock;
      std::memcpy(in_, reg_, kBlock);
      std::memcpy(in_ + kBlock, src, bytes - kBlock);
      std::memcpy(reg_, src + bytes - kBlock, kBlock);  // before dst may overwrite src
      Encrypt(ks_, in_, bytes);
      for (size_t i = 0; i < bytes; ++i) dst[i] = src[i] ^ ks_[i];
      src += bytes;
      dst += bytes;
      n -= bytes;
    }
    if (n > 0) {
      Encrypt(reg_, reg_, kBlock);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t c = src[i];
        dst[i] = c ^ reg_[i];
        reg_[i] = c;
      }
      num_ = n;
    }
  }

 private:
  static constexpr size_t kBlock = 16, kBatch = 256;

  void Encrypt(uint8_t* out, const uint8_t* in, size_t n) {
    int len = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(len) != n)
      CryptoFailure("stream cipher");
  }

  CtxPtr ctx_;
  uint8_t reg_[kBlock];
  size_t num_ = 0;
  uint8_t in_[kBlock * kBatch];
  uint8_t ks_[kBlock * kBatch];
};

// libsodium's ChaCha20 streams start at a block; this keeps the byte position so that a message
// may be XORed in pieces of any length.
class SodiumChaCha final : public KeyStream {
 public:
  SodiumChaCha(StreamKind kind, std::span<const uint8_t> key, std::span<const uint8_t> iv)
      : kind_(kind) {
    SodiumInit();
    std::memcpy(key_, key.data(), 32);
    std::memcpy(nonce_, iv.data(), iv.size());
  }
  ~SodiumChaCha() override { sodium_memzero(key_, sizeof key_); }

  void XOR(uint8_t* dst, const uint8_t* src, size_t n) override {
    if (size_t in_block = pos_ % 64; in_block != 0 && n > 0) {
      uint8_t block[64] = {};
      Run(block, block, 64, pos_ / 64);
      const size_t take = std::min(n, 64 - in_block);
      for (size_t i = 0; i < take; ++i) dst[i] = src[i] ^ block[in_block + i];
      dst += take;
      src += take;
      n -= take;
      pos_ += take;
    }
    if (n > 0) {
      Run(dst, src, n, pos_ / 64);
      pos_ += n;
    }
  }

 private:
  void Run(uint8_t* dst, const uint8_t* src, size_t n, uint64_t block) {
    switch (kind_) {
      case StreamKind::ChaCha20:
        crypto_stream_chacha20_xor_ic(dst, src, n, nonce_, block, key_);
        break;
      // The 32-bit block counter of the IETF form wraps instead of failing.
      case StreamKind::ChaCha20Ietf:
        crypto_stream_chacha20_ietf_xor_ic(dst, src, n, nonce_, static_cast<uint32_t>(block), key_);
        break;
      default: crypto_stream_xchacha20_xor_ic(dst, src, n, nonce_, block, key_); break;
    }
  }

  StreamKind kind_;
  uint8_t key_[32];
  uint8_t nonce_[24] = {};
  uint64_t pos_ = 0;
};

// RC4 lives in OpenSSL's legacy provider: a library context of our own loads it, so the
// process-wide default context keeps its providers.
const EVP_CIPHER* Rc4() {
  static const EVP_CIPHER* cipher = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx || !OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default"))
      return static_cast<EVP_CIPHER*>(nullptr);
    return EVP_CIPHER_fetch(ctx, "RC4", nullptr);
  }();
  return cipher;
}

const EVP_CIPHER* AesStream(StreamKind kind, size_t key) {
  if (kind == StreamKind::AesCtr)
    return key == 16 ? EVP_aes_128_ctr() : key == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  return key == 16 ? EVP_aes_128_cfb128() : key == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
}

}  // namespace

AeadPtr NewAead(AeadKind kind, std::span<const uint8_t> key) {
  switch (kind) {
    case AeadKind::AesGcm:
      if (auto g = crypto::AesGcmVec::New(key)) return std::make_unique<VecGcmAead>(std::move(g));
      return std::make_unique<EvpAead>(AesGcm(key.size()), key);
    case AeadKind::AesCcm: return std::make_unique<CcmAead>(key);
    case AeadKind::ChaCha20Poly1305: return std::make_unique<EvpAead>(EVP_chacha20_poly1305(), key);
    case AeadKind::XChaCha20Poly1305: return std::make_unique<XChaChaAead>(key);
    case AeadKind::ChaCha8Poly1305: return std::make_unique<ChaCha8Aead>(key);
    case AeadKind::XChaCha8Poly1305: return std::make_unique<XChaCha8Aead>(key);
    case AeadKind::AesGcmSiv: return Wrap(crypto::NewAesGcmSiv(key));
    case AeadKind::Aegis128L: return Wrap(crypto::NewAegis128L(key));
    case AeadKind::Aegis256: return Wrap(crypto::NewAegis256(key));
    case AeadKind::Aez384: return Wrap(crypto::NewAez(key));
    case AeadKind::DeoxysII256: return Wrap(crypto::NewDeoxysII(key));
    case AeadKind::LeaGcm: return Wrap(crypto::NewLeaGcm(key));
    case AeadKind::Ascon128: return Wrap(crypto::NewAscon128(key));
    case AeadKind::Ascon128a: return Wrap(crypto::NewAscon128a(key));
    case AeadKind::Rabbit128Poly1305: return Wrap(crypto::NewRabbitPoly1305(key));
  }
  return nullptr;
}

size_t StreamIVSize(StreamKind kind) {
  switch (kind) {
    case StreamKind::ChaCha20: return 8;
    case StreamKind::ChaCha20Ietf: return 12;
    case StreamKind::XChaCha20: return 24;
    case StreamKind::Rc4: return 0;
    default: return 16;
  }
}

bool Rc4Available() { return Rc4() != nullptr; }

KeyStreamPtr NewKeyStream(StreamKind kind, std::span<const uint8_t> key,
                          std::span<const uint8_t> iv, bool decrypt) {
  switch (kind) {
    case StreamKind::AesCfb:
      if (decrypt && iv.size() == 16) return std::make_unique<AesCfbDecrypt>(key.size(), key, iv);
      return std::make_unique<EvpStream>(AesStream(kind, key.size()), key, iv, !decrypt);
    case StreamKind::AesCtr:
      return std::make_unique<EvpStream>(AesStream(kind, key.size()), key, iv, !decrypt);
    case StreamKind::Rc4Md5: {
      if (!Rc4()) return nullptr;
      auto k = Md5(key, iv);
      auto s = std::make_unique<EvpStream>(Rc4(), k, std::span<const uint8_t>(), true);
      OPENSSL_cleanse(k.data(), k.size());
      return s;
    }
    case StreamKind::Rc4:
      if (!Rc4()) return nullptr;
      return std::make_unique<EvpStream>(Rc4(), key, std::span<const uint8_t>(), true);
    default: return std::make_unique<SodiumChaCha>(kind, key, iv);
  }
}

namespace {

// HMAC-SHA1 of the concatenation of parts under key, by two digests of one context per thread
// (no fiber switch inside). The KDF and MAC objects of the provider cost about five times
// the hashing itself for a key of 16 to 32 bytes, and every stream derives two subkeys.
void HmacSha1(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
              uint8_t out[20]) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> owned(EVP_MD_CTX_new(),
                                                                              EVP_MD_CTX_free);
  EVP_MD_CTX* const ctx = owned.get();
  if (!md || !ctx) CryptoFailure("SHA1");
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {}, pad[kBlock];
  unsigned int len = 0;
  bool ok = true;
  if (key.size() > kBlock) {
    ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, k, &len) == 1;
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t inner[20];
  for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x36;
  ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kBlock) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, inner, &len) == 1;
  for (size_t i = 0; i < kBlock; i++) pad[i] = k[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kBlock) == 1 &&
       EVP_DigestUpdate(ctx, inner, sizeof inner) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) CryptoFailure("HMAC-SHA1");
}

}  // namespace

// RFC 5869 with SHA-1: PRK = HMAC(salt, secret), T(i) = HMAC(PRK, T(i-1) | info | i).
void HkdfSha1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view info,
              std::span<uint8_t> out) {
  if (out.size() > 255 * 20) CryptoFailure("HKDF");
  uint8_t prk[20];
  HmacSha1(salt, {secret}, prk);
  const std::span<const uint8_t> info_bytes(reinterpret_cast<const uint8_t*>(info.data()),
                                            info.size());
  uint8_t t[20];
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); i++) {
    const std::span<const uint8_t> prev(t, done == 0 ? 0 : sizeof t);
    HmacSha1(prk, {prev, info_bytes, std::span<const uint8_t>(&i, 1)}, t);
    const size_t n = std::min(out.size() - done, sizeof t);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
}

std::vector<uint8_t> Md5(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out(16);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1)
    CryptoFailure("MD5");
  EVP_MD_CTX_free(ctx);
  return out;
}

Error RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Error();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return Error::New("crypto/rand: random source failed");
  return Error();
}

}  // namespace torvane::transport::shadowsocks
