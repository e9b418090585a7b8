#pragma once
// Decryption of age-encrypted texts in their ASCII armour (configurations, subscriptions), with
// X25519 identities as age-keygen writes them. Written here over libsodium (X25519,
// ChaCha20-Poly1305) and OpenSSL (HKDF-SHA-256, HMAC-SHA-256).
//
// Everything is checked before any plain text is returned: the armour strictly (line lengths,
// canonical base64, nothing but white space around it), the header and its MAC, and every
// payload chunk with its tag; damaged, cut or extended data fails as a whole and never yields a
// partial plain text. A passphrase (scrypt) file finds no identity here.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::age {

inline constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view kArmorFooter = "-----END AGE ENCRYPTED FILE-----";

// "no identity matched any of the recipients"
extern const Error ErrNoIdentityMatch;
// "no identities specified"
extern const Error ErrNoIdentities;

// Whether data starts with the armour header line.
bool IsArmored(std::span<const uint8_t> data);

// Armoured data decrypted with the identities (each text holds one or more "AGE-SECRET-KEY-1..."
// lines; blank lines and "#" comments are skipped); any other data comes back unchanged.
Result<std::vector<uint8_t>> DecryptBytes(std::span<const uint8_t> data,
                                          const std::vector<std::string>& identities);

// The 32-byte X25519 secret of one identity line.
Result<std::vector<uint8_t>> ParseX25519Identity(std::string_view line);

}  // namespace torvane::age
