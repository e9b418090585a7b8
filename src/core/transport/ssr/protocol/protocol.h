#pragma once
// The ShadowsocksR protocols: the layer above the stream cipher that frames, pads and
// authenticates what the client sends and unframes what the server returns. "origin" passes
// everything through; "auth_sha1_v4" frames with CRC-32 and Adler-32; "auth_aes128_md5" and
// "auth_aes128_sha1" open with an AES-encrypted identity block and MAC every frame with the
// user key and a frame counter; "auth_chain_a" and "auth_chain_b" mask each frame's length with
// the previous frame's MAC, RC4-encrypt the data and place random padding where a xorshift128+
// generator seeded with that MAC says, so both ends compute it without sending it.
//
// A protocol object belongs to one adapter; each connection and packet connection works on a
// copy of it. The client identity (`AuthData`) is the adapter's, shared by its connections.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/ssr/tools/tools.h"

namespace torvane::transport::ssr::protocol {

using tools::Bytes;

struct Base {
  Bytes Key;          // the stream cipher's key
  int Overhead = 0;   // per packet of the layers below: the obfuscation's, plus the protocol's own
  std::string Param;  // "protocol-param"
  tools::Clock Now = tools::SystemUnixTime;  // the unix time of the identity blocks
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Moves the data of every whole frame of undecoded into decoded; a partial frame stays.
  virtual Error Decode(Bytes& decoded, Bytes& undecoded) = 0;
  // The data of one datagram from the server (a view into packet).
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> packet) = 0;
  // Appends the frames for data to out.
  virtual Error Encode(Bytes& out, std::span<const uint8_t> data) = 0;
  virtual Error EncodePacket(Bytes& out, std::span<const uint8_t> data) = 0;
  virtual net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) = 0;
  // The connection with this protocol over c (which already carries the stream cipher whose
  // write IV is iv).
  virtual net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// The protocol of that exact name on base, whose Overhead gets the protocol's own added;
// "protocol %s not supported" for a name not in the table.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base base);

// The client identity of an adapter: a 4-byte client id and a connection counter.
class AuthData {
 public:
  struct Copy {
    std::array<uint8_t, 4> ClientID{};
    uint32_t ConnectionID = 0;
    // 12 bytes: unix time (LE32), client id, connection id (LE32).
    void PutAuthData(Bytes& out, int64_t unix_time) const;
    // One AES-128-CBC block (zero IV) of time, client id, connection id, a and b (LE) under
    // Kdf(Base64(userKey) + salt, 16); "New cipher error: %s" is logged when it fails.
    Error PutEncryptedData(Bytes& out, std::span<const uint8_t> user_key, std::string_view salt,
                           uint16_t a, uint16_t b, int64_t unix_time) const;
  };
  // The identity of the next connection: a fresh client id and counter when the counter is 0 or
  // past 0xFF000000, then the counter counted up.
  Copy Next();

 private:
  std::mutex mu_;
  Copy state_;
};

// The head length of a first frame: by the address type that starts data (IPv4 7, domain its
// length + 4, IPv6 19, else 30) plus a draw in [0, 32), at most the data's length.
size_t GetDataLength(std::span<const uint8_t> data);

// The stream wrapper that drives a protocol: a write is encoded and sent as one write; a read
// decodes what arrived and hands out whole frames' data.
net::ConnPtr NewConn(net::ConnPtr c, std::unique_ptr<Protocol> p);
// The packet wrapper: datagrams encoded on the way out and decoded on the way in.
net::packet::EnhancePacketConnPtr NewPacketConn(net::packet::EnhancePacketConnPtr pc,
                                                std::unique_ptr<Protocol> p);

// The decoding errors, compared by identity.
extern const Error ErrAuthSHA1v4CRC32;     // "auth_sha1_v4 decode data wrong crc32"
extern const Error ErrAuthSHA1v4Length;    // "auth_sha1_v4 decode data wrong length"
extern const Error ErrAuthSHA1v4Adler32;   // "auth_sha1_v4 decode data wrong adler32"
extern const Error ErrAuthAES128MAC;       // "auth_aes128 decode data wrong mac"
extern const Error ErrAuthAES128Length;    // "auth_aes128 decode data wrong length"
extern const Error ErrAuthAES128Checksum;  // "auth_aes128 decode data wrong checksum"
extern const Error ErrAuthChainLength;     // "auth_chain decode data wrong length"
extern const Error ErrAuthChainChecksum;   // "auth_chain decode data wrong checksum"
extern const Error ErrSSRCrashingBlocked;  // "ssr crashing blocked"

// The pieces a server needs as well (the test server decodes with them).
// The padding block of R bytes: R + 1 and R random bytes when R <= 127, else 0xFF, R + 3 as a
// 16-bit number (big-endian for auth_sha1_v4, little-endian for auth_aes128) and R bytes.
void PackRandData(Bytes& out, size_t r, bool little_endian);
// The user key and id of a protocol parameter "id:key" (auth_aes128 digests key with digest;
// auth_chain takes the bytes as they are); nullopt when the parameter gives none.
struct UserData {
  Bytes UserKey;
  std::array<uint8_t, 4> UserID{};
};
// auth_chain's size lists of a key (auth_chain_b).
void InitDataSize(std::span<const uint8_t> key, std::vector<int>& list, std::vector<int>& list2);
// auth_chain_a's padding length for len after lastHash (the generator re-seeded).
int AuthChainARandLength(int len, std::span<const uint8_t> last_hash, tools::XorShift128Plus& g);
// auth_chain_b's.
int AuthChainBRandLength(int len, std::span<const uint8_t> last_hash, tools::XorShift128Plus& g,
                         const std::vector<int>& list, const std::vector<int>& list2,
                         int overhead);
// The RC4 key of auth_chain: Kdf(Base64(userKey) + Base64(hash), 16).
Bytes AuthChainRC4Key(std::span<const uint8_t> user_key, std::span<const uint8_t> hash);

}  // namespace torvane::transport::ssr::protocol
