#pragma once
// RULE-SET: the connection matches the named rule provider of the live tunnel. The providers
// themselves (sources, formats, strategies) are built by the rule-set loader; this is the rule
// and the link to the tunnel that holds the current providers.
#include <memory>
#include <string>
#include <string_view>

#include "core/constant/lookup.h"
#include "core/constant/matcher.h"
#include "core/constant/provider/provider.h"
#include "core/rules/common/base.h"
#include "core/rules/common/kind.h"

namespace torvane::rules::provider {

// A tunnel that can find one rule provider without copying its whole table.
using RuleProviderLookup = constant::RuleProviderLookup;

// Installs the tunnel whose providers RULE-SET rules match (none: every RULE-SET misses).
void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel);
std::shared_ptr<constant::provider::Tunnel> GetTunnel();
// The provider of that name in the installed tunnel, or none.
constant::provider::RuleProviderPtr FindRuleProvider(std::string_view name);

class RuleSet final : public constant::Rule,
                      public constant::DomainMatcher,
                      public constant::IpMatcher {
 public:
  RuleSet(std::string_view name, std::string_view adapter, bool isSrc, bool noResolveIP)
      : ruleProviderName_(name), adapter_(adapter), isSrc_(isSrc), noResolveIP_(noResolveIP) {}

  std::string Adapter() const override { return adapter_; }
  // With "src" the source and destination sides are swapped for the provider's match (and
  // swapped back), and nothing is resolved.
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
  // The forms the DNS settings use: a record with only a host or only an address, no resolving.
  bool MatchDomain(std::string_view host) const override;
  bool MatchIp(const net::IP& ip) const override;
  // Whether the provider has finished its first load (a provider the tunnel does not hold
  // never will, and counts as loaded).
  bool Loaded() const override;
  bool WaitLoaded(TimePoint deadline) const override;

 private:
  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
};

inline std::shared_ptr<RuleSet> NewRuleSet(std::string_view name, std::string_view adapter,
                                           bool isSrc, bool noResolveIP) {
  return std::make_shared<RuleSet>(name, adapter, isSrc, noResolveIP);
}

// RULE-SET
std::vector<common::RuleKind> RuleSetKinds();

}  // namespace torvane::rules::provider
