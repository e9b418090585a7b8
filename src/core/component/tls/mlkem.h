#pragma once
// ML-KEM-768 (FIPS 203), for the X25519MLKEM768 key share of TLS: key generation from a seed,
// encapsulation and decapsulation. SHA-3 and SHAKE come from libcrypto.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/component/tls/wire.h"

namespace torvane::tls::mlkem {

inline constexpr size_t kPublicKeySize = 1184;
inline constexpr size_t kSecretKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;

struct KeyPair {
  Bytes public_key;  // ek
  Bytes secret_key;  // dk
};

// ML-KEM.KeyGen_internal(d, z) from the 64-byte seed d || z.
KeyPair KeyGen(std::span<const uint8_t, 64> seed);
// ML-KEM.Encaps_internal(ek, m); nullopt for an encapsulation key that fails the modulus check.
std::optional<std::pair<Bytes, Bytes>> Encapsulate(ByteView public_key,
                                                   std::span<const uint8_t, 32> m);
// ML-KEM.Decaps(dk, c): the shared secret (the implicit-rejection value for a forged c); empty
// when a length is wrong.
Bytes Decapsulate(ByteView secret_key, ByteView ciphertext);

}  // namespace torvane::tls::mlkem
