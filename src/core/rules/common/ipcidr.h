#pragma once
// IP-CIDR / IP-CIDR6 / SRC-IP-CIDR (an address prefix of either family) and IP-SUFFIX /
// SRC-IP-SUFFIX (the last bits of the address). Destination rules resolve a name first unless
// marked no-resolve; source rules never resolve.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/net/addr.h"
#include "core/rules/common/base.h"
#include "core/rules/common/kind.h"

namespace torvane::rules::common {

// "payloadRule error"
extern const Error ErrPayload;

struct IPCIDROption {
  bool isSourceIP = false;
  bool noResolveIP = false;
};

class IPCIDR final : public Base {
 public:
  IPCIDR(net::Prefix prefix, std::string_view adapter, IPCIDROption opt)
      : ipnet_(std::move(prefix)), adapter_(adapter), opt_(opt) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  // The prefix as parsed: address bits beyond the length are kept.
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return opt_.isSourceIP ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  bool ShouldResolveIP() const { return !opt_.noResolveIP; }

 private:
  net::Prefix ipnet_;
  std::string adapter_;
  IPCIDROption opt_;
};

// ErrPayload when the text is not "address/length".
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view prefix, std::string_view adapter,
                                          IPCIDROption opt = {});

class IPSuffix final : public Base {
 public:
  IPSuffix(net::IP ip, int bits, std::string_view payload, std::string_view adapter, bool isSource,
           bool noResolve)
      : ip_(std::move(ip)),
        bits_(bits),
        payload_(payload),
        adapter_(adapter),
        isSource_(isSource),
        noResolve_(noResolve) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return isSource_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }

 private:
  net::IP ip_;
  int bits_;
  std::string payload_;
  std::string adapter_;
  bool isSource_;
  bool noResolve_;
};

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter,
                                              bool isSource, bool noResolve);

// IP-CIDR, IP-CIDR6, SRC-IP-CIDR, IP-SUFFIX, SRC-IP-SUFFIX
std::vector<RuleKind> IPCIDRKinds();

}  // namespace torvane::rules::common
