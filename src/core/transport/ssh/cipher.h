#pragma once
// The protection of SSH binary packets (RFC 4253 section 6), one object per direction:
// chacha20-poly1305@openssh.com, aes128-gcm@openssh.com and aes256-gcm@openssh.com, and the
// AES-CTR ciphers with HMAC-SHA-2 (encrypt-and-MAC or the -etm@openssh.com forms). Before the
// first key exchange ends, packets travel in the clear ("none").
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/transport/ssh/wire.h"

namespace torvane::transport::ssh {

// The largest packet accepted (length field, payload, padding and MAC): a peer that announces
// more is refused before anything is buffered for it.
inline constexpr size_t kMaxPacket = 256 * 1024 + 64;

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // The clear cipher of the first key exchange.
  static std::unique_ptr<PacketCipher> None();
  // The cipher and MAC named in the key exchange, with their keys (the MAC is ignored for the
  // AEAD ciphers); nullptr for names this side does not speak.
  static std::unique_ptr<PacketCipher> New(std::string_view cipher, std::string_view mac,
                                           ByteView key, ByteView iv, ByteView mac_key);
  // The key, IV and MAC key lengths of a cipher and MAC; false when unknown.
  static bool KeySizes(std::string_view cipher, std::string_view mac, size_t& key, size_t& iv,
                       size_t& mac_key);
  // Whether the cipher carries its own integrity (no MAC is negotiated for it).
  static bool Aead(std::string_view cipher);

  // Appends one packet carrying payload, sealed for sequence number seq.
  virtual void Seal(uint32_t seq, ByteView payload, Bytes& out) = 0;
  // The bytes of a packet's start needed to learn its length.
  virtual size_t LengthBytes() const { return 4; }
  // The packet length field of the packet at p (LengthBytes() bytes there); may decrypt them
  // in place, so it is called once per packet.
  virtual uint32_t PacketLength(uint32_t seq, uint8_t* p) = 0;
  // The MAC or tag bytes after each packet.
  virtual size_t MacLength() const { return 0; }
  // Whether a packet length is one this cipher can have produced (block alignment).
  virtual bool LengthAligned(uint32_t length) const = 0;
  // Checks and decrypts the whole packet of n bytes at p (length field to MAC) in place; false
  // when its integrity check fails.
  virtual bool Open(uint32_t seq, uint8_t* p, size_t n) = 0;
};

// The payload of an opened packet (length field, padding length, payload, padding at p);
// empty when the padding length does not fit.
bool PacketPayload(const uint8_t* p, size_t packet_length, ByteView& payload);

}  // namespace torvane::transport::ssh
