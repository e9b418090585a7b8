#pragma once
// The resolver configuration of a parsed DNS section: the nameserver lists, the policies, the
// fallback filters and the cache settings, ready for dns::NewResolver.
#include "core/common/runtime/error.h"
#include "core/config/raw_config.h"
#include "core/dns/resolver.h"
#include "core/parse/config.h"

namespace torvane::hub::executor {

// "rule-set:" policies look their providers up in `providers`; "geosite:" policies and the
// fallback filter's geo matchers load the geo databases.
Result<dns::Config> ResolverConfig(const config::RawDNS& raw,
                                   const config::RuleProviderTable& providers);

}  // namespace torvane::hub::executor
