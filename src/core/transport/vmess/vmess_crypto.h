#pragma once
// The primitives under the VMess protocol: MD5, SHA-256, the nested-HMAC key derivation of the
// AEAD header, FNV-1a and CRC-32 checks, one AES-128 block, AES-128-CFB streams, the two body
// AEADs (with associated data) and the SHAKE128 mask stream. All from libcrypto except the
// small checksums.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/encoding/bigendian.h"
#include "core/common/runtime/error.h"

namespace torvane::crypto {
class AesGcmVec;
}  // namespace torvane::crypto

namespace torvane::transport::vmess {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;
using ByteParts = std::initializer_list<std::span<const uint8_t>>;

// The bytes of a text, for the derivation paths.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Big-endian integers in byte buffers.
using bigendian::GetU16;
using bigendian::GetU32;
using bigendian::PutU16;
using bigendian::PutU32;
using bigendian::PutU64;

Bytes16 Md5(ByteParts parts);
Bytes32 Sha256(std::span<const uint8_t> data);
Bytes16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data);

// The AEAD header's key derivation: HMAC-SHA256 keyed with "VMess AEAD KDF", each path element
// keying one more HMAC around the previous one as its hash; the result is that hash of key.
Bytes32 Kdf(std::span<const uint8_t> key, ByteParts path);
Bytes16 Kdf16(std::span<const uint8_t> key, ByteParts path);

uint32_t Fnv1a32(std::span<const uint8_t> data);
uint32_t Crc32(std::span<const uint8_t> data);  // IEEE, as zlib

// AES-128 of one block (the auth id).
Bytes16 AesEncryptBlock(const Bytes16& key, const Bytes16& block);
Bytes16 AesDecryptBlock(const Bytes16& key, const Bytes16& block);

// An AES-128-CFB stream in one direction, positioned at the start; XOR in place.
class CfbStream {
 public:
  CfbStream(const Bytes16& key, const Bytes16& iv, bool decrypt);
  ~CfbStream();
  CfbStream(const CfbStream&) = delete;
  CfbStream& operator=(const CfbStream&) = delete;
  void Apply(uint8_t* data, size_t n);

 private:
  void* ctx_;  // EVP_CIPHER_CTX
};

enum class AeadKind { Aes128Gcm, Chacha20Poly1305 };

// AES-128-GCM (16-byte key) or ChaCha20-Poly1305 (32-byte key) with 12-byte nonces and 16-byte
// tags. One object serves one direction; not for concurrent use.
class Aead {
 public:
  Aead(AeadKind kind, std::span<const uint8_t> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  static constexpr size_t kOverhead = 16;
  // out receives n + 16 bytes; in and out may be the same.
  void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
            std::span<const uint8_t> ad = {});
  // in holds n bytes of ciphertext and tag (n >= 16); out receives n - 16 bytes.
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
            std::span<const uint8_t> ad = {});

 private:
  void* ctx_;  // EVP_CIPHER_CTX
  AeadKind kind_;
  // AES-128-GCM on the wide vector instructions, where the processor has them (same bytes).
  std::unique_ptr<crypto::AesGcmVec> vec_;
};

// The body key of ChaCha20-Poly1305: MD5 of the 16-byte key, then MD5 of that digest.
Bytes32 ChachaBodyKey(const Bytes16& key);

// SHAKE128 of the seed read as a stream of big-endian 16-bit values. libcrypto finishes an XOF
// only once, so the stream is drawn in blocks that double in size, each recomputed from the
// seed and read on from where the last one ended.
class ShakeStream {
 public:
  explicit ShakeStream(std::span<const uint8_t> seed);
  uint16_t NextUint16();

 private:
  void Grow();
  std::vector<uint8_t> seed_;
  std::vector<uint8_t> block_;
  size_t drawn_ = 0;  // bytes of the XOF output consumed
  size_t base_ = 0;   // offset of block_[0] in the XOF output
};

// Fills out from the system's secure random source.
Error RandomBytes(std::span<uint8_t> out);

}  // namespace torvane::transport::vmess
