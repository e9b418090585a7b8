/*
 * Chooses one member per connection through a strategy closure that NewLoadBalance selects by
 * name. DialContext and ListenPacketContext call Unwrap, which hands the current member list and
 * the connection's metadata to the closure, and then connect through the member it returns. Round
 * robin and sticky sessions keep their state behind a shared pointer, so copies of the closure
 * share it; consistent hashing keeps none. Each strategy returns the first member when its search
 * finds none alive, so the list must not be empty.
 */
#include "core/adapter/outboundgroup/loadbalance.h"

#include <libpsl.h>

#include <chrono>
#include <mutex>

#include "core/common/containers/lru/lru.h"
#include "core/common/encoding/format.h"
#include "core/common/utils/strings.h"

namespace torvane::adapter::outboundgroup {

const Error ErrUnsupportedStrategy = Error::Sentinel("unsupported strategy");

namespace {

constexpr int64_t kStickyAge = 600;    // seconds an entry lives after it was written
constexpr int64_t kStickySize = 1000;  // entries kept

// The registrable domain (public suffix plus one label) of a host, or "" when there is none.
std::string RegistrableDomain(const std::string& host) {
  // Initialised once, on first use, and kept for the life of the process; psl_latest is the
  // fallback for a libpsl built without a list.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* builtin = psl_builtin();
    return builtin != nullptr ? builtin : psl_latest(nullptr);
  }();
  if (psl == nullptr) return {};
  const char* domain = psl_registrable_domain(psl, host.c_str());
  return domain != nullptr ? std::string(domain) : std::string();
}

uint64_t UnixNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

StrategyFn ConsistentHashing(std::string url) {
  return [url](const std::vector<constant::ProxyPtr>& members, const constant::Metadata& m, bool) {
    const uint64_t key = utils::MapHash(DestinationKey(m));
    const int32_t n = static_cast<int32_t>(members.size());
    for (uint64_t i = 0; i < 5; ++i) {
      // The probes use key to key + 4, so a destination repeats the same sequence while the member
      // count stays the same.
      const auto& p = members[static_cast<size_t>(JumpHash(key + i, n))];
      if (p->AliveForTestUrl(url)) return p;
    }
    // Five probes can land on dead members only, even on the same one, so a scan in list order
    // follows.
    for (const auto& p : members)
      if (p->AliveForTestUrl(url)) return p;
    return members.front();
  };
}

StrategyFn RoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    size_t index = 0;
  };
  auto state = std::make_shared<State>();
  return [url, state](const std::vector<constant::ProxyPtr>& members, const constant::Metadata&,
                      bool touch) {
    // Held for the whole scan, so two connections cannot read the same index and take the same
    // turn.
    std::lock_guard lk(state->mu);
    const size_t n = members.size();
    for (size_t i = 0; i < n; ++i) {
      const auto& p = members[(state->index + i) % n];
      if (p->AliveForTestUrl(url)) {
        // With n = 3, index = 2 and member 2 dead, member 0 is taken at i = 1 and index becomes (2
        // + 1 + 1) % 3 = 1. Without touch the turn is not used up.
        if (touch) state->index = (state->index + i + 1) % n;
        return p;
      }
    }
    if (touch) state->index %= n;
    return members.front();
  };
}

StrategyFn StickySessions(std::string url) {
  auto cache = std::shared_ptr<lru::LruCache<uint64_t, size_t>>(
      lru::New<uint64_t, size_t>(lru::WithAge(kStickyAge), lru::WithSize(kStickySize)));
  return [url, cache](const std::vector<constant::ProxyPtr>& members, const constant::Metadata& m,
                      bool) {
    const uint64_t key = utils::MapHash(SourceDestinationKey(m));
    const int32_t n = static_cast<int32_t>(members.size());
    auto [stored, found] = cache->Get(key);
    // The cache holds a position in the list, so one beyond a shortened list is drawn again. The
    // clock in the key varies the draw between sessions.
    size_t index = found && stored < members.size()
                       ? stored
                       : static_cast<size_t>(JumpHash(key + UnixNanos(), n));
    const size_t start = index;
    for (int tries = 0; tries < 4; ++tries) {
      const auto& p = members[index];
      if (p->AliveForTestUrl(url)) {
        if (!found || index != start) cache->Set(key, index);
        return p;
      }
      index = static_cast<size_t>(JumpHash(key + UnixNanos(), n));
    }
    // After four dead picks the pair is tied to the member returned here, and its next connection
    // tries that one first.
    cache->Set(key, 0);
    return members.front();
  };
}

}  // namespace

int32_t JumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0, j = 0;
  // Here key >> 33 is below 2^31, so the quotient is at least 1, j always passes b and the loop
  // ends. For key 0 the first step gives key 1 and j = 2^31, hence bucket 0 and a 64-bit j.
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) * (static_cast<double>(int64_t{1} << 31) /
                                                           static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

std::string DestinationKey(const constant::Metadata& m) {
  if (!m.Host.empty()) {
    if (net::IP::Parse(m.Host).ok()) return m.Host;
    if (std::string domain = RegistrableDomain(m.Host); !domain.empty()) return domain;
  }
  return m.DstIP.IsValid() ? m.DstIP.String() : std::string();
}

std::string SourceDestinationKey(const constant::Metadata& m) {
  return m.SrcIP.String() + DestinationKey(m);
}

LoadBalance::LoadBalance(GroupKindOption option, StrategyFn strategy)
    : GroupBase(std::move(option.Base), std::move(option.Filters)),
      disable_udp_(option.DisableUDP),
      strategy_(std::move(strategy)),
      test_url_(std::move(option.TestUrl)),
      expected_status_(std::move(option.ExpectedStatus)) {}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(GroupKindOption option,
                                                    std::string_view strategy) {
  StrategyFn fn;
  if (strategy == "consistent-hashing")
    fn = ConsistentHashing(option.TestUrl);
  else if (strategy == "round-robin")
    fn = RoundRobin(option.TestUrl);
  else if (strategy == "sticky-sessions")
    fn = StickySessions(option.TestUrl);
  else
    return Errorf("%w: %s", ErrUnsupportedStrategy, strategy);
  // Set before option is moved into the group; ParseProxyGroup leaves the type unset.
  option.Base.Type = constant::AdapterType::LoadBalance;
  return std::make_shared<LoadBalance>(std::move(option), std::move(fn));
}

constant::ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  return strategy_(*Members(touch), metadata, touch);
}

Result<constant::ConnPtr> LoadBalance::DialContext(const ContextPtr& ctx,
                                                   const constant::MetadataPtr& metadata) {
  return DialThrough(ctx, metadata, Unwrap(*metadata, true));
}

Result<constant::PacketConnPtr> LoadBalance::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  return ListenPacketThrough(ctx, metadata, Unwrap(*metadata, true), false);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  // Asks with touch false, so a query does not advance round robin.
  return strategy_(*Members(false), metadata, false)->IsL3Protocol(metadata);
}

Json LoadBalance::MarshalJSON() const {
  Json j = BaseJson();
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  return j;
}

}  // namespace torvane::adapter::outboundgroup
