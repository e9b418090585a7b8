#pragma once
// The sniffer settings as the configuration gives them and the dispatcher takes them: the kinds
// to sniff with their ports, and the lists that force or skip sniffing.
#include <cstdint>
#include <map>
#include <vector>

#include "core/common/utils/ranges.h"
#include "core/constant/matcher.h"

namespace torvane::constant::sniffer {

struct KindConfig {
  bool OverrideDest = false;
  utils::IntRanges<uint16_t> Ports;  // empty: the kind's default port
};

struct Config {
  bool Enable = false;
  std::map<int64_t, KindConfig> Sniffers;  // by constant::sniffer::Type value
  std::vector<constant::DomainMatcherPtr> ForceDomain;
  std::vector<constant::IpMatcherPtr> SkipSrcAddress;
  std::vector<constant::IpMatcherPtr> SkipDstAddress;
  std::vector<constant::DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

}  // namespace torvane::constant::sniffer
