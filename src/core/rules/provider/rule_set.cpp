/*
 * Connects RULE-SET rules to providers by name through one process-wide tunnel. SetTunnel
 * publishes the tunnel and its optional lookup interface together as a single record, and matches
 * load that record. The provider is looked up again for each match, so a replaced one takes effect
 * without rebuilding the rules.
 */
#include "core/rules/provider/rule_set.h"

#include "core/common/atomic/atomic.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"
#include "core/rules/common/payload.h"

namespace torvane::rules::provider {

namespace {

struct Installed {
  std::shared_ptr<constant::provider::Tunnel> tunnel;
  const RuleProviderLookup* lookup = nullptr;  // the same object, when it offers the fast path
};

// A local static is built on first use, whatever the order in which other globals are initialised.
atomic::TypedValue<std::shared_ptr<const Installed>>& Cell() {
  static atomic::TypedValue<std::shared_ptr<const Installed>> cell;
  return cell;
}

}  // namespace

void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel) {
  auto installed = std::make_shared<Installed>();
  // Taken before the move below empties the argument. The raw pointer stays valid because the same
  // record owns the tunnel.
  installed->lookup = dynamic_cast<const RuleProviderLookup*>(tunnel.get());
  installed->tunnel = std::move(tunnel);
  Cell().Store(std::move(installed));
}

std::shared_ptr<constant::provider::Tunnel> GetTunnel() {
  auto installed = Cell().Load();
  return installed ? installed->tunnel : nullptr;
}

constant::provider::RuleProviderPtr FindRuleProvider(std::string_view name) {
  auto installed = Cell().Load();
  if (!installed || !installed->tunnel) return nullptr;
  if (installed->lookup) return installed->lookup->FindRuleProvider(name);
  auto all = installed->tunnel->RuleProviders();
  auto it = all.find(std::string(name));
  return it == all.end() ? nullptr : it->second;
}

constant::RuleMatch RuleSet::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  auto provider = FindRuleProvider(ruleProviderName_);
  if (!provider) return {false, adapter_};
  constant::RuleMatchHelper inner = helper;
  // Cleared in the copy, so the caller's helper can still resolve for later rules.
  if (isSrc_ || noResolveIP_) inner.ResolveIP = nullptr;
  if (!isSrc_) return {provider->Match(m, inner), adapter_};
  // Restores the caller's metadata once the result is computed, even if the match throws.
  struct SwapBack {
    constant::Metadata& m;
    ~SwapBack() { m.SwapSrcDst(); }
  };
  m.SwapSrcDst();
  SwapBack back{m};
  return {provider->Match(m, inner), adapter_};
}

bool RuleSet::MatchDomain(std::string_view host) const {
  auto provider = FindRuleProvider(ruleProviderName_);
  if (!provider) return false;
  constant::Metadata m;
  m.Host = std::string(host);
  return provider->Match(m, {});
}

bool RuleSet::MatchIp(const net::IP& ip) const {
  auto provider = FindRuleProvider(ruleProviderName_);
  if (!provider) return false;
  constant::Metadata m;
  m.DstIP = ip;
  return provider->Match(m, {});
}

// A name without a provider counts as loaded, so nobody waits for it.
bool RuleSet::Loaded() const {
  auto provider = FindRuleProvider(ruleProviderName_);
  return !provider || provider->Initialized();
}

bool RuleSet::WaitLoaded(TimePoint deadline) const {
  auto provider = FindRuleProvider(ruleProviderName_);
  return !provider || provider->WaitInitialized(deadline);
}

std::vector<common::RuleKind> RuleSetKinds() {
  return {
      {"RULE-SET",
       [](const common::RuleArgs& a) {
         auto p = common::ParseParams(a.params);
         return common::Up(NewRuleSet(a.payload, a.target, p.isSrc, p.noResolve));
       }},
  };
}

}  // namespace torvane::rules::provider
