#pragma once
// STUN Binding (RFC 8489) for the rendezvous mode: the public address of a UDP socket as a STUN
// server sees it. A request is 20 bytes (type 0x0001, the magic cookie, a random transaction id);
// the answer's XOR-MAPPED-ADDRESS (or the older MAPPED-ADDRESS) is the address. On a socket that
// also carries QUIC, `StunDemuxConn` takes the answers out before QUIC reads.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace torvane::transport::hysteria2 {

using StunTxID = std::array<uint8_t, 12>;
inline constexpr uint16_t kStunDefaultPort = 3478;

// A Binding request with a fresh random transaction id (stored in id).
std::vector<uint8_t> EncodeStunBindingRequest(StunTxID& id);
// Whether b has the shape of a STUN message (two zero bits, the magic cookie, a length that
// fits): how the demultiplexer tells STUN from QUIC and obfuscated datagrams.
bool LooksLikeStun(std::span<const uint8_t> b);

struct StunBindingResponse {
  StunTxID id{};
  net::AddrPort mapped;
};
// A Binding success response with a mapped address; nullopt for anything else (a malformed
// message, an error response, a response without an address).
std::optional<StunBindingResponse> ParseStunBindingResponse(std::span<const uint8_t> b);

// The STUN servers' host:port (3478 when a server names no port).
std::string StunServerAddress(const std::string& server);

// A packet connection whose STUN answers to its own queries are taken out of the read path;
// everything else reads through unchanged. Queries go out on the same socket, so the answer
// shows the socket's mapping in the NAT.
class StunDemuxConn final : public net::PacketConn {
 public:
  explicit StunDemuxConn(net::PacketConnPtr inner);
  ~StunDemuxConn() override;

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  Error Close() override;
  net::Addr LocalAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // The mapped address reported by server (an address with a port), asked up to three times
  // within timeout; the socket must be read meanwhile (by QUIC, or by ReadFrom of a caller).
  Result<net::AddrPort> Query(const net::AddrPort& server, Duration timeout);
  const net::PacketConnPtr& Inner() const { return inner_; }

  struct Pending;

 private:
  const net::PacketConnPtr inner_;
  std::shared_ptr<Pending> pending_;
};

// Asks each server in turn on a socket that nobody else reads (a client's before its QUIC
// dial) and gives the distinct mapped addresses found; an error when none answered.
Result<std::vector<net::AddrPort>> StunDiscover(net::PacketConn& pc,
                                                const std::vector<net::AddrPort>& servers,
                                                Duration timeout_each);

}  // namespace torvane::transport::hysteria2
