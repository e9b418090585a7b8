#pragma once
// The mieru wire protocol's building blocks: the key of a user at a time, the authenticated
// cipher with its nonces and user hints, and the 32-byte segment metadata.
//
// Keys: SHA-256 of password, 0x00 and user name is the hashed password; the time salt is SHA-256
// of the Unix time rounded to two minutes, as 8 bytes big-endian; the key is PBKDF2-SHA256 of the
// hashed password with the salt (64 rounds, 32 bytes). A receiver tries the salts of the rounded
// time and its two neighbours, so clocks two minutes apart still meet and clocks five minutes
// apart do not.
//
// Cipher: XChaCha20-Poly1305 with 24-byte nonces. The last 4 bytes of a fresh nonce are the user
// hint, the first 4 bytes of SHA-256 of the user name and the nonce's first 20 bytes, so that a
// server finds the user without trying every key.
//
// Metadata (encrypted apart from the payload, 32 bytes before the 16-byte tag):
//
//   session form (types 0-5):  type | 0 | minutes:4 | session:4 | seq:4 | status | payload len:2 |
//                              suffix padding len | 14 unused
//   data form (types 6-9):     type | 0 | minutes:4 | session:4 | seq:4 | unack seq:4 |
//                              window:2 | fragment | prefix padding len | payload len:2 |
//                              suffix padding len | 7 unused
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::transport::mieru {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
// The system clock; what a client or server uses when its configuration names no clock.
std::chrono::system_clock::time_point SystemNow();

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
inline constexpr int64_t kKeyRefreshSeconds = 120;
inline constexpr int kKeyRounds = 64;

using Key = std::array<uint8_t, kKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;
using Hash = std::array<uint8_t, 32>;

// SHA-256(password, 0x00, user name).
Hash HashPassword(std::string_view user, std::string_view password);
// The salt of the time t rounded to two minutes.
Hash TimeSalt(int64_t unix_seconds);
// PBKDF2-SHA256 of the hashed password with the salt.
Key DeriveKey(const Hash& hashed_password, const Hash& salt);
// The keys of the rounded time t and its two neighbours, the current one first.
std::array<Key, 3> KeysAround(const Hash& hashed_password, int64_t unix_seconds);

// A fresh random nonce whose last 4 bytes are the user's hint.
Nonce NewNonce(std::string_view user);
void SetUserHint(Nonce& nonce, std::string_view user);
bool HasUserHint(const Nonce& nonce, std::string_view user);
// Counts the nonce up by one (little-endian over all 24 bytes).
void NextNonce(Nonce& nonce);

// Seals plain into out (plain.size() + kTagSize bytes).
void Seal(const Key& key, const Nonce& nonce, std::span<const uint8_t> plain, uint8_t* out);
// Opens sealed (at least kTagSize bytes) into out; false when the tag does not match.
bool Open(const Key& key, const Nonce& nonce, std::span<const uint8_t> sealed, uint8_t* out);

enum Protocol : uint8_t {
  kCloseConnRequest = 0,
  kCloseConnResponse = 1,
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
};
inline bool IsDataForm(uint8_t type) { return type >= kDataClientToServer && type <= 9; }

struct Metadata {
  uint8_t type = 0;
  uint32_t minutes = 0;  // Unix time in minutes when sent
  uint32_t session = 0;
  uint32_t seq = 0;
  uint8_t status = 0;      // session form
  uint32_t unack_seq = 0;  // data form: the next sequence number the sender expects
  uint16_t window = 0;     // data form: segments the sender takes beyond unack_seq
  uint8_t fragment = 0;
  uint8_t prefix_len = 0;  // data form only
  uint16_t payload_len = 0;
  uint8_t suffix_len = 0;

  std::array<uint8_t, kMetadataSize> Encode() const;
  // nullopt for an unknown type or unused bytes that are not zero.
  static std::optional<Metadata> Decode(std::span<const uint8_t, kMetadataSize> b);
};

// The segment types as the client and as the server send them.
struct Direction {
  uint8_t data, ack;
};
inline constexpr Direction kClientSends{kDataClientToServer, kAckClientToServer};
inline constexpr Direction kServerSends{kDataServerToClient, kAckServerToClient};

// Unix minutes of a time.
uint32_t UnixMinutes(std::chrono::system_clock::time_point t);
int64_t UnixSeconds(std::chrono::system_clock::time_point t);

// What the multiplexing levels and handshake modes are called in a profile; the index is the
// value.
enum class MultiplexingLevel : int { kDefault = 0, kOff, kLow, kMiddle, kHigh };
enum class HandshakeMode : int { kDefault = 0, kStandard, kNoWait };
inline constexpr std::array<std::string_view, 5> kMultiplexingLevelNames{
    "MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW", "MULTIPLEXING_MIDDLE",
    "MULTIPLEXING_HIGH"};
inline constexpr std::array<std::string_view, 3> kHandshakeModeNames{
    "HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"};
std::optional<MultiplexingLevel> ParseMultiplexingLevel(std::string_view name);
std::optional<HandshakeMode> ParseHandshakeMode(std::string_view name);
// The most sessions one underlay carries at the level (the default is the low level).
size_t SessionsPerUnderlay(MultiplexingLevel level);

enum class TransportProtocol { kTCP, kUDP };

}  // namespace torvane::transport::mieru
