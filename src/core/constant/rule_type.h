#pragma once
// The kind of a rule, as logs and the control API show it. The configuration's rule keywords are
// parsed by the rule engine, not from these texts. Prints "Unknown" outside the table.
#include <cstdint>
#include <string_view>

namespace torvane::constant {

struct RuleType {
  enum : int64_t {
    Domain = 0,
    DomainSuffix,
    DomainKeyword,
    DomainRegex,
    DomainWildcard,
    GEOSITE,
    GEOIP,
    SrcGEOIP,
    IPASN,
    SrcIPASN,
    IPCIDR,
    SrcIPCIDR,
    IPSuffix,
    SrcIPSuffix,
    SrcPort,
    DstPort,
    InPort,
    DSCP,
    InUser,
    InName,
    InType,
    ProcessName,
    ProcessPath,
    ProcessNameRegex,
    ProcessPathRegex,
    ProcessNameWildcard,
    ProcessPathWildcard,
    RuleSet,
    Network,
    Uid,
    SubRules,
    MATCH,
    AND,
    OR,
    NOT,
  };
  int64_t value = Domain;

  constexpr RuleType() = default;
  constexpr RuleType(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;
};

}  // namespace torvane::constant
