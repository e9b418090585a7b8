/*
 * Answers questions about network interfaces from a snapshot. Get runs Build through one shared
 * call object; Build reads the raw list from the system or an installed source, turns addresses
 * and masks into prefixes, and indexes them by name, address and prefix length. The public lookups
 * normalize their address the same way as Build does, then return copies, so callers hold no
 * pointers into a snapshot. A snapshot does not change once built, which lets threads share it
 * without a lock.
 */
#include "core/component/iface/iface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "core/common/containers/singledo/singledo.h"

namespace torvane::iface {

const Error ErrIfaceNotFound = Error::Sentinel("interface not found");
const Error ErrAddrNotFound = Error::Sentinel("addr not found");

namespace {

// byAddr and table point at the values inside byName, so a copied Cache would still point into the
// original. It is therefore handed around only by shared pointer.
struct Cache {
  std::unordered_map<std::string, Interface> byName;
  std::unordered_map<net::IP, const Interface*> byAddr;  // up interfaces only
  // Up interfaces' prefixes, longest first, for the longest-prefix match.
  std::vector<std::pair<net::Prefix, const Interface*>> table;
};
using CachePtr = std::shared_ptr<const Cache>;

// Gives an invalid address for null or for a family other than IPv4 and IPv6; callers test
// IsValid.
net::IP IPOf(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET)
    return net::IP::FromBytes(
        {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr), 4});
  if (sa->sa_family == AF_INET6)
    return net::IP::FromBytes(
        {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr),
         16});
  return {};
}

int MTUOf(int fd, const char* name) {
  ifreq req{};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

Result<std::vector<RawInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::Wrap("route ip+net: netlinkrib", ErrnoError(errno));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<RawInterface> out;
  // getifaddrs lists an interface once per address, so this maps a name to its position in out.
  // Positions stay right when push_back moves the elements; a reference from entry holds only
  // until the next call of entry.
  std::map<std::string, size_t> at;
  auto entry = [&](const ifaddrs* ifa) -> RawInterface& {
    auto [it, fresh] = at.emplace(ifa->ifa_name, out.size());
    if (fresh) {
      RawInterface r;
      r.info.Name = ifa->ifa_name;
      r.info.Index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
      r.info.Flags = ifa->ifa_flags;
      r.info.MTU = MTUOf(fd, ifa->ifa_name);
      out.push_back(std::move(r));
    }
    return out[it->second];
  };
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    RawInterface& r = entry(ifa);
    // The entry was made just above, so an interface without an address can still be found by
    // name.
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      r.info.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    net::IP ip = IPOf(ifa->ifa_addr);
    if (!ip.IsValid()) continue;
    net::IP mask = IPOf(ifa->ifa_netmask);
    std::vector<uint8_t> m;
    if (mask.IsValid()) m.assign(mask.Bytes().begin(), mask.Bytes().end());
    r.addrs.emplace_back(ip, std::move(m));
  }
  ::freeifaddrs(list);
  if (fd >= 0) ::close(fd);
  return out;
}

std::atomic<InterfaceSource> g_source{nullptr};

// The number of leading one bits of a contiguous mask; -1 for a non-contiguous one.
int MaskBits(const std::vector<uint8_t>& mask) {
  int bits = 0;
  bool zero_seen = false;
  for (uint8_t b : mask) {
    for (int i = 7; i >= 0; i--) {
      bool one = (b >> i) & 1;
      if (one && zero_seen) return -1;
      if (one)
        bits++;
      else
        zero_seen = true;
    }
  }
  return bits;
}

Result<CachePtr> Build() {
  // Loaded once, so the null test and the call use the same pointer.
  InterfaceSource source = g_source.load();
  auto raw = source ? source() : SystemInterfaces();
  if (!raw) return raw.error();
  auto cache = std::make_shared<Cache>();
  for (RawInterface& r : *raw) {
    Interface itf = std::move(r.info);
    itf.Addresses.clear();
    for (auto& [addr, mask] : r.addrs) {
      net::IP ip = addr.WithZone("");
      int bits;
      if (mask.empty()) {
        ip = ip.Unmap();
        bits = ip.BitLen();
      } else {
        if (mask.size() == 4) ip = ip.Unmap();
        bits = MaskBits(mask);
        if (static_cast<int>(mask.size()) * 8 != ip.BitLen()) bits = -1;
      }
      net::Prefix p(ip, bits);
      if (bits < 0 || !p.IsValid()) continue;
      itf.Addresses.push_back(p);
    }
    std::string name = itf.Name;
    cache->byName[name] = std::move(itf);
  }
  // Pointers into byName stay valid: the map is complete and never changes after this.
  for (const auto& [name, itf] : cache->byName) {
    if (!itf.Up()) continue;
    for (const net::Prefix& p : itf.Addresses) {
      cache->byAddr[p.Addr()] = &itf;
      cache->table.emplace_back(p.Masked(), &itf);
    }
  }
  std::stable_sort(cache->table.begin(), cache->table.end(),
                   [](const auto& a, const auto& b) { return a.first.Bits() > b.first.Bits(); });
  return CachePtr(std::move(cache));
}

singledo::Single<CachePtr>& Shared() {
  static singledo::Single<CachePtr> single(seconds(20));
  return single;
}

Result<CachePtr> Get() {
  auto [cache, err, shared] = Shared().Do([] { return Build(); });
  (void)shared;
  if (err) return err;
  return cache;
}

Result<net::Prefix> PickIPAddr(const Interface& itf, const net::IP& destination, bool want4) {
  net::IP dst = destination.Unmap();
  const net::Prefix* fallback = nullptr;
  for (const net::Prefix& p : itf.Addresses) {
    if (p.Addr().Is4() != want4) continue;
    if (!fallback && !p.Addr().IsLinkLocalUnicast()) {
      fallback = &p;
      // With no destination no later prefix can be a better match, so the first usable one ends
      // the search.
      if (!dst.IsValid()) break;
    }
    // Tested for link-local prefixes too, which the fallback skips. With a destination the loop
    // goes on after finding a fallback, as a later prefix may contain it.
    if (dst.IsValid() && p.Contains(dst)) return p;
  }
  if (!fallback) return ErrAddrNotFound;
  return *fallback;
}

}  // namespace

bool Interface::Up() const { return (Flags & IFF_UP) != 0; }

Result<net::Prefix> Interface::PickIPv4Addr(const net::IP& destination) const {
  return PickIPAddr(*this, destination, true);
}
Result<net::Prefix> Interface::PickIPv6Addr(const net::IP& destination) const {
  return PickIPAddr(*this, destination, false);
}

Result<Interface> ResolveInterface(std::string_view name) {
  auto cache = Get();
  if (!cache) return cache.error();
  auto it = (*cache)->byName.find(std::string(name));
  if (it == (*cache)->byName.end()) return ErrIfaceNotFound;
  return it->second;
}

Result<Interface> ResolveInterfaceByAddr(const net::IP& address) {
  auto cache = Get();
  if (!cache) return cache.error();
  // Build stored addresses without a zone, and unmapped when their mask had four bytes or none, so
  // the key needs the same form.
  net::IP ip = address.Unmap().WithZone("");
  if (auto it = (*cache)->byAddr.find(ip); it != (*cache)->byAddr.end()) return *it->second;
  for (const auto& [prefix, itf] : (*cache)->table)
    if (prefix.Contains(ip)) return *itf;
  return ErrIfaceNotFound;
}

Result<bool> IsLocalIp(const net::IP& address) {
  auto cache = Get();
  if (!cache) return cache.error();
  return (*cache)->byAddr.count(address.Unmap().WithZone("")) > 0;
}

// A lookup that already holds a snapshot finishes with it, since its shared pointer keeps the
// snapshot alive.
void FlushCache() { Shared().Reset(); }

void SetInterfaceSource(InterfaceSource source) {
  // Stored before the flush. In the other order a lookup between the two steps could build from
  // the former source and leave that result cached.
  g_source.store(source);
  FlushCache();
}

}  // namespace torvane::iface
