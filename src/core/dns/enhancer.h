#pragma once
// The enhanced DNS modes. In fake-ip mode address questions are answered from the fake-IP pools
// and the addresses are later turned back into host names; in redir-host mode the enhancer
// remembers which host name each real address of an answer belongs to (the mapping), so that a
// connection that arrives with only an address gets its name back. In normal mode it holds
// nothing and finds nothing.
//
// An enhancer is built per configuration and never changed afterwards; the pools and the mapping
// change as questions are answered and lock themselves.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/containers/lru/lru.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/constant/dns.h"
#include "core/dns/fakeip/pool.h"

namespace torvane::dns {

// The mapping keeps at most this many addresses; entries leave only by eviction.
inline constexpr int64_t kMappingSize = 4096;

class Enhancer {
 public:
  using Mapping = lru::LruCache<net::IP, std::string>;

  // In normal mode no pool, skipper or mapping is kept; the IPv6 pool only while ipv6 is on; a
  // TTL of 0 or less becomes 1.
  Enhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool4, fakeip::PoolPtr pool6,
           fakeip::SkipperPtr skipper, int64_t fake_ip_ttl, bool use_hosts);

  bool FakeIPEnabled() const;
  bool MappingEnabled() const;
  // Fake-ip mode and the address is mapped in either pool.
  bool IsExistFakeIP(const net::IP& ip) const;
  // Fake-ip mode and the address lies in a pool's range, neither its gateway nor its broadcast.
  bool IsFakeIP(const net::IP& ip) const;
  bool IsFakeBroadcastIP(const net::IP& ip) const;
  // The IPv4 pool, then the IPv6 pool, then the mapping.
  std::optional<std::string> FindHostByIP(const net::IP& ip) const;
  void InsertHostByIP(const net::IP& ip, std::string_view host) const;
  // Flushes each pool, also when the other fails; the errors joined.
  Error FlushFakeIP() const;
  // Saves the pools' allocation state to the cache file (at shutdown).
  void StoreFakePoolState() const;
  // Takes over the previous enhancer's mapping and pool contents (a configuration reload).
  void PatchFrom(const Enhancer& previous) const;

  bool IPv6() const { return ipv6_; }
  constant::DNSMode Mode() const { return mode_; }
  const fakeip::PoolPtr& Pool4() const { return pool4_; }
  const fakeip::PoolPtr& Pool6() const { return pool6_; }
  const fakeip::SkipperPtr& Skipper() const { return skipper_; }
  uint32_t FakeIPTTL() const { return ttl_; }
  // None in normal mode.
  Mapping* MappingCache() const { return mapping_.get(); }
  bool UseHosts() const { return use_hosts_; }

 private:
  bool ipv6_;
  constant::DNSMode mode_;
  fakeip::PoolPtr pool4_, pool6_;
  fakeip::SkipperPtr skipper_;
  uint32_t ttl_ = 1;
  std::unique_ptr<Mapping> mapping_;
  bool use_hosts_;
};
using EnhancerPtr = std::shared_ptr<const Enhancer>;

// The running core's enhancer (none while DNS is off); see state.h.
void SetEnhancer(EnhancerPtr e);
EnhancerPtr CurrentEnhancer();

}  // namespace torvane::dns
