/*
 * Decides from a client's IP whether it may connect and whether it needs credentials. A setter
 * builds a new immutable prefix list and swaps its pointer in atomically; a check loads that
 * pointer and scans the snapshot, so no lock is held during the scan. The one-argument checks
 * fetch the running core's lists and hand them to the two-argument forms, which do the work.
 */
#include "core/listener/inbound/ipfilter.h"

#include <atomic>

#include "core/constant/metadata.h"

namespace torvane::adapter::inbound {

namespace {
using PrefixList = std::shared_ptr<const std::vector<net::Prefix>>;
}  // namespace

// Each pointer starts at an empty list rather than null, because readers dereference what they
// load without a check.
struct ClientLists {
  std::atomic<PrefixList> skip_auth{std::make_shared<const std::vector<net::Prefix>>()};
  std::atomic<PrefixList> allowed{std::make_shared<const std::vector<net::Prefix>>()};
  std::atomic<PrefixList> disallowed{std::make_shared<const std::vector<net::Prefix>>()};
};

std::shared_ptr<ClientLists> NewClientLists() { return std::make_shared<ClientLists>(); }

utils::CurrentSlot<ClientLists>& ClientListsSlot() {
  // Never destroyed: accept loops may still read it while the process ends.
  static auto* slot = new utils::CurrentSlot<ClientLists>(NewClientLists);
  return *slot;
}

// The const view lets a listener load the lists but not store into them.
ClientListsPtr CurrentClientLists() { return ClientListsSlot().Get(); }

namespace {

void Store(std::atomic<PrefixList>& list, std::vector<net::Prefix> prefixes) {
  list.store(std::make_shared<const std::vector<net::Prefix>>(std::move(prefixes)));
}

// The client's IP as a destination would be read from the address; invalid when unreadable.
net::IP ClientIP(const net::Addr& addr) {
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr)) return {};
  return scratch.DstIP;
}

}  // namespace

void SetSkipAuthPrefixes(std::vector<net::Prefix> prefixes) {
  Store(ClientListsSlot().Get()->skip_auth, std::move(prefixes));
}
std::vector<net::Prefix> SkipAuthPrefixes() { return *ClientListsSlot().Get()->skip_auth.load(); }
void SetAllowedIPs(std::vector<net::Prefix> prefixes) {
  Store(ClientListsSlot().Get()->allowed, std::move(prefixes));
}
std::vector<net::Prefix> AllowedIPs() { return *ClientListsSlot().Get()->allowed.load(); }
void SetDisAllowedIPs(std::vector<net::Prefix> prefixes) {
  Store(ClientListsSlot().Get()->disallowed, std::move(prefixes));
}
std::vector<net::Prefix> DisAllowedIPs() { return *ClientListsSlot().Get()->disallowed.load(); }

bool PrefixesContains(const std::vector<net::Prefix>& prefixes, const net::IP& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  net::IP plain = ip.Unmap().WithZone("");
  for (const net::Prefix& p : prefixes) {
    if (p.Contains(plain)) return true;
  }
  return false;
}

bool IsRemoteAddrAllowed(const ClientLists& lists, const net::Addr& addr) {
  net::IP ip = ClientIP(addr);
  if (!ip.IsValid()) return false;
  // The loaded pointer is a temporary that lives until the call returns, which keeps this list
  // alive through the scan even if a setter replaces it meanwhile.
  if (!PrefixesContains(*lists.allowed.load(), ip)) return false;
  return !PrefixesContains(*lists.disallowed.load(), ip);
}

bool IsRemoteAddrAllowed(const net::Addr& addr) {
  return IsRemoteAddrAllowed(*ClientListsSlot().Get(), addr);
}

bool SkipAuthRemoteAddr(const ClientLists& lists, const net::Addr& addr) {
  net::IP ip = ClientIP(addr);
  return PrefixesContains(*lists.skip_auth.load(), ip);
}

bool SkipAuthRemoteAddr(const net::Addr& addr) {
  return SkipAuthRemoteAddr(*ClientListsSlot().Get(), addr);
}

}  // namespace torvane::adapter::inbound
