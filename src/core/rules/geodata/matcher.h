#pragma once
// Matchers built from one geo list: the site matcher (full and domain patterns in a compact
// domain set, substring and RE2 patterns tried in list order), the address matcher (a merged
// range set), and their negations for codes written with "!".
#include <memory>
#include <vector>

#include "core/rules/geodata/geodata.h"
#include "core/rules/geodata/geolist.h"

namespace torvane::geodata {

// "unsupported domain type %v" for a pattern kind outside the four; RE2's error for a bad
// expression.
Result<SiteMatcherPtr> NewSuccinctMatcherGroup(const std::vector<SiteDomain>& domains);
// "error when loading GeoIP: invalid IP: %s" for an address that is not 4 or 16 bytes.
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<Cidr>& cidrs);

SiteMatcherPtr NotSiteMatcher(SiteMatcherPtr inner);
IPMatcherPtr NotIPMatcher(IPMatcherPtr inner);

}  // namespace torvane::geodata
