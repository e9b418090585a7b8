#pragma once
// The client gate of the local listeners: the LAN-allowed and LAN-disallowed prefixes decide who
// may connect, the skip-auth prefixes who is let in without credentials. The executor replaces
// each list whole; readers always see one complete list.
//
// The lists belong to one core (see hub::Core): the setters and the one-argument checks act on
// the running core's. A listener keeps the lists of the core that started it and judges its
// clients by them, so that a core made on top of it neither opens nor closes its gate. A process
// without a core gets one set made at first use.
#include <memory>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/utils/current.h"

namespace torvane::adapter::inbound {

struct ClientLists;  // ipfilter.cpp
std::shared_ptr<ClientLists> NewClientLists();
utils::CurrentSlot<ClientLists>& ClientListsSlot();
using ClientListsPtr = std::shared_ptr<const ClientLists>;
// The running core's lists, for a listener to keep.
ClientListsPtr CurrentClientLists();

void SetSkipAuthPrefixes(std::vector<net::Prefix> prefixes);
std::vector<net::Prefix> SkipAuthPrefixes();
void SetAllowedIPs(std::vector<net::Prefix> prefixes);
std::vector<net::Prefix> AllowedIPs();
void SetDisAllowedIPs(std::vector<net::Prefix> prefixes);
std::vector<net::Prefix> DisAllowedIPs();

// True when the client at addr may connect: its IP (IPv4-mapped taken as IPv4) lies in a
// LAN-allowed prefix and in no LAN-disallowed prefix. An address without an IP is refused, and
// so is every client while the allowed list is empty.
bool IsRemoteAddrAllowed(const ClientLists& lists, const net::Addr& addr);
bool IsRemoteAddrAllowed(const net::Addr& addr);
// True when the client's IP lies in a skip-auth prefix.
bool SkipAuthRemoteAddr(const ClientLists& lists, const net::Addr& addr);
bool SkipAuthRemoteAddr(const net::Addr& addr);

// False for an empty list or an invalid IP; the IP is tested unmapped and without its zone.
bool PrefixesContains(const std::vector<net::Prefix>& prefixes, const net::IP& ip);

}  // namespace torvane::adapter::inbound
