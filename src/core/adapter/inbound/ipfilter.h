#pragma once
// The client gate of the local listeners: the LAN-allowed and LAN-disallowed prefixes decide who
// may connect, the skip-auth prefixes who is let in without credentials. The executor replaces
// each list whole; readers always see one complete list.
#include <vector>

#include "core/common/net/addr.h"

namespace torvane::adapter::inbound {

void SetSkipAuthPrefixes(std::vector<net::Prefix> prefixes);
std::vector<net::Prefix> SkipAuthPrefixes();
void SetAllowedIPs(std::vector<net::Prefix> prefixes);
std::vector<net::Prefix> AllowedIPs();
void SetDisAllowedIPs(std::vector<net::Prefix> prefixes);
std::vector<net::Prefix> DisAllowedIPs();

// True when the client at addr may connect: its IP (IPv4-mapped taken as IPv4) lies in a
// LAN-allowed prefix and in no LAN-disallowed prefix. An address without an IP is refused, and
// so is every client while the allowed list is empty.
bool IsRemoteAddrAllowed(const net::Addr& addr);
// True when the client's IP lies in a skip-auth prefix.
bool SkipAuthRemoteAddr(const net::Addr& addr);

// False for an empty list or an invalid IP; the IP is tested unmapped and without its zone.
bool PrefixesContains(const std::vector<net::Prefix>& prefixes, const net::IP& ip);

}  // namespace torvane::adapter::inbound
