#pragma once
// The authenticated ciphers written here (no Debian package offers them), and LEA-GCM and
// Rabbit from Crypto++ behind the same contract. Each checked against reference vectors
// (tests/vectors/shadowsocks/gen_aead.mjs writes aead_vectors_test.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace torvane::crypto {

// An authenticated cipher with its key fixed. It keeps per-operation state: one object serves
// one caller at a time.
class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t TagSize() const { return 16; }
  // Seals src[0, n) into dst[0, n) with the tag at dst[n, n + TagSize()). dst is src (in
  // place) or does not overlap it.
  virtual void Seal(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
                    uint8_t* dst) = 0;
  // Opens src[0, n) (ciphertext, then the tag) into dst[0, n - TagSize()); false when it does
  // not authenticate (or n is below the tag), and then dst holds nothing of use. dst is src or
  // does not overlap it.
  virtual bool Open(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
                    uint8_t* dst) = 0;
};
using AeadPtr = std::unique_ptr<Aead>;

// AES-GCM-SIV (RFC 8452): 16- or 32-byte key, 12-byte nonce.
AeadPtr NewAesGcmSiv(std::span<const uint8_t> key);
// AEGIS-128L (16-byte key and nonce) and AEGIS-256 (32-byte key and nonce), with 16- or
// 32-byte tags.
AeadPtr NewAegis128L(std::span<const uint8_t> key, size_t tag_size = 16);
AeadPtr NewAegis256(std::span<const uint8_t> key, size_t tag_size = 16);
// AEZ v5: any key (48 bytes are used as they are, others through BLAKE2b-384), a nonce of
// nonce_size bytes, tag_size bytes of expansion (0 is a plain enciphering).
AeadPtr NewAez(std::span<const uint8_t> key, size_t nonce_size = 12, size_t tag_size = 16);
// Deoxys-II-256-128: 32-byte key, 15-byte nonce.
AeadPtr NewDeoxysII(std::span<const uint8_t> key);
// Ascon-128 and Ascon-128a (v1.2): 16-byte key and nonce.
AeadPtr NewAscon128(std::span<const uint8_t> key);
AeadPtr NewAscon128a(std::span<const uint8_t> key);
// LEA in GCM (16-, 24- or 32-byte key, 12-byte nonce), from Crypto++.
AeadPtr NewLeaGcm(std::span<const uint8_t> key);
// Rabbit (16-byte key, 8-byte IV, from Crypto++) with Poly1305: the one-time key is the first
// 32 bytes of the keystream, the data is XORed with the keystream from byte 32 on, and the tag
// covers the associated data and the ciphertext as in RFC 8439 (each padded to 16 bytes, then
// both lengths as 64-bit little-endian numbers).
AeadPtr NewRabbitPoly1305(std::span<const uint8_t> key);

// For the checks of the Crypto++ wiring against other references: the same GCM construction
// over AES (beside libcrypto's AES-GCM), LEA alone in ECB (beside Crypto++'s LEA vectors) and
// the plain Rabbit keystream (beside an eSTREAM-order Rabbit).
AeadPtr NewCryptoppAesGcmForTesting(std::span<const uint8_t> key);
void LeaEncryptEcbForTesting(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out,
                             size_t n);
void RabbitKeystreamForTesting(std::span<const uint8_t> key, const uint8_t iv[8], uint8_t* out,
                               size_t n);

}  // namespace torvane::crypto
