#pragma once
// The fake-IP allocator: in fake-ip mode every host name asked for gets an address from a
// reserved range, and a connection that later arrives for that address is mapped back to the
// name. Addresses are handed out in ascending order from the range's network address plus four
// up to the address below the broadcast address, then again from the start, the oldest
// allocation giving way.
//
// The mappings live in a store: two LRU caches in memory (host to address and address to host,
// evicting independently), or a fake-IP bucket of the cache file, which keeps everything until
// it is reused or flushed and also holds the allocator's position ("key-offset-fake-ip",
// "key-cycle-fake-ip") as saved by StoreState.
//
// Every operation may be called from any task; a pool's allocation, lookups and flush are
// serialised by its own lock.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/constant/dns.h"
#include "core/constant/matcher.h"
#include "core/constant/rule.h"

namespace torvane::component::cachefile {
class CacheFile;
}

namespace torvane::fakeip {

// "ipnet don't have valid ip": the range holds no address to hand out.
extern const Error ErrInvalidRange;

// The state keys of the cache-file store.
inline constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

// The memory capacity the DNS section gives each pool.
inline constexpr size_t kDefaultCapacity = 1000;

// Where a pool keeps its mappings.
class Store {
 public:
  virtual ~Store() = default;
  // Copies this store's mappings into target (a memory store copies only into a memory store;
  // a cache-file store copies nothing, the file already holds everything).
  virtual void CloneTo(Store& target) = 0;
  // Removes the mapping of an address and the forward mapping of its host.
  virtual void DelByIP(const net::IP& ip) = 0;
  virtual bool Exist(const net::IP& ip) = 0;
  virtual Error FlushFakeIP() = 0;
  virtual std::optional<net::IP> GetByHost(std::string_view host) = 0;
  virtual std::optional<std::string> GetByIP(const net::IP& ip) = 0;
  virtual void PutByHost(std::string_view host, const net::IP& ip) = 0;
  virtual void PutByIP(const net::IP& ip, std::string_view host) = 0;
  // True for the cache-file store, which keeps the allocator's state keys.
  virtual bool Persistent() const { return false; }
};

std::unique_ptr<Store> NewMemoryStore(size_t capacity);
// The "fakeip" (IPv4) or "fakeip6" (IPv6) bucket of the file.
std::unique_ptr<Store> NewCacheFileStore(component::cachefile::CacheFile& file, bool ipv6);

// Checks a range the way New does, without building a pool.
Error CheckRange(const net::Prefix& prefix);

class Pool {
 public:
  // A pool over prefix. With file given (persistence asked for) the mappings go to the file's
  // bucket and the saved state is restored; when the file has no open database the pool warns
  // and keeps a memory store of capacity instead, so that answers still map back. Without
  // file, a memory store of capacity. Fails with ErrInvalidRange.
  static Result<std::shared_ptr<Pool>> New(const net::Prefix& prefix, size_t capacity,
                                           component::cachefile::CacheFile* file = nullptr);
  // Over a given store (tests, and the constructor above).
  static Result<std::shared_ptr<Pool>> WithStore(const net::Prefix& prefix,
                                                 std::unique_ptr<Store> store);

  // The address of host (lower-cased), allocated when it has none. Never fails.
  net::IP Lookup(std::string_view host);
  std::optional<std::string> LookBack(const net::IP& ip);
  bool Exist(const net::IP& ip);
  const net::IP& Gateway() const { return gateway_; }
  const net::IP& Broadcast() const { return last_; }
  const net::Prefix& IPNet() const { return ipnet_; }
  // Whether ip lies in the range and is neither the gateway nor the broadcast address.
  bool Contains(const net::IP& ip) const;
  // Copies other's mappings into this pool's store (this pool replaces other after a reload).
  // When both cover the same range the allocation position is taken over too, so that the
  // next allocation does not take back an address that a copied mapping still holds.
  void CloneFrom(Pool& other);
  // Removes every mapping; allocation restarts at the first address. The store's error leaves
  // the position unchanged.
  Error FlushFakeIP();
  // Writes the allocation state to the cache file (nothing for a memory store).
  void StoreState();
  bool Persistent() const { return store_->Persistent(); }
  // The most recently handed out address (for tests).
  net::IP Offset();

 private:
  Pool() = default;
  net::IP Next();  // under mu_
  void RestoreState();
  Error FlushLocked();

  net::IP gateway_, first_, last_, offset_;
  bool cycle_ = false;
  net::Prefix ipnet_;
  std::mutex mu_;
  std::unique_ptr<Store> store_;
};
using PoolPtr = std::shared_ptr<Pool>;

// Decides for which host names a real resolution is done instead of a fake address.
struct Skipper {
  // Mode "rule": the rules in order, the first match decides (skip when its target is
  // "real-ip"); no match: no skip.
  std::vector<constant::RulePtr> Rules;
  // Modes "blacklist" (skip on a match) and "whitelist" (skip without one).
  std::vector<constant::DomainMatcherPtr> Host;
  constant::FilterMode Mode;

  // Whether host gets a real resolution; none while the decision rests on a rule set whose
  // provider has not finished its first load (it matches nothing until then, and a miss from
  // it would hand out a fake address the filter is meant to keep back, or the reverse).
  std::optional<bool> Decide(std::string_view host) const;
  // Decide, waiting for those providers until deadline; a decision still open then counts as
  // skipped, so that the name gets its real address.
  bool DecideWaiting(std::string_view host, TimePoint deadline) const;
  // Decide, an open decision counting as skipped.
  bool ShouldSkipped(std::string_view host) const { return Decide(host).value_or(true); }

 private:
  // The first rule set still loading (none once all have loaded).
  const constant::DomainMatcher* FirstPending() const;
};
using SkipperPtr = std::shared_ptr<const Skipper>;

}  // namespace torvane::fakeip
