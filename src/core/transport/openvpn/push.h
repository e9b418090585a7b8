#pragma once
// The server's pushed options: "PUSH_REPLY,opt,opt,..." with the tunnel addresses ("ifconfig",
// "ifconfig-ipv6"), routes, DNS servers ("dhcp-option DNS"), the peer id of the data channel
// and two flags. Other options (cipher, topology, ping, route-gateway ...) are ignored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"

namespace torvane::transport::openvpn {

struct PushReply {
  std::string Raw;                   // the whole reply text
  std::vector<net::Prefix> Prefixes; // tunnel addresses with their prefix lengths, in order
  std::vector<net::Prefix> Routes;
  std::vector<net::IP> DNS;
  uint32_t PeerID = 0xFFFFFF;        // 0xFFFFFF: not pushed
  bool Redirect = false;
  bool BlockIPv6 = false;
};

// One reply: it must begin with "PUSH_REPLY" and name at least one interface address.
Result<PushReply> ParsePushReply(std::string_view text);
// The options of one reply (or of one part of a reply sent in parts) added to reply, without
// the address check. *continued (when given) is true when the part says "push-continuation 2"
// (more parts follow).
Error ParsePushOptions(std::string_view text, PushReply& reply, bool* continued = nullptr);
// The reply complete: "openvpn push reply missing ifconfig address" without an address.
Error CheckPushReply(const PushReply& reply);

// The options of a reply text, "PUSH_REPLY" dropped, blanks trimmed, empty ones dropped.
std::vector<std::string> SplitPushOptions(std::string_view text);
Result<net::Prefix> ParseIPv4Ifconfig(std::string_view address, std::string_view mask);
Result<net::Prefix> ParseIPv4Route(std::string_view network, std::string_view mask);
// Leading one bits of a mask; -1 when they are not contiguous.
int IPv4MaskSize(const net::IP& mask);

}  // namespace torvane::transport::openvpn
