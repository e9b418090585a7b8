#pragma once
// The primitives of the WireGuard handshake and data path: BLAKE2s-256, HMAC-BLAKE2s and keyed
// BLAKE2s (mac1, mac2, cookies) and ChaCha20-Poly1305 from OpenSSL, X25519 from OpenSSL,
// XChaCha20-Poly1305 of cookie replies from libsodium, and TAI64N timestamps.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>

#include "core/common/runtime/time.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace torvane::transport::wireguard {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTai64nSize = 12;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Mac = std::array<uint8_t, kMacSize>;
using Tai64n = std::array<uint8_t, kTai64nSize>;
using Bytes_ = std::span<const uint8_t>;

// BLAKE2s-256 of the pieces one after another.
Key Hash(std::initializer_list<Bytes_> pieces);
// HMAC-BLAKE2s-256.
Key Hmac(const Key& key, std::initializer_list<Bytes_> pieces);
// Keyed BLAKE2s with a 16-byte output (the MAC of mac1, mac2 and cookies); key of 16 or 32 bytes.
Mac KeyedMac(Bytes_ key, Bytes_ message);
// The HKDF of the protocol: one, two or three outputs from a chaining key and input.
void Kdf(const Key& chaining, Bytes_ input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// X25519. A fresh private key; the public key of a private one; the shared secret (false when it
// is all zeros: a low-order public key).
Key NewPrivateKey();
Key PublicKeyOf(const Key& priv);
bool SharedSecret(const Key& priv, const Key& pub, Key& out);

// ChaCha20-Poly1305 with the protocol's nonce (32 zero bits, the counter little-endian).
// Seal writes plain.size() + 16 bytes to out (which may be plain itself); Open writes
// sealed.size() - 16 bytes and is false when the tag does not match.
bool Seal(const Key& key, uint64_t counter, Bytes_ plain, Bytes_ aad, uint8_t* out);
bool Open(const Key& key, uint64_t counter, Bytes_ sealed, Bytes_ aad, uint8_t* out);

// One direction of a keypair: the key set once into an OpenSSL context, a fresh nonce for each
// packet. Calls are serialised (each direction has one busy task, its lock is rarely contended).
class AeadKey {
 public:
  AeadKey(const Key& key, bool encrypt);
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;
  bool Seal(uint64_t counter, Bytes_ plain, uint8_t* out);
  bool Open(uint64_t counter, Bytes_ sealed, uint8_t* out);

 private:
  std::mutex mu_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// XChaCha20-Poly1305 (cookie replies).
void XSeal(const Key& key, std::span<const uint8_t, kXNonceSize> nonce, Bytes_ plain, Bytes_ aad,
           uint8_t* out);
bool XOpen(const Key& key, std::span<const uint8_t, kXNonceSize> nonce, Bytes_ sealed, Bytes_ aad,
           uint8_t* out);

// A TAI64N label of a wall-clock time, its nanoseconds rounded down to 2^24 ns so that the
// timestamp does not tell the sender's clock to the nanosecond.
Tai64n Tai64nOf(std::chrono::system_clock::time_point t);

// Random bytes from the system's secure source.
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomU32();

// Zeroes key material.
void Wipe(std::span<uint8_t> b);
// Constant-time equality.
bool Equal(Bytes_ a, Bytes_ b);

}  // namespace torvane::transport::wireguard
