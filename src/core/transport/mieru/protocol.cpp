/*
 * Derives keys that change with time, makes nonces that carry a user hint, seals and opens data,
 * and packs segment metadata into 32 bytes. HashPassword feeds DeriveKey or KeysAround, whose keys
 * go to Seal and Open along with a nonce from NewNonce that NextNonce advances in place.
 * Metadata::Encode yields the bytes to seal, and Metadata::Decode checks the bytes once opened.
 * Apart from the one-time sodium setup, the functions keep no state, so callers hold the keys and
 * nonces.
 */
#include "core/transport/mieru/protocol.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace torvane::transport::mieru {

namespace {

// Integers go out big-endian, byte by byte, because fields such as the one at offset 15 are not
// aligned.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened first, since shifting a promoted int by 24 could reach its sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void EnsureSodium() {
  // A static local is initialised once, even with several threads. sodium_init returns 1 when
  // already set up, so just negative values are failures.
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("sodium_init failed");
}

// Hashes the parts as if joined in order; an omitted part adds nothing.
Hash Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {},
            std::span<const uint8_t> c = {}) {
  EnsureSodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
  crypto_hash_sha256_update(&st, c.data(), c.size());
  Hash h;
  crypto_hash_sha256_final(&st, h.data());
  return h;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

Hash HashPassword(std::string_view user, std::string_view password) {
  const uint8_t zero = 0;
  // The zero byte separates the parts, so password "ab" with user "c" hashes differently from "a"
  // with "bc". The password goes first, unlike in the parameter list.
  return Sha256(Bytes(password), {&zero, 1}, Bytes(user));
}

Hash TimeSalt(int64_t unix_seconds) {
  // Rounded to the nearest multiple of two minutes.
  const int64_t half = kKeyRefreshSeconds / 2;
  // Adding half before the truncating division rounds to the nearest step: 179 gives 120, while
  // 180 gives 240. Times too far below zero are clamped to zero.
  int64_t rounded = (unix_seconds + half) / kKeyRefreshSeconds * kKeyRefreshSeconds;
  if (unix_seconds + half < 0) rounded = 0;
  uint8_t be[8];
  for (int i = 0; i < 8; ++i)
    be[i] = static_cast<uint8_t>(static_cast<uint64_t>(rounded) >> (56 - 8 * i));
  return Sha256({be, 8});
}

Key DeriveKey(const Hash& hashed_password, const Hash& salt) {
  Key key;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed_password.data()),
                        static_cast<int>(hashed_password.size()), salt.data(),
                        static_cast<int>(salt.size()), kKeyRounds, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return key;
}

// For 1000 seconds the salts are those of 960, 840 and 1080. Each call runs PBKDF2 three times.
std::array<Key, 3> KeysAround(const Hash& hashed_password, int64_t unix_seconds) {
  return {DeriveKey(hashed_password, TimeSalt(unix_seconds)),
          DeriveKey(hashed_password, TimeSalt(unix_seconds - kKeyRefreshSeconds)),
          DeriveKey(hashed_password, TimeSalt(unix_seconds + kKeyRefreshSeconds))};
}

void SetUserHint(Nonce& nonce, std::string_view user) {
  const Hash h = Sha256(Bytes(user), std::span(nonce.data(), 20));
  std::memcpy(nonce.data() + 20, h.data(), 4);
}

// Four bytes can match by chance, so a match only suggests the user; Open still has to succeed
// with that user's key.
bool HasUserHint(const Nonce& nonce, std::string_view user) {
  const Hash h = Sha256(Bytes(user), std::span(nonce.data(), 20));
  return std::memcmp(nonce.data() + 20, h.data(), 4) == 0;
}

Nonce NewNonce(std::string_view user) {
  EnsureSodium();
  Nonce n;
  randombytes_buf(n.data(), n.size());
  // The random bytes must be in place first, because the hint is hashed from the first 20 and
  // overwrites the last 4.
  SetUserHint(n, user);
  return n;
}

// The hint is not recomputed, so it belongs to the fresh nonce and not to those counted up from
// it. Advance once per sealed message, since a nonce must not repeat under one key.
void NextNonce(Nonce& nonce) { sodium_increment(nonce.data(), nonce.size()); }

void Seal(const Key& key, const Nonce& nonce, std::span<const uint8_t> plain, uint8_t* out) {
  EnsureSodium();
  unsigned long long len = 0;
  // The tag follows the ciphertext in out. No additional data is bound, here or in Open.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), nullptr, 0,
                                             nullptr, nonce.data(), key.data());
}

bool Open(const Key& key, const Nonce& nonce, std::span<const uint8_t> sealed, uint8_t* out) {
  EnsureSodium();
  // Anything shorter than a tag cannot be valid. On success out receives sealed.size() - kTagSize
  // bytes; on false its content must not be used.
  if (sealed.size() < kTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(),
                                                    sealed.size(), nullptr, 0, nonce.data(),
                                                    key.data()) == 0;
}

std::array<uint8_t, kMetadataSize> Metadata::Encode() const {
  // Zero-filling covers byte 1 and the unused tail, which Decode requires to be zero.
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = type;
  PutU32(&b[2], minutes);
  PutU32(&b[6], session);
  PutU32(&b[10], seq);
  if (IsDataForm(type)) {
    PutU32(&b[14], unack_seq);
    PutU16(&b[18], window);
    b[20] = fragment;
    b[21] = prefix_len;
    PutU16(&b[22], payload_len);
    b[24] = suffix_len;
  } else {
    // The session form has no sequence window or prefix padding, so the payload length sits at 15
    // instead of 22, and prefix_len is dropped.
    b[14] = status;
    PutU16(&b[15], payload_len);
    b[17] = suffix_len;
  }
  return b;
}

std::optional<Metadata> Metadata::Decode(std::span<const uint8_t, kMetadataSize> b) {
  Metadata m;
  m.type = b[0];
  // Rejecting types above 9 first leaves just the two known layouts. Fields that the chosen layout
  // lacks keep their zero defaults.
  if (m.type > kAckServerToClient || b[1] != 0) return std::nullopt;
  m.minutes = GetU32(&b[2]);
  m.session = GetU32(&b[6]);
  m.seq = GetU32(&b[10]);
  if (IsDataForm(m.type)) {
    m.unack_seq = GetU32(&b[14]);
    m.window = GetU16(&b[18]);
    m.fragment = b[20];
    m.prefix_len = b[21];
    m.payload_len = GetU16(&b[22]);
    m.suffix_len = b[24];
    // Bytes 25 to 31 are the unused tail here; in the session form it is 18 to 31.
    if (!AllZero(&b[25], 7)) return std::nullopt;
  } else {
    m.status = b[14];
    m.payload_len = GetU16(&b[15]);
    m.suffix_len = b[17];
    if (!AllZero(&b[18], 14)) return std::nullopt;
  }
  return m;
}

uint32_t UnixMinutes(std::chrono::system_clock::time_point t) {
  // The division drops the seconds: 119 seconds is minute 1.
  return static_cast<uint32_t>(UnixSeconds(t) / 60);
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The position in the name table becomes the enum value, so both must keep the same order. The
// match is exact, including case.
std::optional<MultiplexingLevel> ParseMultiplexingLevel(std::string_view name) {
  for (size_t i = 0; i < kMultiplexingLevelNames.size(); ++i)
    if (kMultiplexingLevelNames[i] == name) return static_cast<MultiplexingLevel>(i);
  return std::nullopt;
}

std::optional<HandshakeMode> ParseHandshakeMode(std::string_view name) {
  for (size_t i = 0; i < kHandshakeModeNames.size(); ++i)
    if (kHandshakeModeNames[i] == name) return static_cast<HandshakeMode>(i);
  return std::nullopt;
}

size_t SessionsPerUnderlay(MultiplexingLevel level) {
  switch (level) {
    case MultiplexingLevel::kOff: return 1;
    case MultiplexingLevel::kMiddle: return 32;
    case MultiplexingLevel::kHigh: return 256;
    case MultiplexingLevel::kDefault:
    case MultiplexingLevel::kLow: break;
  }
  // The default and low levels, and a value outside the enum, end up here.
  return 8;
}

}  // namespace torvane::transport::mieru
