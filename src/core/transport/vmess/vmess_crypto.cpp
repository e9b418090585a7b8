/*
 * Provides the hashes, key derivation, ciphers and random bytes behind VMess headers and bodies,
 * built on OpenSSL's libcrypto. CfbStream and Aead each own a cipher context: the first carries
 * its position from call to call, so bytes must pass in stream order, while the second takes a
 * nonce per call and leaves it to the caller not to reuse one under the same key. ShakeStream
 * hands out a deterministic sequence fixed by its seed. Calls that go through Check throw on
 * failure, whereas a failed authentication is a false from Aead::Open and a failed random source
 * an Error.
 */
#include "core/transport/vmess/vmess_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "core/common/crypto/aes_gcm.h"

namespace torvane::transport::vmess {

namespace {

EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

void Check(int ok) {
  // libcrypto fails these calls only on allocation failure or a programming error.
  if (ok != 1) throw std::runtime_error("libcrypto failure");
}

// One level of the nested HMAC: level 0 is SHA-256, level i an HMAC keyed with keys[i - 1]
// whose hash is level i - 1.
std::vector<uint8_t> NestedHash(const std::vector<std::span<const uint8_t>>& keys, size_t level,
                                std::span<const uint8_t> msg) {
  // The recursion ends here. Each level above calls the one below twice, so four keys of at most
  // 64 bytes cost 16 SHA-256 runs.
  if (level == 0) {
    auto d = Sha256(msg);
    return {d.begin(), d.end()};
  }
  constexpr size_t kBlock = 64;
  std::vector<uint8_t> key(keys[level - 1].begin(), keys[level - 1].end());
  // An overlong key is shortened with this level's own hash, the nested one below, not with plain
  // SHA-256.
  if (key.size() > kBlock) key = NestedHash(keys, level - 1, key);
  key.resize(kBlock, 0);
  std::vector<uint8_t> inner(kBlock + msg.size());
  for (size_t i = 0; i < kBlock; ++i) inner[i] = key[i] ^ 0x36;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!msg.empty()) std::memcpy(inner.data() + kBlock, msg.data(), msg.size());
  auto ih = NestedHash(keys, level - 1, inner);
  std::vector<uint8_t> outer(kBlock + ih.size());
  for (size_t i = 0; i < kBlock; ++i) outer[i] = key[i] ^ 0x5c;
  std::memcpy(outer.data() + kBlock, ih.data(), ih.size());
  return NestedHash(keys, level - 1, outer);
}

}  // namespace

// The parts are hashed as if joined, so where one ends and the next begins does not affect the
// digest.
Bytes16 Md5(ByteParts parts) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Check(EVP_DigestInit_ex(c, EVP_md5(), nullptr));
  for (auto p : parts) Check(EVP_DigestUpdate(c, p.data(), p.size()));
  Bytes16 out;
  Check(EVP_DigestFinal_ex(c, out.data(), nullptr));
  EVP_MD_CTX_free(c);
  return out;
}

Bytes32 Sha256(std::span<const uint8_t> data) {
  Bytes32 out;
  Check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr));
  return out;
}

Bytes16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes16 out;
  unsigned len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// The key argument is the message of the nested HMAC; the HMAC keys are the fixed label,
// innermost, and then the path, whose last element is outermost. Reordering the path therefore
// changes the result.
Bytes32 Kdf(std::span<const uint8_t> key, ByteParts path) {
  std::vector<std::span<const uint8_t>> keys{AsBytes("VMess AEAD KDF")};
  keys.insert(keys.end(), path.begin(), path.end());
  auto h = NestedHash(keys, keys.size(), key);
  Bytes32 out;
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

Bytes16 Kdf16(std::span<const uint8_t> key, ByteParts path) {
  auto full = Kdf(key, path);
  Bytes16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

// The XOR comes before the multiplication, which wraps modulo 2^32; empty input returns the
// starting value.
uint32_t Fnv1a32(std::span<const uint8_t> data) {
  uint32_t h = 0x811c9dc5u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

// The table is built once, on first use, and its initialisation is thread-safe. The ASCII digits
// 123456789 give 0xCBF43926, and empty input gives 0.
uint32_t Crc32(std::span<const uint8_t> data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {
Bytes16 AesBlock(const Bytes16& key, const Bytes16& block, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Check(EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0));
  // With padding on, decryption would hold the only block back for a final call and return nothing
  // here.
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes16 out;
  int n = 0;
  Check(EVP_CipherUpdate(c, out.data(), &n, block.data(), 16));
  EVP_CIPHER_CTX_free(c);
  return out;
}
}  // namespace

Bytes16 AesEncryptBlock(const Bytes16& key, const Bytes16& block) {
  return AesBlock(key, block, true);
}
Bytes16 AesDecryptBlock(const Bytes16& key, const Bytes16& block) {
  return AesBlock(key, block, false);
}

// The direction matters although CFB runs AES forwards both ways: the ciphertext is fed back, and
// that is the output when encrypting but the input when decrypting.
CfbStream::CfbStream(const Bytes16& key, const Bytes16& iv, bool decrypt)
    : ctx_(EVP_CIPHER_CTX_new()) {
  Check(EVP_CipherInit_ex(Ctx(ctx_), EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(),
                          decrypt ? 0 : 1));
}
CfbStream::~CfbStream() { EVP_CIPHER_CTX_free(Ctx(ctx_)); }

void CfbStream::Apply(uint8_t* data, size_t n) {
  while (n > 0) {
    // libcrypto takes the length as an int, so large buffers go in steps of at most 2^30 bytes;
    // the context keeps the position, so the split does not show.
    const int step = static_cast<int>(std::min<size_t>(n, 1 << 30));
    int out = 0;
    Check(EVP_CipherUpdate(Ctx(ctx_), data, &out, data, step));
    data += step;
    n -= static_cast<size_t>(step);
  }
}

Aead::Aead(AeadKind kind, std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()), kind_(kind) {
  const EVP_CIPHER* cipher =
      kind == AeadKind::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  // libcrypto reads the key by the cipher's length, 16 or 32 bytes, without knowing the span's, so
  // a mismatch must stop here.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_key_length(cipher)))
    throw std::invalid_argument("aead key size");
  Check(EVP_CipherInit_ex(Ctx(ctx_), cipher, nullptr, key.data(), nullptr, 1));
  if (kind == AeadKind::Aes128Gcm) vec_ = crypto::AesGcmVec::New(key);
}
Aead::~Aead() { EVP_CIPHER_CTX_free(Ctx(ctx_)); }

// Writes n bytes and then the tag, so out needs room for n + kOverhead.
void Aead::Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
                std::span<const uint8_t> ad) {
  if (vec_) return vec_->Seal(nonce, ad, in, n, out, out + n);
  EVP_CIPHER_CTX* c = Ctx(ctx_);
  int len = 0;
  Check(EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1));
  // Associated data is passed with a null output and must precede the payload.
  if (!ad.empty())
    Check(EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())));
  if (n > 0) Check(EVP_CipherUpdate(c, out, &len, in, static_cast<int>(n)));
  Check(EVP_CipherFinal_ex(c, out + n, &len));
  Check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kOverhead, out + n));
}

bool Aead::Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
                std::span<const uint8_t> ad) {
  // Also keeps the subtraction below from wrapping around.
  if (n < kOverhead) return false;
  const size_t body = n - kOverhead;
  if (vec_) return vec_->Open(nonce, ad, in, body, out, in + body);
  EVP_CIPHER_CTX* c = Ctx(ctx_);
  uint8_t tag[kOverhead];
  std::memcpy(tag, in + body, kOverhead);
  int len = 0;
  Check(EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0));
  if (!ad.empty())
    Check(EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())));
  // The plaintext is written before the tag is checked, so out may be used only when the result is
  // true.
  if (body > 0) Check(EVP_CipherUpdate(c, out, &len, in, static_cast<int>(body)));
  Check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kOverhead, tag));
  uint8_t scratch[16];
  // Not passed to Check, since a tag mismatch is an ordinary outcome here.
  return EVP_CipherFinal_ex(c, body > 0 ? out + body : scratch, &len) == 1;
}

// Stretches 16 bytes to the 32 that ChaCha20 needs: the MD5 of the key, then the MD5 of that
// digest.
Bytes32 ChachaBodyKey(const Bytes16& key) {
  Bytes32 out;
  auto a = Md5({key});
  auto b = Md5({a});
  std::memcpy(out.data(), a.data(), 16);
  std::memcpy(out.data() + 16, b.data(), 16);
  return out;
}

ShakeStream::ShakeStream(std::span<const uint8_t> seed) : seed_(seed.begin(), seed.end()) {}

void ShakeStream::Grow() {
  // The output is recomputed from the start at twice the length; a longer SHAKE output begins with
  // the shorter one, so the sequence continues unchanged. After 256 drawn bytes, 512 are made and
  // bytes 256..511 kept, with base_ at 256.
  const size_t size = std::max<size_t>(256, (base_ + block_.size()) * 2);
  std::vector<uint8_t> full(size);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Check(EVP_DigestInit_ex(c, EVP_shake128(), nullptr));
  Check(EVP_DigestUpdate(c, seed_.data(), seed_.size()));
  Check(EVP_DigestFinalXOF(c, full.data(), full.size()));
  EVP_MD_CTX_free(c);
  // Keep only what is not drawn yet.
  block_.assign(full.begin() + static_cast<std::ptrdiff_t>(drawn_), full.end());
  base_ = drawn_;
}

uint16_t ShakeStream::NextUint16() {
  if (drawn_ + 2 > base_ + block_.size()) Grow();
  // drawn_ counts from the start of the sequence, base_ is the position of block_[0] in it.
  const uint8_t* p = block_.data() + (drawn_ - base_);
  drawn_ += 2;
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

Error RandomBytes(std::span<uint8_t> out) {
  // EncodeRequest relies on this when its padding length comes out as 0.
  if (out.empty()) return Error();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return Error::New("vmess: random source failed");
  return Error();
}

}  // namespace torvane::transport::vmess
