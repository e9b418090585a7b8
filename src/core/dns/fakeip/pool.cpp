/*
 * Hands out addresses of a range to host names and maps them back, and decides which names are
 * exempt. A Pool does the arithmetic and the locking, while a Store, in memory or in the cache
 * file, holds both directions of each mapping and has no lock of its own here. Lookup asks the
 * store first and only on a miss lets Next advance the position, clear what the address held
 * before and return it. The position and the cycle flag belong to the pool, so a persistent store
 * gets them only through StoreState, and WithStore reads them back. The Skipper is independent of
 * the pool, and its caller consults it before asking for an address.
 */
#include "core/dns/fakeip/pool.h"

#include "core/common/containers/lru/lru.h"
#include "core/component/cachefile/cachefile.h"
#include "core/constant/metadata.h"
#include "core/log/log.h"

namespace torvane::fakeip {

const Error ErrInvalidRange = Error::Sentinel("ipnet don't have valid ip");

namespace {

// Both caches get the same capacity, and a hit in one direction refreshes the other, so that the
// two halves of a mapping age together and tend to be evicted together.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(size_t capacity)
      : ip_({lru::WithSize(static_cast<int64_t>(capacity))}),
        host_({lru::WithSize(static_cast<int64_t>(capacity))}) {}

  void CloneTo(Store& target) override {
    auto* m = dynamic_cast<MemoryStore*>(&target);
    if (m == nullptr) return;
    ip_.CloneTo(m->ip_);
    host_.CloneTo(m->host_);
  }
  // The host has to be read from the reverse entry before that entry goes, as it is the key of the
  // forward one.
  void DelByIP(const net::IP& ip) override {
    auto [host, ok] = host_.Get(ip);
    if (ok) ip_.Delete(host);
    host_.Delete(ip);
  }
  bool Exist(const net::IP& ip) override { return host_.Exist(ip); }
  Error FlushFakeIP() override {
    ip_.Clear();
    host_.Clear();
    return {};
  }
  std::optional<net::IP> GetByHost(std::string_view host) override {
    // The key in a buffer the thread keeps: a lookup of a known name allocates nothing.
    thread_local std::string key;
    key.assign(host);
    auto [ip, ok] = ip_.Get(key);
    if (!ok) return std::nullopt;
    (void)host_.Touch(ip);  // keeps the reverse entry as recent as the forward one
    return ip;
  }
  std::optional<std::string> GetByIP(const net::IP& ip) override {
    auto [host, ok] = host_.Get(ip);
    // The forward entry is read below for its effect on recency alone; the value is dropped.
    if (!ok) return std::nullopt;
    (void)ip_.Get(host);
    return host;
  }
  void PutByHost(std::string_view host, const net::IP& ip) override {
    ip_.Set(std::string(host), ip);
  }
  void PutByIP(const net::IP& ip, std::string_view host) override {
    host_.Set(ip, std::string(host));
  }

 private:
  lru::LruCache<std::string, net::IP> ip_;    // host -> address
  lru::LruCache<net::IP, std::string> host_;  // address -> host
};

// Passes everything to a bucket of the cache file. Persistent being true is what makes a pool
// restore its state at creation and write it in StoreState.
class CacheFileStore final : public Store {
 public:
  explicit CacheFileStore(component::cachefile::FakeIpStore s) : s_(s) {}
  void CloneTo(Store&) override {}
  void DelByIP(const net::IP& ip) override { s_.DelByIP(ip); }
  bool Exist(const net::IP& ip) override { return s_.GetByIP(ip).has_value(); }
  Error FlushFakeIP() override { return s_.FlushFakeIP(); }
  std::optional<net::IP> GetByHost(std::string_view host) override { return s_.GetByHost(host); }
  std::optional<std::string> GetByIP(const net::IP& ip) override { return s_.GetByIP(ip); }
  void PutByHost(std::string_view host, const net::IP& ip) override { s_.PutByHost(host, ip); }
  void PutByIP(const net::IP& ip, std::string_view host) override { s_.PutByIP(ip, host); }
  bool Persistent() const override { return true; }

 private:
  component::cachefile::FakeIpStore s_;
};

// The last address of the prefix: every host bit set.
net::IP LastOf(const net::Prefix& masked) {
  std::vector<uint8_t> b(masked.Addr().Bytes().begin(), masked.Addr().Bytes().end());
  const int bits = masked.Bits();
  for (size_t i = 0; i < b.size(); ++i) {
    const int start = static_cast<int>(i) * 8;
    if (start >= bits) {
      b[i] = 0xff;
    } else if (start + 8 > bits) {
      b[i] |= static_cast<uint8_t>(0xff >> (bits - start));
    }
  }
  return net::IP::FromBytes(b);
}

struct Bounds {
  net::IP gateway, first, last;
};

Result<Bounds> BoundsOf(const net::Prefix& prefix) {
  if (!prefix.IsValid()) return ErrInvalidRange;
  const net::Prefix masked = prefix.Masked();
  Bounds b;
  b.gateway = masked.Addr().Next();
  b.first = b.gateway.IsValid() ? b.gateway.Next() : net::IP();
  if (b.first.IsValid()) b.first = b.first.Next();
  if (b.first.IsValid()) b.first = b.first.Next();
  b.last = LastOf(masked);
  // last is never handed out, so first must lie strictly below it. A /30 has first at +4 and last
  // at +3 and fails; a /29 leaves three addresses, +4 to +6.
  if (!b.first.IsValid() || !(b.first < b.last)) return ErrInvalidRange;
  return b;
}

}  // namespace

std::unique_ptr<Store> NewMemoryStore(size_t capacity) {
  return std::make_unique<MemoryStore>(capacity);
}

std::unique_ptr<Store> NewCacheFileStore(component::cachefile::CacheFile& file, bool ipv6) {
  return std::make_unique<CacheFileStore>(ipv6 ? file.FakeIpStore6() : file.FakeIpStore());
}

Error CheckRange(const net::Prefix& prefix) {
  auto b = BoundsOf(prefix);
  return b.ok() ? Error() : b.error();
}

Result<std::shared_ptr<Pool>> Pool::New(const net::Prefix& prefix, size_t capacity,
                                        component::cachefile::CacheFile* file) {
  // Checked before the file is looked at, so a bad range neither logs a warning nor touches a
  // bucket.
  if (Error e = CheckRange(prefix)) return e;
  if (file != nullptr && !file->HasDB()) {
    // Without the file every lookup would hand out a new address that never maps back.
    log::Warnln(
        "[FakeIP] the cache file %s is not open, fake-ip mappings of %s are kept in memory and "
        "will not survive a restart",
        file->Path(), prefix.String());
    file = nullptr;
  }
  std::unique_ptr<Store> store =
      file != nullptr ? NewCacheFileStore(*file, prefix.Addr().Is6()) : NewMemoryStore(capacity);
  return WithStore(prefix, std::move(store));
}

Result<std::shared_ptr<Pool>> Pool::WithStore(const net::Prefix& prefix,
                                              std::unique_ptr<Store> store) {
  auto b = BoundsOf(prefix);
  if (!b.ok()) return b.error();
  std::shared_ptr<Pool> p(new Pool());
  p->gateway_ = b->gateway;
  p->first_ = b->first;
  p->last_ = b->last;
  // Next advances before it returns, so the position starts one below the first address.
  p->offset_ = b->first.Prev();
  p->ipnet_ = prefix;
  p->store_ = std::move(store);
  // Comes last because restoring compares the saved position with the bounds and may flush the
  // store. No lock is needed, as nobody else holds the pool yet.
  if (p->store_->Persistent()) p->RestoreState();
  return p;
}

net::IP Pool::Next() {
  offset_ = offset_.Next();
  if (!offset_.IsValid() || !(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // Before the first wrap an address can still be taken, for instance by a mapping copied from
  // another pool, hence the check.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  return offset_;
}

net::IP Pool::Lookup(std::string_view host) {
  // Lowered in a buffer the thread keeps, so that a name already handed an address costs no
  // allocation.
  thread_local std::string name;
  name.assign(host);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The search and the allocation share one hold of the lock; otherwise two tasks asking for the
  // same new name could each give it an address.
  std::lock_guard lk(mu_);
  if (auto ip = store_->GetByHost(name)) return *ip;
  net::IP ip = Next();
  store_->PutByIP(ip, name);
  store_->PutByHost(name, ip);
  return ip;
}

std::optional<std::string> Pool::LookBack(const net::IP& ip) {
  std::lock_guard lk(mu_);
  // Unmap lets an IPv4 address written in IPv6-mapped form find its IPv4 entry.
  return store_->GetByIP(ip.Unmap());
}

bool Pool::Exist(const net::IP& ip) {
  std::lock_guard lk(mu_);
  return store_->Exist(ip.Unmap());
}

// Takes no lock, since the bounds do not change after WithStore. The two addresses between the
// gateway and the first one count as contained although they are never handed out.
bool Pool::Contains(const net::IP& ip) const {
  const net::IP a = ip.Unmap().WithZone("");
  return ipnet_.Masked().Contains(a) && a != gateway_ && a != last_;
}

void Pool::CloneFrom(Pool& other) {
  // Locking the same mutex twice would be undefined; for two different pools scoped_lock avoids a
  // deadlock when each clones from the other.
  if (&other == this) return;
  std::scoped_lock lk(mu_, other.mu_);
  other.store_->CloneTo(*store_);
  // The position means something only together with the mappings it belongs to. Between a memory
  // and a file store CloneTo copies none, so the position stays too.
  if (other.ipnet_.Masked() == ipnet_.Masked() &&
      other.store_->Persistent() == store_->Persistent()) {
    offset_ = other.offset_;
    cycle_ = other.cycle_;
  }
}

// The caller holds mu_, or is RestoreState working on a pool not yet shared.
Error Pool::FlushLocked() {
  if (Error e = store_->FlushFakeIP()) return e;
  cycle_ = false;
  offset_ = first_.Prev();
  return {};
}

Error Pool::FlushFakeIP() {
  std::lock_guard lk(mu_);
  return FlushLocked();
}

void Pool::StoreState() {
  std::lock_guard lk(mu_);
  if (!store_->Persistent()) return;
  store_->PutByHost(kOffsetKey, offset_);
  // Only the presence of this key counts when it is read back; the address stored under it is a
  // filler.
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

void Pool::RestoreState() {
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto off = store_->GetByHost(kOffsetKey)) {
    if (ipnet_.Masked().Contains(*off) && *off != gateway_ && !(*off < first_.Prev()) &&
        *off < last_) {
      offset_ = *off;
    } else {
      (void)FlushLocked();
    }
    return;
  }
  // Mappings without a saved position are not trusted.
  if (store_->Exist(first_)) (void)FlushLocked();
}

net::IP Pool::Offset() {
  std::lock_guard lk(mu_);
  return offset_;
}

namespace {

// The rule's domain-matcher side when it is a rule set (only those load after start).
const constant::DomainMatcher* RuleSetMatcher(const constant::RulePtr& rule) {
  if (rule->RuleType() != constant::RuleType::RuleSet) return nullptr;
  return dynamic_cast<const constant::DomainMatcher*>(rule.get());
}

}  // namespace

// A non-empty Rules list takes over entirely, and Host and Mode are then not looked at.
std::optional<bool> Skipper::Decide(std::string_view host) const {
  if (!Rules.empty()) {
    constant::Metadata m;
    m.Host = std::string(host);
    constant::RuleMatchHelper helper;
    for (const auto& rule : Rules) {
      if (!rule) continue;
      // A rule set not yet loaded can neither match nor be passed over.
      if (const auto* set = RuleSetMatcher(rule); set && !set->Loaded()) return std::nullopt;
      auto r = rule->Match(m, helper);
      if (r.matched) return r.adapter == "real-ip";
    }
    return false;
  }
  bool found = false;
  bool pending = false;
  // A matcher still loading does not end the search, as a later one may match and settle the
  // answer.
  for (const auto& matcher : Host) {
    if (!matcher) continue;
    if (matcher->MatchDomain(host)) {
      found = true;  // a match stands whatever the sets still loading hold
      break;
    }
    if (!matcher->Loaded()) pending = true;
  }
  if (!found && pending) return std::nullopt;
  // With no matchers, a whitelist skips every name and the other modes skip none, which includes
  // rule mode with an empty rule list.
  if (Mode == constant::FilterMode::FilterWhiteList) return !found;
  return found;
}

// The pointer returned is owned by Rules or Host and is good only as long as they are.
const constant::DomainMatcher* Skipper::FirstPending() const {
  if (!Rules.empty()) {
    for (const auto& rule : Rules)
      if (rule)
        if (const auto* set = RuleSetMatcher(rule); set && !set->Loaded()) return set;
    return nullptr;
  }
  for (const auto& matcher : Host)
    if (matcher && !matcher->Loaded()) return matcher.get();
  return nullptr;
}

// Waits for one set at a time and decides afresh after each, so several sets still loading are
// waited for in turn, all against the same deadline.
bool Skipper::DecideWaiting(std::string_view host, TimePoint deadline) const {
  for (;;) {
    if (auto d = Decide(host)) return *d;
    const constant::DomainMatcher* pending = FirstPending();
    if (pending == nullptr) continue;  // loaded in between: decide again
    if (!pending->WaitLoaded(deadline)) return true;
  }
}

}  // namespace torvane::fakeip
