#pragma once
// AmneziaWG's reshaping of WireGuard messages on the wire, from its published description:
//
// - jc junk datagrams of jmin to jmax random bytes go out before every handshake initiation;
// - s1, s2, s3 and s4 random bytes go in front of initiations, responses, cookie replies and
//   transport messages;
// - the message kinds 1 to 4 are written as h1 to h4: one value, or a range "lo-hi" from which
//   each message draws its value (received ones are told apart by their range and length);
// - i1 to i5 are signature packets sent before the junk of each initiation, built from tags:
//   <b 0xHEX> bytes, <r N> N random bytes, <rc N> N random letters, <rd N> N random digits,
//   <t> the time as 32-bit seconds, <c> a 32-bit packet counter.
//
// j1 to j3 and itime, which that description no longer defines, are accepted and do nothing.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::transport::wireguard {

struct HeaderRange {
  uint32_t Lo = 0, Hi = 0;
  bool Contains(uint32_t v) const { return v >= Lo && v <= Hi; }
};

// One piece of a signature packet.
struct SignatureTag {
  enum Kind { kBytes, kRandom, kRandomChars, kRandomDigits, kTimestamp, kCounter } kind = kBytes;
  std::vector<uint8_t> bytes;  // kBytes
  size_t size = 0;             // the random ones
};
using SignaturePacket = std::vector<SignatureTag>;

// Parses "<b 0x...><r 10>..."; the error names the fault.
Result<SignaturePacket> ParseSignaturePacket(std::string_view text);
// The packet's bytes; counter for <c>, seconds since the epoch for <t>.
std::vector<uint8_t> ExpandSignaturePacket(const SignaturePacket& p, uint32_t counter,
                                           uint32_t unix_seconds);

struct AmneziaConfig {
  int Jc = 0, Jmin = 0, Jmax = 0;
  std::array<int, 4> S{};                                          // s1..s4
  std::array<HeaderRange, 4> H{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};  // h1..h4
  std::array<std::string, 5> I;                                    // i1..i5, as written
  std::array<SignaturePacket, 5> ISig;                             // parsed
  std::array<std::string, 3> J;                                    // inert
  int64_t Itime = 0;                                               // inert

  // Whether the messages differ from plain WireGuard at all.
  bool Shaped() const;
  // The header values draw apart and leave room for the prefixes; the error names the fault.
  Error Check() const;
};

// Sets one key of the configuration text ("jc", "h1", "i3", ...). False when the key is none
// of AmneziaWG's; an error for a value it refuses.
Result<bool> SetAmneziaKey(AmneziaConfig& c, std::string_view key, std::string_view value);
// The keys that differ from the defaults, in the order of the configuration text.
std::string AmneziaIpcGet(const AmneziaConfig& c);

}  // namespace torvane::transport::wireguard
