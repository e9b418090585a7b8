#pragma once
// The wire form of the OpenVPN control channel: the opcode byte (opcode in the high 5 bits, key
// id in the low 3), control packets in plain form, and tls-crypt, which wraps a control packet
// with AES-256-CTR for secrecy and HMAC-SHA256 for authenticity under a 2048-bit static key.
//
//   plain:     op|kid  session(8)  n  ack ids(4n)  [ack session(8) if n>0]  [msg id(4)  payload]
//   tls-crypt: op|kid  session(8)  packet id(4)  net time(4)  tag(32)  AES-256-CTR(body)
//
// The tag is HMAC-SHA256 over the first 17 bytes and the plain body; the counter block starts as
// the tag's first 16 bytes. Everything here is a pure function of its inputs.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/openvpn/config.h"

namespace torvane::transport::openvpn {

enum class Opcode : uint8_t {
  HardResetClientV1 = 1,
  HardResetServerV1 = 2,
  SoftResetV1 = 3,
  ControlV1 = 4,
  AckV1 = 5,
  DataV1 = 6,
  HardResetClientV2 = 7,
  HardResetServerV2 = 8,
  DataV2 = 9,
  HardResetClientV3 = 10,
  ControlWkcV1 = 11,
};

// "P_CONTROL_V1" and the like; "P_UNKNOWN" for 0 and 12 to 255.
std::string OpcodeName(Opcode op);
inline std::string ToString(Opcode op) { return OpcodeName(op); }
bool IsControl(Opcode op);
bool HasMessageID(Opcode op);

// The first byte of a packet, and back.
inline uint8_t OpcodeKeyID(Opcode op, uint8_t key_id) {
  return static_cast<uint8_t>(static_cast<uint8_t>(op) << 3 | (key_id & 7));
}
inline Opcode OpcodeOf(uint8_t first) { return static_cast<Opcode>(first >> 3); }
inline uint8_t KeyIDOf(uint8_t first) { return first & 7; }

using SessionID = std::array<uint8_t, 8>;
inline bool IsZero(const SessionID& s) { return s == SessionID{}; }
// Eight bytes of the system's secure random source.
Result<SessionID> NewSessionID();

struct ControlPacket {
  openvpn::Opcode Opcode = openvpn::Opcode::ControlV1;
  uint8_t KeyID = 0;
  SessionID LocalSession{};
  std::vector<uint32_t> AckIDs;  // at most 255
  SessionID AckRemoteSession{};  // travels only with acknowledgements
  uint32_t MessageID = 0;        // travels only for opcodes that carry one
  Bytes Payload;                 // likewise

  // The body (everything after the 9-byte header).
  Result<Bytes> EncodePlain() const;
};

class TLSCrypt;
using TLSCryptPtr = std::shared_ptr<const TLSCrypt>;

// The whole packet, wrapped when crypt is given (packet id and net time are used only then).
Result<Bytes> Encode(const ControlPacket& p, const TLSCrypt* crypt, uint32_t packet_id,
                     uint32_t net_time);

struct DecodedControl {
  ControlPacket Packet;
  uint32_t PacketID = 0;  // tls-crypt's; 0 without it
  uint32_t NetTime = 0;
};
// A received packet; the body is parsed for the opcode of its first byte.
Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, ByteView packet);
// Parses a body into p's acknowledgements, message id and payload for p.Opcode.
Error DecodeControlPlain(ByteView body, ControlPacket& p);

// The four 32-byte keys of a 256-byte static key, split for one side. Read-only once made.
class TLSCrypt {
 public:
  static constexpr size_t kOverhead = 8 + 32;  // packet id, net time and tag beside the header
  static constexpr size_t kHeader = 9;

  static Result<TLSCryptPtr> New(ByteView key, bool client);

  // header (9 bytes) | packet id | net time | tag | encrypted body.
  Result<Bytes> Wrap(ByteView header, uint32_t packet_id, uint32_t net_time, ByteView body) const;
  struct Unwrapped {
    std::array<uint8_t, 9> Header;
    uint32_t PacketID = 0, NetTime = 0;
    Bytes Body;
  };
  Result<Unwrapped> Unwrap(ByteView packet) const;

 private:
  std::array<uint8_t, 32> encrypt_cipher_, encrypt_hmac_, decrypt_cipher_, decrypt_hmac_;
};

}  // namespace torvane::transport::openvpn
