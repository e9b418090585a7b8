#pragma once
// The cryptographic primitives under the Shadowsocks ciphers: AEADs that seal and open in place,
// keystreams that XOR in place, and the key derivations. AES, ChaCha20-Poly1305, HKDF, MD5 and
// RC4 come from OpenSSL (AES-GCM from common/crypto's vector form where the processor has it) (RC4
// from its legacy provider, in a library context of our own); XChaCha20-Poly1305, the ChaCha20
// streams and Poly1305 from libsodium; the ChaCha8 core is written here (chacha8.cpp); AES-GCM-SIV,
// AEGIS, AEZ, Deoxys-II, Ascon, LEA-GCM and Rabbit-Poly1305 are those of common/crypto.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::transport::shadowsocks {

// "cipher: message authentication failed": a sealed record that does not open.
extern const Error ErrAuthFailed;

// An authenticated cipher with its key fixed. One object serves one direction of one stream (or
// one packet): it keeps per-operation contexts and is not safe for concurrent use.
class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return 16; }
  // Seals src[0, n) into dst[0, n) and puts the tag at dst[n, n + 16). No associated data.
  // dst is src (in place) or does not overlap it.
  virtual void SealTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) = 0;
  // Opens src[0, n) (ciphertext and tag, n >= 16) into dst[0, n - 16). dst is src (in place)
  // or does not overlap it; after a failure dst holds nothing of use.
  virtual Error OpenTo(const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n) = 0;
  // The same in place: buf[0, n) sealed, the tag at buf[n, n + 16); buf[0, n) opened, the
  // plaintext buf[0, n - 16).
  void Seal(const uint8_t* nonce, uint8_t* buf, size_t n) { SealTo(nonce, buf, buf, n); }
  Error Open(const uint8_t* nonce, uint8_t* buf, size_t n) { return OpenTo(nonce, buf, buf, n); }
};
using AeadPtr = std::unique_ptr<Aead>;

// XChaCha8Poly1305 is the extended-nonce form over the ChaCha8 core (HChaCha8 subkey, then
// ChaCha8-Poly1305 with the nonce's last 8 bytes); only the 2022 ChaCha8 datagrams use it.
enum class AeadKind {
  AesGcm,
  AesCcm,
  ChaCha20Poly1305,
  XChaCha20Poly1305,
  ChaCha8Poly1305,
  XChaCha8Poly1305,
  AesGcmSiv,          // 16 or 32; nonce 12
  Aegis128L,          // 16; nonce 16
  Aegis256,           // 32; nonce 32
  Aez384,             // 48; nonce 12
  DeoxysII256,        // 32; nonce 15
  LeaGcm,             // 16, 24 or 32; nonce 12
  Ascon128,           // 16; nonce 16
  Ascon128a,          // 16; nonce 16
  Rabbit128Poly1305,  // 16; nonce 8
};
// key must have the kind's size (16, 24 or 32 for AES; 32 for the ChaCha kinds; as noted above
// for the others). Every kind has a 16-byte tag.
AeadPtr NewAead(AeadKind kind, std::span<const uint8_t> key);

// A keystream positioned at the start of a message; XOR advances it.
class KeyStream {
 public:
  virtual ~KeyStream() = default;
  virtual void XOR(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};
using KeyStreamPtr = std::unique_ptr<KeyStream>;

// Rc4 is plain RC4 keyed with the key as given and no IV (ShadowsocksR's auth_chain frames).
enum class StreamKind { AesCtr, AesCfb, ChaCha20, ChaCha20Ietf, XChaCha20, Rc4Md5, Rc4 };
// The IV size of a stream kind: 16 for AES and RC4-MD5, 8, 12 and 24 for the ChaCha streams, 0
// for plain RC4.
size_t StreamIVSize(StreamKind kind);
// Whether OpenSSL's legacy provider (RC4) could be loaded.
bool Rc4Available();
// decrypt matters for CFB only (the two directions of CFB differ).
KeyStreamPtr NewKeyStream(StreamKind kind, std::span<const uint8_t> key,
                          std::span<const uint8_t> iv, bool decrypt);

// HKDF-SHA1 into out.
void HkdfSha1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view info,
              std::span<uint8_t> out);
std::vector<uint8_t> Md5(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// Fills out from the system's secure random source.
Error RandomBytes(std::span<uint8_t> out);

// The ChaCha8 block function's keystream (RFC 8439 layout: 32-bit counter, 12-byte nonce),
// XORed into dst from block `counter` on.
void ChaCha8XorIetf(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[32],
                    const uint8_t nonce[12], uint32_t counter);
// HChaCha with the 8-round core: a 32-byte subkey from a key and a 16-byte nonce.
void HChaCha8(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]);

}  // namespace torvane::transport::shadowsocks
