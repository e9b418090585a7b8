/*
 * Gives each rule kind its display text by table lookup.
 */
#include "core/constant/rule_type.h"

#include <array>

namespace torvane::constant {

namespace {
// The enum value is the index, so the order must match the enum in rule_type.h entry for entry.
constexpr std::array<std::string_view, 35> kRuleTypeTexts = {
    "Domain",
    "DomainSuffix",
    "DomainKeyword",
    "DomainRegex",
    "DomainWildcard",
    "GeoSite",
    "GeoIP",
    "SrcGeoIP",
    "IPASN",
    "SrcIPASN",
    "IPCIDR",
    "SrcIPCIDR",
    "IPSuffix",
    "SrcIPSuffix",
    "SrcPort",
    "DstPort",
    "InPort",
    "DSCP",
    "InUser",
    "InName",
    "InType",
    "ProcessName",
    "ProcessPath",
    "ProcessNameRegex",
    "ProcessPathRegex",
    "ProcessNameWildcard",
    "ProcessPathWildcard",
    "RuleSet",
    "Network",
    "Uid",
    "SubRules",
    "Match",
    "AND",
    "OR",
    "NOT",
};
}  // namespace

std::string_view RuleType::String() const {
  // Any int64_t converts to a RuleType, so both ends are checked: 34 gives "NOT", 35 and -1 give
  // "Unknown".
  if (value >= 0 && value < static_cast<int64_t>(kRuleTypeTexts.size()))
    return kRuleTypeTexts[value];
  return "Unknown";
}

}  // namespace torvane::constant
