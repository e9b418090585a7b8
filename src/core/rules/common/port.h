#pragma once
// SRC-PORT, DST-PORT and IN-PORT: the port lies in one of the ranges ("80/443/8000-8080"), and
// DSCP: the connection's DSCP mark lies in one of the ranges ("*" is every mark).
#include <memory>
#include <string>
#include <string_view>

#include "core/common/utils/ranges.h"
#include "core/rules/common/base.h"
#include "core/rules/common/kind.h"

namespace torvane::rules::common {

class Port final : public Base {
 public:
  Port(std::string_view adapter, std::string_view port, constant::RuleType type,
       utils::IntRanges<uint16_t> ranges)
      : adapter_(adapter), port_(port), ruleType_(type), portRanges_(std::move(ranges)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType ruleType_;
  utils::IntRanges<uint16_t> portRanges_;
};

// "payloadRule error" for a bad list ("payloadRule error, <range error>") and for "*", which
// would match every port.
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter,
                                      constant::RuleType type);

class DSCP final : public Base {
 public:
  DSCP(utils::IntRanges<uint8_t> ranges, std::string_view payload, std::string_view adapter)
      : ranges_(std::move(ranges)), payload_(payload), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

// "parse DSCP rule fail: %w" for a bad list, "DSCP couldn't be negative or exceed 63" above 63.
Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter);

// SRC-PORT, DST-PORT, IN-PORT, DSCP
std::vector<RuleKind> PortKinds();

}  // namespace torvane::rules::common
