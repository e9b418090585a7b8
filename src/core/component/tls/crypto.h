#pragma once
// The libcrypto primitives the engine stands on, in the shapes the key schedule needs: the
// cipher suites, HKDF with TLS labels, AEAD record protection, the transcript hash, key
// exchange groups and handshake signatures. No libssl.
#include <memory>
#include <optional>
#include <string_view>

#include "core/common/runtime/error.h"
#include "core/component/tls/wire.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace torvane::crypto {
class AesGcmVec;
}  // namespace torvane::crypto

namespace torvane::tls {

// A TLS 1.3 cipher suite, or the AEAD and hash of a TLS 1.2 ECDHE-AEAD suite.
struct CipherSuite {
  uint16_t id = 0;
  const EVP_MD* hash = nullptr;
  const EVP_CIPHER* aead = nullptr;
  size_t key_len = 0;
  size_t hash_len = 0;
  bool chacha = false;  // ChaCha20-Poly1305 (no explicit nonce in TLS 1.2)
  std::string_view name;
};

// The TLS 1.3 suite with this id, or nullptr.
const CipherSuite* TLS13Suite(uint16_t id);
// The TLS 1.2 ECDHE-AEAD suite with this id (the only TLS 1.2 suites the engine speaks), or
// nullptr.
const CipherSuite* TLS12Suite(uint16_t id);
// The TLS 1.2 PRF (P_hash with HMAC of md).
Bytes PRF12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed,
            size_t length);

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                      size_t length);
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes Digest(const EVP_MD* md, ByteView data);

// A running hash of the handshake messages; Sum does not end it.
class Transcript {
 public:
  Transcript() = default;
  explicit Transcript(const EVP_MD* md);
  Transcript(Transcript&&) noexcept;
  Transcript& operator=(Transcript&&) noexcept;
  ~Transcript();
  void Add(ByteView message);
  Bytes Sum() const;
  // The hash with one more message, without adding it.
  Bytes SumWith(ByteView extra) const;
  const EVP_MD* Md() const { return md_; }

 private:
  const EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
};

// One direction's record protection: key and IV, with the per-record sequence number.
class RecordCipher {
 public:
  // TLS 1.3: key and IV from a traffic secret.
  static std::unique_ptr<RecordCipher> FromSecret(const CipherSuite& s, ByteView secret);
  // TLS 1.2: the key and the implicit (fixed) IV.
  static std::unique_ptr<RecordCipher> FromKey(const CipherSuite& s, ByteView key, ByteView iv,
                                               bool tls12);
  ~RecordCipher();

  // Seals plaintext with the additional data; the tag follows the ciphertext. The TLS 1.3
  // nonce is IV xor sequence; for TLS 1.2 GCM the explicit nonce is the sequence number, which
  // the caller writes before the ciphertext (ExplicitNonceLength tells how much).
  Bytes Seal(ByteView aad, ByteView plaintext);
  // Seals the len bytes at data where they lie and writes the tag right after them (the caller
  // leaves kTagLength bytes of room there).
  void SealInPlace(ByteView aad, uint8_t* data, size_t len);
  // Seals head followed by tail (one plaintext in two pieces) into out, which holds
  // head.size() + tail.size() + kTagLength bytes: the ciphertext, then the tag. head may lie at
  // out (sealed in place); otherwise neither piece overlaps out.
  void SealTo(ByteView aad, ByteView head, ByteView tail, uint8_t* out);
  // Opens ciphertext||tag in place of out; false when the tag does not match.
  bool Open(ByteView aad, ByteView ciphertext, Bytes& out);
  // Opens the len bytes at data (ciphertext, then the tag) where they lie: the plaintext takes
  // the first len - kTagLength bytes. False when the tag does not match (the bytes are then
  // garbage).
  bool OpenInPlace(ByteView aad, uint8_t* data, size_t len);
  // Opens the len bytes at in (ciphertext, then the tag) into out, which holds len - kTagLength
  // bytes and is in itself or does not overlap it. False when the tag does not match (out then
  // holds garbage).
  bool OpenTo(ByteView aad, const uint8_t* in, size_t len, uint8_t* out);
  size_t ExplicitNonceLength() const { return tls12_ && !chacha_ ? 8 : 0; }
  // For TLS 1.2 GCM: the explicit nonce of the next sealed record (the sequence number).
  void SetExplicitNonce(ByteView n);
  // For TLS 1.2 GCM: the explicit nonce of the record sealed last.
  ByteView ExplicitNonce() const { return explicit_; }
  bool TLS12() const { return tls12_; }
  size_t IVLength() const { return iv_.size(); }
  uint64_t Sequence() const { return seq_; }
  static constexpr size_t kTagLength = 16;

 private:
  RecordCipher() = default;
  void Nonce(uint8_t out[12]) const;
  // Sets the nonce for the next record; the key schedule runs only when the direction changes
  // (once for a record direction), not per record.
  void Begin(const uint8_t nonce[12], int enc);
  const EVP_CIPHER* aead_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Bytes key_, iv_;
  bool tls12_ = false, chacha_ = false;
  uint64_t seq_ = 0;
  int keyed_for_ = -1;  // the direction the context's key schedule was set up for
  Bytes explicit_;      // TLS 1.2 GCM: explicit nonce of the record being opened
  // AES-GCM on the wide vector instructions, where the processor has them (the same records).
  std::unique_ptr<crypto::AesGcmVec> vec_;
};

// An ephemeral key of one key-exchange group: X25519, the NIST curves, FFDHE, or the hybrid
// X25519MLKEM768 (ML-KEM-768 first, then X25519, in the shares and in the secret).
class KeyShare {
 public:
  // Generates a key of the group; nullopt for a group the engine cannot compute.
  static std::optional<KeyShare> Generate(uint16_t group);
  static bool Supported(uint16_t group);
  KeyShare(KeyShare&&) noexcept;
  KeyShare& operator=(KeyShare&&) noexcept;
  ~KeyShare();

  uint16_t Group() const { return group_; }
  // The public value as the key_share extension carries it.
  const Bytes& Public() const { return public_; }
  // The shared secret with the peer's public value; an error for a malformed one.
  Result<Bytes> Agree(ByteView peer) const;
  // The server's side: a share answering the client's share of the group, and the shared
  // secret (for the hybrid: an ML-KEM encapsulation and an X25519 key).
  struct Response {
    Bytes share, secret;
  };
  static Result<Response> Respond(uint16_t group, ByteView client_share);
  // The raw X25519 private key (also of the hybrid's X25519 half), for callers that derive
  // more from it; empty for other groups.
  Bytes PrivateBytes() const;

 private:
  KeyShare() = default;
  uint16_t group_ = 0;
  EVP_PKEY* key_ = nullptr;  // the X25519 or ECDH key (the X25519 half of the hybrid)
  Bytes public_;
  Bytes mlkem_secret_;  // X25519MLKEM768: the ML-KEM-768 decapsulation key
};

// Verifies a handshake signature made with the scheme by the key.
bool VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView message, ByteView signature);
// Signs with the key under the scheme; an error when the key cannot sign with it.
Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, ByteView message);
// The first of the peer's schemes that this key can sign with in TLS 1.3.
// With tls12, the PKCS#1 v1.5 schemes count too and the curve is not bound to the scheme.
std::optional<uint16_t> PickScheme(EVP_PKEY* key, const std::vector<uint16_t>& offered,
                                   bool tls12 = false);
// Whether the scheme may sign a TLS 1.3 handshake (no PKCS#1 v1.5, no SHA-1).
bool TLS13SignatureScheme(uint16_t scheme);

void RandomBytes(std::span<uint8_t> out);
// Constant-time comparison.
bool Equal(ByteView a, ByteView b);

}  // namespace torvane::tls
