#pragma once
// bcrypt_pbkdf, the key derivation that protects private keys in the OpenSSH form: PBKDF2's
// shape with SHA-512 and the bcrypt hash (64 rounds of the expensive Blowfish key schedule per
// block) in place of HMAC, and the output bytes spread across the blocks.
#include <cstdint>
#include <span>
#include <string_view>

namespace torvane::transport::ssh {

// Fills key; false for the inputs the function refuses (empty password, salt or key, no
// rounds, a key above 1024 bytes).
bool BcryptPbkdf(std::string_view password, std::span<const uint8_t> salt, std::span<uint8_t> key,
                 unsigned rounds);

// The first words of Blowfish's initial state (the fraction of pi in hexadecimal), for tests:
// P-array word i for i < 18, then the S-boxes.
uint32_t BlowfishInitialWord(size_t i);

}  // namespace torvane::transport::ssh
