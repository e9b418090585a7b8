// The primitives of the encryption layer on libcrypto: the two AEADs with counter nonces, the
// AES-256-CTR key stream, the BLAKE3 key derivations and the record header check.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "core/common/crypto/blake3.h"
#include "core/common/encoding/format.h"
#include "core/transport/vless/encryption/encryption.h"

namespace torvane::transport::vless::encryption {

namespace {

// The order matters: the nonce length can be set only once the cipher is chosen, and the key goes
// in last. The context keeps cipher and key, so each message supplies just its nonce. The caller
// frees the result.
EVP_CIPHER_CTX* NewAEADContext(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
    std::abort();  // out of memory: nothing sensible to go on with
  return ctx;
}

// The context is passed as raw bytes with an explicit length, so it may hold zeros or a whole
// sealed record.
std::array<uint8_t, 32> Derive(ByteView context, ByteView key) {
  std::array<uint8_t, 32> out{};
  crypto::Blake3DeriveKey(
      std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), key, out);
  return out;
}

}  // namespace

// There are two cipher contexts but one Nonce counter, shared by Seal and Open. CommonConn
// therefore holds one AEAD for each direction.
AEAD::AEAD(std::span<const uint8_t, 32> key, bool aes) : aes_(aes) {
  const EVP_CIPHER* cipher = aes ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  enc_ = NewAEADContext(cipher, key.data(), true);
  dec_ = NewAEADContext(cipher, key.data(), false);
}

AEAD::~AEAD() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// Counts from the last byte and carries to the left: ...00 FF becomes ...01 00, and twelve FF
// bytes become zeros.
void AEAD::Increment() {
  for (size_t i = Nonce.size(); i-- > 0;)
    if (++Nonce[i] != 0) return;
}

bool AEAD::NonceAtMax() const {
  for (uint8_t b : Nonce)
    if (b != 0xFF) return false;
  return true;
}

void AEAD::Seal(uint8_t* out, const uint8_t* nonce, ByteView plaintext, ByteView aad) {
  if (!nonce) {
    Increment();
    nonce = Nonce.data();
  }
  int n = 0;
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce);
  // A null output pointer marks the input as additional data: authenticated, not encrypted.
  if (!aad.empty()) EVP_EncryptUpdate(enc_, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  int done = 0;
  if (!plaintext.empty())
    EVP_EncryptUpdate(enc_, out, &done, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(enc_, out + done, &n);
  // The tag goes right behind the ciphertext, which is as long as the plaintext in both ciphers.
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size());
}

bool AEAD::Open(uint8_t* out, const uint8_t* nonce, ByteView ciphertext, ByteView aad) {
  if (!nonce) {
    Increment();
    nonce = Nonce.data();
  }
  // Comes after the increment, so a too short input uses up a counter value as well.
  if (ciphertext.size() < kTagSize) return false;
  const size_t len = ciphertext.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::copy_n(ciphertext.data() + len, kTagSize, tag);  // out may overwrite it in place
  int n = 0;
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce);
  if (!aad.empty()) EVP_DecryptUpdate(dec_, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  int done = 0;
  if (len) EVP_DecryptUpdate(dec_, out, &done, ciphertext.data(), static_cast<int>(len));
  // The expected tag must be in place before the final call, which does the comparison.
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
  if (EVP_DecryptFinal_ex(dec_, out + done, &n) != 1) {
    OPENSSL_cleanse(out, len);  // nothing unauthenticated is left behind
    return false;
  }
  return true;
}

// iv is the first counter block. The context remembers its position, so masking 3 bytes and then 2
// gives the same result as masking 5 at once.
CTR::CTR(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1)
    std::abort();
}

CTR::~CTR() { EVP_CIPHER_CTX_free(ctx_); }

void CTR::XorKeyStream(uint8_t* data, size_t n) {
  int out = 0;
  if (n) EVP_EncryptUpdate(ctx_, data, &out, data, static_cast<int>(n));
}

std::unique_ptr<AEAD> NewAEAD(ByteView context, ByteView key, bool aes) {
  auto k = Derive(context, key);
  auto a = std::make_unique<AEAD>(k, aes);
  // The cipher contexts have taken in the key by now, so this copy on the stack is wiped.
  OPENSSL_cleanse(k.data(), k.size());
  return a;
}

std::unique_ptr<CTR> NewCTR(ByteView key, std::span<const uint8_t, 16> iv) {
  // Spelled as single characters so that no terminating zero enters the context.
  static constexpr uint8_t kContext[] = {'V', 'L', 'E', 'S', 'S'};
  auto k = Derive(kContext, key);
  auto c = std::make_unique<CTR>(k, iv);
  OPENSSL_cleanse(k.data(), k.size());
  return c;
}

// 17 03 03 20 10 gives length 0x2010 = 8208 and no error. With other leading bytes the length
// stays 0; with a length outside 17 to 17000 it is kept beside the error, and XorConn still skips
// by it.
Header DecodeHeader(std::span<const uint8_t, 5> h) {
  Header out;
  if (h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) {
    out.length = size_t{h[3]} << 8 | h[4];
    if (out.length >= kMinRecord && out.length <= kMaxRecord) return out;
  }
  out.err = Errorf("invalid header: [%d %d %d %d %d]", int{h[0]}, int{h[1]}, int{h[2]}, int{h[3]},
                   int{h[4]});
  return out;
}

bool HasAESGCMHardware() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  // Other processors are not probed, so clients there default to ChaCha20-Poly1305.
  return false;
#endif
}

// Each character adds 6 bits, and a byte is emitted whenever 8 are waiting. "TWE" gives 18 bits:
// the bytes "Ma" and two zero bits left over. "TWF" leaves 01 and is refused, so two texts cannot
// decode to the same bytes. Empty text gives an empty result, not nullopt.
std::optional<Bytes> DecodeRawURLBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits drop off the top of acc unharmed: only the lowest bits, as counted by bits, are
    // still to be used.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;  // non-zero trailing bits
  return out;
}

}  // namespace torvane::transport::vless::encryption
