/*
 * Turns addresses back into host names, from fake-IP pools first and then from a cache of recorded
 * addresses. The constructor settles which of these exist for the mode, and the other methods test
 * the pointers, so a missing source counts as no match. The current enhancer sits in a shared
 * state slot, replaced and read under that state's mutex.
 */
#include "core/dns/enhancer.h"

#include <mutex>
#include <vector>

#include "core/dns/state.h"

namespace torvane::dns {

Enhancer::Enhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool4, fakeip::PoolPtr pool6,
                   fakeip::SkipperPtr skipper, int64_t fake_ip_ttl, bool use_hosts)
    : ipv6_(ipv6), mode_(mode), use_hosts_(use_hosts) {
  // Leaves the pools, skipper and mapping null and the TTL at its default of 1.
  if (mode_ == constant::DNSMode::DNSNormal) return;
  pool4_ = std::move(pool4);
  if (ipv6_) pool6_ = std::move(pool6);
  skipper_ = std::move(skipper);
  // Clamped before narrowing: 0 gives 1, and 5000000000 gives 2147483647.
  ttl_ = fake_ip_ttl <= 0 ? 1 : static_cast<uint32_t>(std::min<int64_t>(fake_ip_ttl, INT32_MAX));
  mapping_ =
      std::make_unique<Mapping>(std::initializer_list<lru::Option>{lru::WithSize(kMappingSize)});
}

bool Enhancer::FakeIPEnabled() const { return mode_ == constant::DNSMode::DNSFakeIP; }

bool Enhancer::MappingEnabled() const {
  return mode_ == constant::DNSMode::DNSFakeIP || mode_ == constant::DNSMode::DNSMapping;
}

bool Enhancer::IsExistFakeIP(const net::IP& ip) const {
  if (!FakeIPEnabled()) return false;
  return (pool4_ && pool4_->Exist(ip)) || (pool6_ && pool6_->Exist(ip));
}

bool Enhancer::IsFakeIP(const net::IP& ip) const {
  if (!FakeIPEnabled()) return false;
  return (pool4_ && pool4_->Contains(ip)) || (pool6_ && pool6_->Contains(ip));
}

bool Enhancer::IsFakeBroadcastIP(const net::IP& ip) const {
  if (!FakeIPEnabled()) return false;
  const net::IP a = ip.Unmap().WithZone("");
  return (pool4_ && pool4_->Broadcast() == a) || (pool6_ && pool6_->Broadcast() == a);
}

std::optional<std::string> Enhancer::FindHostByIP(const net::IP& ip) const {
  const net::IP a = ip.Unmap().WithZone("");
  // The mode is not checked here, so a pool kept in mapping mode is searched too.
  if (pool4_)
    if (auto h = pool4_->LookBack(a)) return h;
  if (pool6_)
    if (auto h = pool6_->LookBack(a)) return h;
  if (mapping_) {
    auto [host, ok] = mapping_->Get(a);
    if (ok) return host;
  }
  return std::nullopt;
}

void Enhancer::InsertHostByIP(const net::IP& ip, std::string_view host) const {
  if (mapping_) mapping_->Set(ip.Unmap().WithZone(""), std::string(host));
}

Error Enhancer::FlushFakeIP() const {
  std::vector<Error> errs;
  if (pool4_)
    if (Error e = pool4_->FlushFakeIP()) errs.push_back(e);
  if (pool6_)
    if (Error e = pool6_->FlushFakeIP()) errs.push_back(e);
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  return Error::Join(std::move(errs));
}

void Enhancer::StoreFakePoolState() const {
  if (pool4_) pool4_->StoreState();
  if (pool6_) pool6_->StoreState();
}

void Enhancer::PatchFrom(const Enhancer& previous) const {
  if (&previous == this) return;
  if (mapping_ && previous.mapping_) previous.mapping_->CloneTo(*mapping_);
  // Both enhancers may hold the same pool, which then already has its contents and needs no copy.
  if (pool4_ && previous.pool4_ && pool4_ != previous.pool4_) pool4_->CloneFrom(*previous.pool4_);
  if (pool6_ && previous.pool6_ && pool6_ != previous.pool6_) pool6_->CloneFrom(*previous.pool6_);
}

void SetEnhancer(EnhancerPtr e) {
  // Declared before the lock, so the state outlives the guard that unlocks its mutex.
  const std::shared_ptr<State> state = StateSlot().Get();
  std::lock_guard lk(state->mu);
  state->enhancer = std::move(e);
}

EnhancerPtr CurrentEnhancer() {
  const std::shared_ptr<State> state = StateSlot().Get();
  std::lock_guard lk(state->mu);
  // The returned pointer shares ownership, so a later SetEnhancer does not destroy an enhancer
  // still in use.
  return state->enhancer;
}

}  // namespace torvane::dns
