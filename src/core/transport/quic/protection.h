#pragma once
// Packet protection (RFC 9001 section 5): the Initial secrets that follow from a connection ID,
// the AEAD and header-protection keys of a TLS traffic secret for each TLS 1.3 suite, sealing
// and opening in place with the packet number as nonce, key updates ("quic ku"), the Retry
// integrity tag, and the keyed derivations of stateless reset tokens. On libcrypto.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/component/tls/crypto.h"
#include "core/transport/quic/wire.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace torvane::transport::quic {

namespace detail {
struct CipherCalls;
// A cipher context driven through its provider's own functions: per packet only the nonce
// changes, without the parameter lookups of the EVP layer's calls.
struct DirectCipher {
  const CipherCalls* calls = nullptr;
  void* ctx = nullptr;
  int keyed_for = -1;
};
}  // namespace detail

inline constexpr uint32_t kVersion1 = 0x00000001;
// The last draft version, whose Initial packets the sniffer still reads.
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kHeaderSampleLen = 16;

struct InitialSecrets {
  Bytes client, server;
};
// The client's and server's Initial secrets for the client's first destination connection ID
// (version 1 and draft 29 differ only in the salt).
InitialSecrets DeriveInitialSecrets(uint32_t version, ByteView dcid);
// The suite of Initial packets.
const tls::CipherSuite& InitialSuite();

// Payload bytes that still sit elsewhere (a stream's send buffer): sealing reads them from src
// and writes them sealed at their place, `at` bytes into the payload, so they are never copied
// into the packet first.
struct PayloadPiece {
  size_t at = 0;
  const uint8_t* src = nullptr;
  size_t len = 0;
};

// One direction's keys at one encryption level (or key phase).
class PacketKeys {
 public:
  // The packet key, IV and header-protection key of a traffic secret.
  static std::unique_ptr<PacketKeys> FromSecret(const tls::CipherSuite& suite, ByteView secret);
  // Off: keys made afterwards use the EVP layer's calls alone (what they fall back to where a
  // provider does not hand out its functions); tests compare the two.
  static void UseProviderCalls(bool on);
  ~PacketKeys();
  PacketKeys(const PacketKeys&) = delete;
  PacketKeys& operator=(const PacketKeys&) = delete;

  // The next generation after a key update: the secret moves on with "quic ku"; the header key
  // stays.
  std::unique_ptr<PacketKeys> Next() const;

  // Seals len bytes at data in place and writes the tag after them (kAeadTagLen bytes of room).
  void Seal(uint64_t pn, ByteView header, uint8_t* data, size_t len);
  // The same with some of the payload taken from pieces (in order, apart, within len).
  void Seal(uint64_t pn, ByteView header, uint8_t* data, size_t len,
            std::span<const PayloadPiece> pieces);
  // Opens len bytes at data (ciphertext and tag) in place; false when the tag does not match.
  bool Open(uint64_t pn, ByteView header, uint8_t* data, size_t len);
  // The 5-byte header-protection mask of a 16-byte sample.
  void HeaderMask(const uint8_t* sample, uint8_t mask[5]);

  const tls::CipherSuite& Suite() const { return *suite_; }
  const Bytes& Secret() const { return secret_; }
  // How many packets this key may seal and how many forgeries it may see (RFC 9001 section 6.6).
  uint64_t ConfidentialityLimit() const;
  uint64_t IntegrityLimit() const;

 private:
  PacketKeys() = default;
  void Nonce(uint64_t pn, uint8_t out[12]) const;
  void Begin(int enc);
  const EVP_CIPHER* HeaderCipher() const;
  void KeyHeader();

  const tls::CipherSuite* suite_ = nullptr;
  Bytes secret_, key_, iv_, hp_;
  // Each context is keyed once; a packet sets only the nonce (a ChaCha20 sample its counter and
  // nonce). The direct contexts are used where the provider hands out its functions, the EVP
  // ones otherwise.
  detail::DirectCipher aead_direct_, hp_direct_;
  EVP_CIPHER_CTX* aead_ = nullptr;
  EVP_CIPHER_CTX* hp_ctx_ = nullptr;
  int keyed_for_ = -1;
};

// The Retry integrity tag (RFC 9001 section 5.8) of a Retry packet without its tag, for the
// client's original destination connection ID.
std::array<uint8_t, 16> RetryIntegrityTag(ByteView original_dcid, ByteView retry_without_tag);

// A 16-byte stateless reset token for a connection ID under a static key: the same key gives
// the same token after a restart, so that a restarted server can reset connections it forgot.
std::array<uint8_t, 16> StatelessResetToken(ByteView key, ByteView cid);

}  // namespace torvane::transport::quic
