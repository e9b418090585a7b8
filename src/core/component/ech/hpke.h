#pragma once
// HPKE (RFC 9180), base mode, with the suite ECH uses: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// and AES-128-GCM, AES-256-GCM or ChaCha20-Poly1305.
#include <memory>
#include <optional>

#include "core/common/runtime/error.h"
#include "core/component/tls/crypto.h"
#include "core/component/tls/wire.h"

namespace torvane::hpke {

using tls::Bytes;
using tls::ByteView;

inline constexpr uint16_t kKemX25519 = 0x0020;
inline constexpr uint16_t kKdfSHA256 = 0x0001;
inline constexpr uint16_t kAeadAES128GCM = 0x0001;
inline constexpr uint16_t kAeadAES256GCM = 0x0002;
inline constexpr uint16_t kAeadChaCha20 = 0x0003;

bool Supported(uint16_t kem, uint16_t kdf, uint16_t aead);

struct KeyPair {
  Bytes private_key, public_key;  // 32 bytes each
};
// DeriveKeyPair(ikm) of DHKEM(X25519, HKDF-SHA256).
KeyPair DeriveKeyPair(ByteView ikm);
KeyPair GenerateKeyPair();
// The public key of an X25519 private key; empty for a malformed one.
Bytes PublicKeyOf(ByteView private_key);

// One direction's encryption context: Seal on the sender, Open on the receiver; each call
// uses the next nonce.
class Context {
 public:
  Bytes Seal(ByteView aad, ByteView plaintext);
  std::optional<Bytes> Open(ByteView aad, ByteView ciphertext);
  Bytes Export(ByteView exporter_context, size_t length) const;

 private:
  friend struct Setup;
  uint16_t aead_ = 0;
  std::shared_ptr<tls::RecordCipher> cipher_;  // key and base nonce; counts the sequence
  Bytes exporter_secret_;
};

struct Sender {
  Bytes enc;
  Context context;
};
// SetupBaseS; with ephemeral_ikm the ephemeral key is derived from it (for vectors), else
// random. An error for an unsupported suite or a malformed recipient key.
Result<Sender> SetupBaseS(uint16_t aead, ByteView recipient_public, ByteView info,
                          std::optional<ByteView> ephemeral_ikm = std::nullopt);
Result<Context> SetupBaseR(uint16_t aead, ByteView enc, ByteView recipient_private, ByteView info);

}  // namespace torvane::hpke
