#pragma once
// TUIC version 4 on the wire. Every command starts with the head VER (0x04) | TYPE:
//
//   Authenticate 0x00  TKN (32 bytes)
//   Connect      0x01  ADDR
//   Packet       0x02  ASSOC_ID (4) | LEN (2) | ADDR | DATA (LEN bytes)
//   Dissociate   0x03  ASSOC_ID (4)
//   Heartbeat    0x04  nothing
//   Response     0xFF  REPLY (1): 0x00 succeeded, 0xFF failed
//
// The readers of a command after its head test that the head's type is theirs ("error command
// type: %s"). Writers append to a byte buffer.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/transport/tuic/address.h"

namespace torvane::transport::tuic::v4 {

inline constexpr uint8_t kVersion = 0x04;
inline constexpr uint8_t kReplySucceeded = 0x00;
inline constexpr uint8_t kReplyFailed = 0xFF;

using Token = std::array<uint8_t, 32>;

struct CommandHead {
  uint8_t ver = kVersion;
  uint8_t type = 0;
};

struct Authenticate {
  Token tkn{};
};
struct Connect {
  Address addr;
};
struct Packet {
  uint32_t assoc_id = 0;
  Address addr;
  Bytes data;  // LEN is its length (at most 65535)
  // Head, ASSOC_ID, LEN, the address and the data.
  size_t BytesLen() const { return addr.addr.size() + data.size() + 11; }
};
struct Dissociate {
  uint32_t assoc_id = 0;
};
struct Response {
  uint8_t reply = kReplySucceeded;
  bool Succeeded() const { return reply != kReplyFailed; }
};

// The encoded size of a Packet with a 16-byte address and no data.
inline constexpr size_t kMaxPacketHeaderSize = 27;

// The token of a configured token text: the BLAKE3 hash of its bytes, 32 bytes.
Token GenTKN(std::string_view token);

Result<CommandHead> ReadCommandHead(Reader& r);
Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& h, Reader& r);
Result<Connect> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
Result<Dissociate> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Error ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<Response> ReadResponseWithHead(const CommandHead& h, Reader& r);
Result<Connect> ReadConnect(Reader& r);
Result<Packet> ReadPacket(Reader& r);
Result<Response> ReadResponse(Reader& r);

void AppendAuthenticate(Bytes& out, const Authenticate& c);
void AppendConnect(Bytes& out, const Connect& c);
// False, appending nothing, for data over 65535 bytes.
bool AppendPacket(Bytes& out, const Packet& c);
void AppendDissociate(Bytes& out, const Dissociate& c);
void AppendHeartbeat(Bytes& out);
void AppendResponse(Bytes& out, const Response& c);

}  // namespace torvane::transport::tuic::v4
