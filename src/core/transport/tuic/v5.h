#pragma once
// TUIC version 5 on the wire. Every command starts with the head VER (0x05) | TYPE:
//
//   Authenticate 0x00  UUID (16) | TOKEN (32)
//   Connect      0x01  ADDR
//   Packet       0x02  ASSOC_ID (2) | PKT_ID (2) | FRAG_TOTAL (1) | FRAG_ID (1) | SIZE (2) |
//                      ADDR | DATA (SIZE bytes)
//   Dissociate   0x03  ASSOC_ID (2)
//   Heartbeat    0x04  nothing
//
// The address may be the one byte 0xFF (none): fragments after the first carry it. TOKEN is
// the TLS exporter's 32 bytes for the label of the 16 raw UUID bytes and the context of the
// user's password, so the password never travels.
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/runtime/time.h"
#include "core/transport/tuic/address.h"

namespace torvane::transport::quic {
class Connection;
}

namespace torvane::transport::tuic::v5 {

inline constexpr uint8_t kVersion = 0x05;

using Uuid = std::array<uint8_t, 16>;
using Token = std::array<uint8_t, 32>;

struct CommandHead {
  uint8_t ver = kVersion;
  uint8_t type = 0;
};

struct Authenticate {
  Uuid uuid{};
  Token token{};
};
struct Connect {
  Address addr;
};
struct Packet {
  uint16_t assoc_id = 0;
  uint16_t pkt_id = 0;
  uint8_t frag_total = 1;
  uint8_t frag_id = 0;
  Address addr;
  Bytes data;  // SIZE is its length (at most 65535)
  size_t BytesLen() const { return addr.addr.size() + data.size() + 13; }
};
struct Dissociate {
  uint16_t assoc_id = 0;
};

// The encoded size of a Packet with a 16-byte address and no data.
inline constexpr size_t kMaxPacketHeaderSize = 29;
// The largest fragment payload the adapter allows: 1197 less the header.
inline constexpr size_t kMaxFragmentPayload = 1197 - kMaxPacketHeaderSize;

// The exporter's token of a user, or its error.
Result<Token> GenToken(const quic::Connection& conn, const Uuid& uuid, std::string_view password);

Result<CommandHead> ReadCommandHead(Reader& r);
Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& h, Reader& r);
Result<Connect> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
Result<Dissociate> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Error ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<Connect> ReadConnect(Reader& r);
Result<Packet> ReadPacket(Reader& r);

void AppendAuthenticate(Bytes& out, const Authenticate& c);
void AppendConnect(Bytes& out, const Connect& c);
// False, appending nothing, for data over 65535 bytes.
bool AppendPacket(Bytes& out, const Packet& c);
void AppendDissociate(Bytes& out, const Dissociate& c);
void AppendHeartbeat(Bytes& out);

// The datagrams of a packet split into fragments of frag_size data bytes: FRAG_TOTAL the
// count, FRAG_ID the index, the address on the first only (0xFF after it). A frag_size of 0
// or less, a count over 255 or data over 65535 bytes cannot be described by the fields: the
// too-large datagram error carrying max_report then (nothing is sent).
Result<std::vector<Bytes>> Fragment(const Packet& p, long frag_size, size_t max_report);
// Sends Fragment's datagrams one by one; the first error ends the sending.
Error FragWriteNative(quic::Connection& conn, const Packet& p, long frag_size, size_t max_report);

// Reassembly of fragmented packets, keyed by a number the owner chooses (the PKT_ID, or the
// association and PKT_ID together). A partial packet is forgotten 10 s after its last fragment;
// the bytes of all partial packets held stay under a bound, the least recently fed dropped
// first, so one sender cannot make the receiver hold more.
class DeFragger {
 public:
  static constexpr size_t kDefaultMaxBytes = 4 << 20;
  static constexpr Duration kMaxAge = std::chrono::seconds(10);

  explicit DeFragger(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // A whole packet when p is whole or completes one; nullopt while fragments are missing and
  // for an out-of-range or duplicate fragment.
  std::optional<Packet> Feed(Packet p, uint32_t key, TimePoint now = Now());
  std::optional<Packet> Feed(Packet p) {
    uint32_t key = p.pkt_id;
    return Feed(std::move(p), key);
  }

  size_t HeldBytes() const;
  size_t Partials() const;

 private:
  struct Bag {
    uint32_t key = 0;
    std::vector<std::optional<Packet>> frags;
    size_t count = 0;
    size_t bytes = 0;
    TimePoint expiry;
  };
  static size_t Cost(const Packet& p) { return p.data.size() + p.addr.addr.size() + 64; }
  void Remove(std::list<Bag>::iterator it);
  void Expire(TimePoint now);

  mutable std::mutex mu_;
  size_t max_bytes_;
  size_t held_ = 0;
  std::list<Bag> lru_;  // least recently fed first
  std::unordered_map<uint32_t, std::list<Bag>::iterator> index_;
};

}  // namespace torvane::transport::tuic::v5
