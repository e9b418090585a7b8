#pragma once
// Address conversions, the DTLS master secret, and the packet and DNS reading that dynamic
// split routes need.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::sslvpn::utils {

// "ADDRESS/BITS" from a dotted address and a dotted netmask. A mask that is not a contiguous
// IPv4 netmask, or an address that is not IPv4, is an error: it would otherwise count as /0.
Result<std::string> IpMask2CIDR(const std::string& address, const std::string& mask);
// The same from "ADDRESS/NETMASK"; a text without "/" is an error.
Result<std::string> IpMaskToCIDR(const std::string& text);

struct Prefix4 {
  std::string Address;  // the network, host bits cleared
  int Bits = 0;
};
Result<Prefix4> ParsePrefix4(const std::string& cidr);

// 48 bytes: 0xFE, 0xFD, then 46 bytes from the system's random source.
Result<std::vector<uint8_t>> MakeMasterSecret();
std::string Hex(std::span<const uint8_t> b);

struct PacketPorts {
  std::string Src, Dst;
  uint16_t SrcPort = 0, DstPort = 0;
};
// The addresses and ports of an IPv4 packet; none when it is too short for them.
std::optional<PacketPorts> ResolvePacket(std::span<const uint8_t> packet);

struct DnsAnswer {
  std::string Name;  // the first question's name, without the final dot
  uint16_t AnswerCount = 0;
  std::vector<std::string> A;  // addresses of the A answers, in order
};
// The DNS message of an IPv4 UDP packet; none without one or without a question.
std::optional<DnsAnswer> ReadDnsAnswer(std::span<const uint8_t> packet);

}  // namespace torvane::sslvpn::utils
