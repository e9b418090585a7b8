#pragma once
// The Shadowsocks AEAD stream and packets. Each direction of a stream starts with a random salt;
// the subkey is HKDF-SHA1(psk, salt, "ss-subkey"), and the data follows as sealed chunks:
// a sealed 2-byte length (at most 0x3FFF), then the sealed payload, the nonce a little-endian
// counter from zero that advances after every seal and open. A packet is a fresh salt and one
// payload sealed with the all-zero nonce.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/shadowsocks/primitives.h"

namespace torvane::transport::shadowsocks::shadowaead {

extern const Error ErrZeroLengthChunk;  // "zero chunk"
extern const Error ErrPacketTooShort;   // "short packet"
// "key size error: need N bytes"
Error KeySizeError(int size);
// "crypto/aes: invalid key size N"
Error AesKeySizeError(size_t size);

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPayload = 0x3FFF;
// The largest salt (the key size of aez-384) and nonce (aegis-256).
inline constexpr size_t kMaxSaltSize = 48;
inline constexpr size_t kMaxNonceSize = 32;

// What the stream and the packets need from a cipher: the AEADs for a salt and the sizes.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual AeadPtr Decrypter(std::span<const uint8_t> salt) const = 0;
  virtual AeadPtr Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// The constructors of the cipher table, from the pre-shared key.
Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk);
// The same construction as XChacha20Poly1305: the name is an alias on the wire.
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk);
// The methods over the ciphers of common/crypto: salt as long as the key, nonce a little-endian
// counter of the cipher's nonce size, 16-byte tags.
Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk);          // 16 or 32
Result<CipherPtr> AEGIS128L(std::span<const uint8_t> psk);          // 16
Result<CipherPtr> AEGIS256(std::span<const uint8_t> psk);           // 32
Result<CipherPtr> AEZ384(std::span<const uint8_t> psk);             // 48
Result<CipherPtr> DeoxysII256128(std::span<const uint8_t> psk);     // 32
Result<CipherPtr> LEAGCM(std::span<const uint8_t> psk);             // 16, 24 or 32
Result<CipherPtr> Ascon128(std::span<const uint8_t> psk);           // 16
Result<CipherPtr> Ascon128a(std::span<const uint8_t> psk);          // 16
Result<CipherPtr> Rabbit128Poly1305(std::span<const uint8_t> psk);  // 16

// Increments a little-endian counter in place (the chunk nonce).
void Increment(std::span<uint8_t> nonce);

extern const Error ErrRepeatedSalt;  // "repeated salt"

// The salts a server has seen (read from clients and sent itself), so that a recorded stream
// replayed to it is refused. It remembers the last 2 x `generation` salts: when the current set
// is full it becomes the previous one and a new set starts.
class SaltFilter {
 public:
  explicit SaltFilter(size_t generation = 1 << 16) : generation_(generation) {}
  // False when salt was seen before; adds it either way.
  bool CheckAndAdd(std::span<const uint8_t> salt);

 private:
  size_t generation_;
  std::mutex mu_;  // short sections, never across a wait
  std::unordered_set<std::string> current_, previous_;
};
using SaltFilterPtr = std::shared_ptr<SaltFilter>;

// What a stream over this format may do beyond Shadowsocks: Snell ends each request of a reused
// stream with the zero chunk (a sealed length of 0 and no payload).
struct StreamOptions {
  // A zero-length write sends the zero chunk, and a zero chunk read is that read's
  // ErrZeroLengthChunk without ending the stream; each read hands out at most one chunk's
  // payload, so that a chunk is a message (one datagram, one request header).
  bool ZeroChunkMarker = false;
};

// The AEAD stream over c. Nothing is sent or read until the first write or read. A zero-length
// write sends nothing (unless the options say otherwise). With a filter, a salt read that was
// seen before fails the read with ErrRepeatedSalt, and the salt this end sends is remembered.
net::ConnPtr NewConn(net::ConnPtr c, CipherPtr cipher, SaltFilterPtr filter = nullptr,
                     StreamOptions options = {});

// Builds a packet (salt, sealed plaintext) at the start of dst.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher);
// Opens packet into dst; the plaintext is a prefix of dst. dst may be packet itself shifted by
// the salt (opening in place).
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> packet,
                                  const Cipher& cipher);

// Datagrams sealed on the way out and opened on the way in; a datagram that fails to open is
// that read's error and the connection goes on.
net::packet::EnhancePacketConnPtr NewPacketConn(net::packet::EnhancePacketConnPtr pc,
                                                CipherPtr cipher);

}  // namespace torvane::transport::shadowsocks::shadowaead
