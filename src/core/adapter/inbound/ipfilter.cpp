#include "core/adapter/inbound/ipfilter.h"

#include <atomic>
#include <memory>

#include "core/constant/metadata.h"

namespace torvane::adapter::inbound {

namespace {

using PrefixList = std::shared_ptr<const std::vector<net::Prefix>>;

struct Lists {
  std::atomic<PrefixList> skip_auth{std::make_shared<const std::vector<net::Prefix>>()};
  std::atomic<PrefixList> allowed{std::make_shared<const std::vector<net::Prefix>>()};
  std::atomic<PrefixList> disallowed{std::make_shared<const std::vector<net::Prefix>>()};
};

Lists& L() {
  static Lists lists;
  return lists;
}

void Store(std::atomic<PrefixList>& slot, std::vector<net::Prefix> prefixes) {
  slot.store(std::make_shared<const std::vector<net::Prefix>>(std::move(prefixes)));
}

// The client's IP as a destination would be read from the address; invalid when unreadable.
net::IP ClientIP(const net::Addr& addr) {
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr)) return {};
  return scratch.DstIP;
}

}  // namespace

void SetSkipAuthPrefixes(std::vector<net::Prefix> prefixes) {
  Store(L().skip_auth, std::move(prefixes));
}
std::vector<net::Prefix> SkipAuthPrefixes() { return *L().skip_auth.load(); }
void SetAllowedIPs(std::vector<net::Prefix> prefixes) { Store(L().allowed, std::move(prefixes)); }
std::vector<net::Prefix> AllowedIPs() { return *L().allowed.load(); }
void SetDisAllowedIPs(std::vector<net::Prefix> prefixes) {
  Store(L().disallowed, std::move(prefixes));
}
std::vector<net::Prefix> DisAllowedIPs() { return *L().disallowed.load(); }

bool PrefixesContains(const std::vector<net::Prefix>& prefixes, const net::IP& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  net::IP plain = ip.Unmap().WithZone("");
  for (const net::Prefix& p : prefixes) {
    if (p.Contains(plain)) return true;
  }
  return false;
}

bool IsRemoteAddrAllowed(const net::Addr& addr) {
  net::IP ip = ClientIP(addr);
  if (!ip.IsValid()) return false;
  if (!PrefixesContains(*L().allowed.load(), ip)) return false;
  return !PrefixesContains(*L().disallowed.load(), ip);
}

bool SkipAuthRemoteAddr(const net::Addr& addr) {
  net::IP ip = ClientIP(addr);
  return PrefixesContains(*L().skip_auth.load(), ip);
}

}  // namespace torvane::adapter::inbound
