#pragma once
// The resolver configuration of a parsed DNS section: the nameserver lists, the policies, the
// fallback filters and the cache settings, ready for dns::NewResolver.
#include "core/common/runtime/error.h"
#include "core/config/raw_config.h"
#include "core/dns/resolver.h"

namespace torvane::hub::executor {

Result<dns::Config> ResolverConfig(const config::RawDNS& raw);

}  // namespace torvane::hub::executor
