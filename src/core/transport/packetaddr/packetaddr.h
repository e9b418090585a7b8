#pragma once
// The packet-address encoding of UDP: a UDP session opened towards the reserved name below
// carries datagrams for any address, each with its address in front:
//
//   port (2, big-endian) | address type (1 IPv4, 2 IPv6) | address (4 or 16) | payload
//
// Only IP addresses travel (the client resolves names first).
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::packetaddr {

inline constexpr std::string_view kDomain = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPort = 443;

extern const Error ErrBadAddress;  // "packet-addr: invalid address"

// The datagram for `to` (an IP address with port); ErrBadAddress for any other address.
Result<std::vector<uint8_t>> Encode(const net::Addr& to, std::span<const uint8_t> payload);
// The address in front of a datagram and where its payload begins.
Result<std::pair<net::Addr, size_t>> Decode(std::span<const uint8_t> datagram);

// Either end: reads take the address off each datagram of inner, writes put it on; inner's own
// addresses are not looked at, and its writes all go to inner_remote (the session's address).
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::PacketConnPtr inner, net::Addr inner_remote)
      : inner_(std::move(inner)), inner_remote_(std::move(inner_remote)), buf_(65535 + 64) {}

  // A datagram whose address is malformed is skipped.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return inner_; }

 private:
  net::PacketConnPtr inner_;
  net::Addr inner_remote_;
  Mutex read_mu_;
  std::vector<uint8_t> buf_;
};

}  // namespace torvane::transport::packetaddr
