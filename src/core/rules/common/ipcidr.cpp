/*
 * Matches an address by its leading bits (IPCIDR) or its trailing bits (IPSuffix). Both factories
 * parse the payload as a prefix, so a suffix rule is also written as address/length, with the
 * length counted from the right-hand end. Match gets its address from RuleAddress, which may
 * resolve the destination first, and an address that is still invalid is no match.
 */
#include "core/rules/common/ipcidr.h"

#include "core/rules/common/address.h"
#include "core/rules/common/payload.h"

namespace torvane::rules::common {

// Both factories return this one value in place of the parser's own error.
const Error ErrPayload = Error::Sentinel("payloadRule error");

constant::RuleMatch IPCIDR::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  const net::IP& ip = RuleAddress(m, helper, opt_.isSourceIP, opt_.noResolveIP);
  // The zone is dropped so that a scoped address such as fe80::1%eth0 is compared by its bits
  // alone.
  return {ip.IsValid() && ipnet_.Contains(ip.WithZone("")), adapter_};
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view prefix, std::string_view adapter,
                                          IPCIDROption opt) {
  auto p = net::Prefix::Parse(prefix);
  if (!p.ok()) return ErrPayload;
  return std::make_shared<IPCIDR>(*p, adapter, opt);
}

constant::RuleMatch IPSuffix::Match(constant::Metadata& m,
                                    const constant::RuleMatchHelper& helper) {
  const net::IP& ip = RuleAddress(m, helper, isSource_, noResolve_);
  if (!ip.IsValid()) return {false, adapter_};
  const auto have = ip.Bytes();
  const auto want = ip_.Bytes();
  // Differing lengths mean IPv4 against IPv6, which never match, even with a length of 0.
  if (have.size() != want.size()) return {false, adapter_};
  const size_t whole = static_cast<size_t>(bits_) / 8;
  const size_t n = have.size();
  for (size_t i = n - whole; i < n; ++i)
    if (have[i] != want[i]) return {false, adapter_};
  if (const int rest = bits_ % 8; rest != 0) {
    // No underflow while bits_ stays within the address width: a remainder then leaves at least
    // one byte before the whole ones.
    const size_t i = n - whole - 1;
    const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
    if ((have[i] & mask) != (want[i] & mask)) return {false, adapter_};
  }
  return {true, adapter_};
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter,
                                              bool isSource, bool noResolve) {
  auto p = net::Prefix::Parse(payload);
  if (!p.ok()) return ErrPayload;
  return std::make_shared<IPSuffix>(p->Addr().WithZone(""), p->Bits(), payload, adapter, isSource,
                                    noResolve);
}

namespace {

// With forceSrc the line's parameters cannot change either flag.
Result<constant::RulePtr> Cidr(const RuleArgs& a, bool forceSrc) {
  auto p = ParseParams(a.params);
  IPCIDROption opt;
  opt.isSourceIP = forceSrc || p.isSrc;
  opt.noResolveIP = forceSrc || p.noResolve;
  return Up(NewIPCIDR(a.payload, a.target, opt));
}

}  // namespace

// IP-CIDR and IP-CIDR6 share one builder that does not check the family against the keyword.
std::vector<RuleKind> IPCIDRKinds() {
  return {
      {"IP-CIDR", [](const RuleArgs& a) { return Cidr(a, false); }},
      {"IP-CIDR6", [](const RuleArgs& a) { return Cidr(a, false); }},
      {"SRC-IP-CIDR", [](const RuleArgs& a) { return Cidr(a, true); }},
      {"IP-SUFFIX",
       [](const RuleArgs& a) {
         auto p = ParseParams(a.params);
         return Up(NewIPSuffix(a.payload, a.target, p.isSrc, p.noResolve));
       }},
      {"SRC-IP-SUFFIX",
       [](const RuleArgs& a) { return Up(NewIPSuffix(a.payload, a.target, true, true)); }},
  };
}

}  // namespace torvane::rules::common
