#pragma once
// Narrow lookups into the tunnel's current tables, for the components that need one entry by
// name and nothing else of the tunnel: the by-name proxy dialer ("dialer-proxy") and the
// RULE-SET rules. The tunnel implements both.
#include <string_view>

#include "core/constant/adapters.h"
#include "core/constant/provider/provider.h"

namespace torvane::constant {

class ProxyLookup {
 public:
  virtual ~ProxyLookup() = default;
  // The proxy or group of that name in the current table; null when there is none.
  virtual ProxyPtr ProxyByName(std::string_view name) const = 0;
};

class RuleProviderLookup {
 public:
  virtual ~RuleProviderLookup() = default;
  // The rule provider of that name in the current table, without copying the table; null when
  // there is none.
  virtual provider::RuleProviderPtr FindRuleProvider(std::string_view name) const = 0;
};

}  // namespace torvane::constant
