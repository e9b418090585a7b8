/*
 * Turns a cipher name and a pass phrase into an object that encrypts the tunnel's datagrams.
 * DeriveKey makes 32 key bytes, and NewBlockCrypt hands each cipher the leading part it needs.
 * Most ciphers work in place through Encrypt and Decrypt and keep the length; GCM instead uses
 * Seal and Open, which add and remove a nonce and a tag. No state carries over from one packet to
 * the next, so a lost or reordered datagram does not spoil the others. The classes that hold
 * OpenSSL contexts lock a mutex, because each call resets and then uses the context.
 */
#include "core/transport/kcp/crypt.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/transport/kcp/blocks.h"

namespace torvane::transport::kcp {

namespace {

constexpr uint8_t kSalt[] = {'k', 'c', 'p', '-', 'g', 'o'};
// The starting vector of the feedback mode; the first 8 bytes serve the 64-bit block ciphers.
constexpr uint8_t kIV[16] = {167, 115, 79,  156, 18,  172, 27,  1,
                             164, 21,  242, 193, 252, 120, 230, 107};

// The tunnel's TEA runs 16 half-cycles (8 cycles), not the usual 64.
constexpr int kTeaRounds = 16;

class NoneCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

class XorCrypt final : public BlockCrypt {
 public:
  explicit XorCrypt(const std::array<uint8_t, 32>& key) {
    // The table is derived once here, so a packet costs only the XOR.
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                           reinterpret_cast<const uint8_t*>("sH3CIVoF#rWLtJo6"), 16, 32,
                           static_cast<int>(table_.size()), table_.data());
  }
  void Encrypt(std::span<uint8_t> p) override {
    for (size_t i = 0; i < p.size() && i < table_.size(); ++i) p[i] ^= table_[i];
  }
  // A second XOR with the same table restores the bytes.
  void Decrypt(std::span<uint8_t> p) override { Encrypt(p); }

 private:
  std::array<uint8_t, 1500> table_{};
};

class Salsa20Crypt final : public BlockCrypt {
 public:
  explicit Salsa20Crypt(const std::array<uint8_t, 32>& key) : key_(key) {}
  // The first 8 bytes of the packet serve as the nonce and stay readable, which is how the
  // receiver finds them. A packet with nothing beyond them is left as it is.
  void Encrypt(std::span<uint8_t> p) override {
    if (p.size() <= 8) return;
    crypto_stream_salsa20_xor(p.data() + 8, p.data() + 8, p.size() - 8, p.data(), key_.data());
  }
  void Decrypt(std::span<uint8_t> p) override { Encrypt(p); }

 private:
  std::array<uint8_t, 32> key_;
};

// Blowfish and CAST5 live in OpenSSL's legacy provider: a library context of our own loads it,
// so the process-wide default context keeps its providers.
const EVP_CIPHER* Fetch(const char* name) {
  // Runs once, and a failure is remembered: ctx then stays null and each later Fetch returns null.
  // The default provider is loaded by name as well, because OpenSSL stops loading it by itself
  // once a context has another provider, and the AES and 3DES modes come from it.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c && (!OSSL_PROVIDER_load(c, "legacy") || !OSSL_PROVIDER_load(c, "default"))) {
      OSSL_LIB_CTX_free(c);
      return static_cast<OSSL_LIB_CTX*>(nullptr);
    }
    return c;
  }();
  if (!ctx) return nullptr;
  return EVP_CIPHER_fetch(ctx, name, nullptr);
}

class CfbCrypt final : public BlockCrypt {
 public:
  static Result<BlockCryptPtr> New(const char* name, std::span<const uint8_t> key) {
    const EVP_CIPHER* c = Fetch(name);
    if (!c) return Errorf("kcptun: cipher %s is not offered by this system", name);
    auto p = std::make_shared<CfbCrypt>();
    p->enc_ = EVP_CIPHER_CTX_new();
    p->dec_ = EVP_CIPHER_CTX_new();
    const int ivlen = EVP_CIPHER_get_iv_length(c);
    // The order matters: the cipher first, then the key length, then the key. Blowfish takes keys
    // of varying length and would otherwise read only its default 16 of the 32 bytes. The vector
    // check keeps OpenSSL from reading past the 16 bytes of kIV. On failure the destructor frees
    // whichever contexts were made.
    if (!p->enc_ || !p->dec_ || ivlen <= 0 || ivlen > 16 ||
        !EVP_EncryptInit_ex2(p->enc_, c, nullptr, nullptr, nullptr) ||
        !EVP_CIPHER_CTX_set_key_length(p->enc_, static_cast<int>(key.size())) ||
        !EVP_EncryptInit_ex2(p->enc_, nullptr, key.data(), kIV, nullptr) ||
        !EVP_DecryptInit_ex2(p->dec_, c, nullptr, nullptr, nullptr) ||
        !EVP_CIPHER_CTX_set_key_length(p->dec_, static_cast<int>(key.size())) ||
        !EVP_DecryptInit_ex2(p->dec_, nullptr, key.data(), kIV, nullptr))
      return Errorf("kcptun: cipher %s cannot be set up", name);
    return BlockCryptPtr(p);
  }
  ~CfbCrypt() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  void Encrypt(std::span<uint8_t> p) override { Run(enc_, p, true); }
  void Decrypt(std::span<uint8_t> p) override { Run(dec_, p, false); }

 private:
  void Run(EVP_CIPHER_CTX* ctx, std::span<uint8_t> p, bool enc) {
    // Held over both the reset and the update, since another packet's reset in between would
    // change the feedback state.
    std::lock_guard lock(mu_);
    // Each packet starts again from the fixed vector.
    if (enc)
      EVP_EncryptInit_ex2(ctx, nullptr, nullptr, kIV, nullptr);
    else
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, kIV, nullptr);
    int n = 0;
    // Cipher feedback gives as many bytes as it takes, so the packet is replaced in place and no
    // final call is needed.
    EVP_CipherUpdate(ctx, p.data(), &n, p.data(), static_cast<int>(p.size()));
  }
  std::mutex mu_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// Full-block cipher feedback over one of the block ciphers written here; a trailing partial
// block takes the leading bytes of its keystream block.
template <class B, size_t N>
class OwnCfbCrypt final : public BlockCrypt {
 public:
  explicit OwnCfbCrypt(B b) : b_(std::move(b)) {}
  void Encrypt(std::span<uint8_t> p) override { Run(p, true); }
  void Decrypt(std::span<uint8_t> p) override { Run(p, false); }

 private:
  // N has to be the block size of B. Both directions run the cipher forward to make keystream. A
  // 20-byte packet with N = 8 goes through as 8, 8 and 4 bytes.
  void Run(std::span<uint8_t> p, bool enc) const {
    uint8_t iv[N], ks[N];
    std::memcpy(iv, kIV, N);
    for (size_t off = 0; off < p.size(); off += N) {
      b_.Encrypt(iv, ks);
      const size_t n = std::min(N, p.size() - off);
      for (size_t i = 0; i < n; ++i) {
        // Kept because the next line overwrites it, and decryption needs it for the feedback.
        const uint8_t in = p[off + i];
        p[off + i] = in ^ ks[i];
        // The feedback is the ciphertext in both directions: the output when encrypting, the input
        // when decrypting.
        iv[i] = enc ? p[off + i] : in;
      }
    }
  }
  const B b_;
};

// AES-128-GCM over the first 16 key bytes: each datagram is a random 12-byte nonce, the sealed
// packet and its 16-byte tag.
class GcmCrypt final : public BlockCrypt {
 public:
  static constexpr size_t kNonce = 12, kTag = 16;
  // OpenSSL gets the key as a bare pointer, so it must hold at least 16 bytes. The nonce is left
  // out here and set for each packet; its 12 bytes are GCM's default length.
  static Result<BlockCryptPtr> New(std::span<const uint8_t> key) {
    auto p = std::make_shared<GcmCrypt>();
    p->enc_ = EVP_CIPHER_CTX_new();
    p->dec_ = EVP_CIPHER_CTX_new();
    if (!p->enc_ || !p->dec_ ||
        !EVP_EncryptInit_ex2(p->enc_, EVP_aes_128_gcm(), key.data(), nullptr, nullptr) ||
        !EVP_DecryptInit_ex2(p->dec_, EVP_aes_128_gcm(), key.data(), nullptr, nullptr))
      return Error::New("kcptun: cipher aes-128-gcm cannot be set up");
    return BlockCryptPtr(p);
  }
  ~GcmCrypt() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  // Left empty because a sealed packet is longer than its body and cannot be made in place; Aead
  // tells callers to use Seal and Open.
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
  bool Aead() const override { return true; }
  size_t Overhead() const override { return kNonce + kTag; }

  // A 100-byte body gives 128 bytes: the nonce at 0 to 11, the ciphertext at 12 to 111 and the tag
  // at 112 to 127. An empty result means that encryption failed. The tag can be read only after
  // the final call has completed it.
  std::vector<uint8_t> Seal(std::span<const uint8_t> body) override {
    std::vector<uint8_t> d(kNonce + body.size() + kTag);
    RAND_bytes(d.data(), kNonce);
    std::lock_guard lock(mu_);
    int n = 0;
    if (!EVP_EncryptInit_ex2(enc_, nullptr, nullptr, d.data(), nullptr) ||
        !EVP_EncryptUpdate(enc_, d.data() + kNonce, &n, body.data(),
                           static_cast<int>(body.size())) ||
        !EVP_EncryptFinal_ex(enc_, d.data() + kNonce + n, &n) ||
        !EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, kTag, d.data() + kNonce + body.size()))
      return {};
    return d;
  }

  // Decrypts inside d and checks the tag last, so after a false result d is already overwritten
  // and must be dropped, while body is unchanged. On success body points into d and lives no
  // longer than it. The shortest valid input is 28 bytes, with an empty body.
  bool Open(std::span<uint8_t> d, std::span<const uint8_t>& body) override {
    if (d.size() < kNonce + kTag) return false;
    const size_t len = d.size() - kNonce - kTag;
    uint8_t* text = d.data() + kNonce;
    std::lock_guard lock(mu_);
    int n = 0;
    if (!EVP_DecryptInit_ex2(dec_, nullptr, nullptr, d.data(), nullptr) ||
        !EVP_DecryptUpdate(dec_, text, &n, text, static_cast<int>(len)) ||
        !EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, kTag, text + len) ||
        EVP_DecryptFinal_ex(dec_, text + n, &n) <= 0)
      return false;
    body = {text, len};
    return true;
  }

 private:
  std::mutex mu_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

}  // namespace

// The result depends on the pass phrase alone, so both ends reach the same key without exchanging
// it. The 4096 iterations make this too slow to call per packet.
std::array<uint8_t, 32> DeriveKey(const std::string& pass) {
  std::array<uint8_t, 32> key{};
  PKCS5_PBKDF2_HMAC_SHA1(pass.data(), static_cast<int>(pass.size()), kSalt, sizeof kSalt, 4096,
                         static_cast<int>(key.size()), key.data());
  return key;
}

Result<BlockCryptPtr> NewBlockCrypt(const std::string& crypt, const std::array<uint8_t, 32>& key) {
  std::span<const uint8_t> k(key);
  // Success with an empty pointer, unlike "none", which gives an object that leaves the bytes
  // alone; callers have to check for it.
  if (crypt == "null") return BlockCryptPtr();
  if (crypt == "none") return BlockCryptPtr(std::make_shared<NoneCrypt>());
  if (crypt == "xor") return BlockCryptPtr(std::make_shared<XorCrypt>(key));
  if (crypt == "salsa20") {
    // May be called repeatedly: libsodium returns 1 when it is already set up, and only a negative
    // value is a failure.
    if (sodium_init() < 0) return Error::New("kcptun: libsodium cannot be set up");
    return BlockCryptPtr(std::make_shared<Salsa20Crypt>(key));
  }
  if (crypt == "tea")
    return BlockCryptPtr(std::make_shared<OwnCfbCrypt<Tea, 8>>(Tea(k.first<16>(), kTeaRounds)));
  if (crypt == "xtea")
    return BlockCryptPtr(std::make_shared<OwnCfbCrypt<Xtea, 8>>(Xtea(k.first<16>())));
  if (crypt == "twofish")
    return BlockCryptPtr(std::make_shared<OwnCfbCrypt<Twofish, 16>>(Twofish(k)));
  // The length of the span passed here becomes the cipher's key length, so it has to match the
  // name: 24 bytes for 3DES, 16 for CAST5, all 32 for Blowfish.
  if (crypt == "3des") return CfbCrypt::New("DES-EDE3-CFB", k.first(24));
  if (crypt == "cast5") return CfbCrypt::New("CAST5-CFB", k.first(16));
  if (crypt == "blowfish") return CfbCrypt::New("BF-CFB", k);
  if (crypt == "aes-128") return CfbCrypt::New("AES-128-CFB", k.first(16));
  if (crypt == "aes-192") return CfbCrypt::New("AES-192-CFB", k.first(24));
  if (crypt == "aes") return CfbCrypt::New("AES-256-CFB", k);
  if (crypt == "aes-128-gcm") return GcmCrypt::New(k.first(16));
  return Errorf("kcptun: crypt %s is not available yet", crypt);
}

}  // namespace torvane::transport::kcp
