#pragma once
// The packet ciphers of the KCP tunnel. Every packet is ciphered on its own: the block ciphers
// in full-block cipher feedback from a fixed starting vector (the packet's leading random
// nonce makes each one unique), salsa20 with the packet's first 8 bytes as its nonce, and
// "xor" with a table derived from the key. "aes-128-gcm" seals each packet instead: a random
// 12-byte nonce, the ciphertext and the 16-byte tag, which takes the checksum's place.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/runtime/error.h"

namespace torvane::transport::kcp {

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  // In place; the whole packet, its nonce and checksum included.
  virtual void Encrypt(std::span<uint8_t> p) = 0;
  virtual void Decrypt(std::span<uint8_t> p) = 0;

  // An AEAD seals the body on its own terms (Seal, Open) in place of the nonce, checksum and
  // Encrypt/Decrypt; Overhead is what it adds to each packet.
  virtual bool Aead() const { return false; }
  virtual size_t Overhead() const { return 20; }  // nonce (16) and checksum (4)
  // nonce, ciphertext and tag of body.
  virtual std::vector<uint8_t> Seal(std::span<const uint8_t> body) { return {}; }
  // The body of a sealed datagram, opened in place; false when it does not authenticate.
  virtual bool Open(std::span<uint8_t> d, std::span<const uint8_t>& body) { return false; }
};
using BlockCryptPtr = std::shared_ptr<BlockCrypt>;

// The 32-byte key of a pre-shared text (PBKDF2-HMAC-SHA1, the tunnel's salt, 4096 rounds).
std::array<uint8_t, 32> DeriveKey(const std::string& pass);

// The cipher named by crypt over the derived key; nullptr for "null" (packets carry no cipher
// header at all). Names without a cipher here fail with "... is not available yet"; the caller
// maps unknown names to "aes" first.
Result<BlockCryptPtr> NewBlockCrypt(const std::string& crypt, const std::array<uint8_t, 32>& key);

}  // namespace torvane::transport::kcp
