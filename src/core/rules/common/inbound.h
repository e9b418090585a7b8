#pragma once
// The inbound rules: IN-NAME (listener name), IN-USER (authenticated user) and IN-TYPE (inbound
// kind), each over a "/"-separated list; NETWORK (tcp or udp).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/constant/network.h"
#include "core/rules/common/base.h"
#include "core/rules/common/kind.h"

namespace torvane::rules::common {

// IN-NAME and IN-USER: exact, case-sensitive comparison with one of the names.
class InText final : public Base {
 public:
  InText(constant::RuleType type, std::vector<std::string> names, std::string_view adapter,
         std::string_view payload)
      : type_(type), names_(std::move(names)), adapter_(adapter), payload_(payload) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  constant::RuleType type_;
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};

// "in name couldn't be empty" / "in user couldn't be empty" for an empty item.
Result<std::shared_ptr<InText>> NewInName(std::string_view payload, std::string_view adapter);
Result<std::shared_ptr<InText>> NewInUser(std::string_view payload, std::string_view adapter);

class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string_view adapter, std::string payload)
      : types_(std::move(types)), adapter_(adapter), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;  // upper case
};

// Items are inbound kind names in any case; "SOCKS" stands for SOCKS4 and SOCKS5. "in type
// couldn't be empty" for an empty item, "unknown type: %s" for an unknown one.
Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string_view adapter);

class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string_view adapter)
      : network_(network), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return std::string(network_.String()); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

// "unsupported network type, only TCP/UDP" for anything but tcp or udp (any case).
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network,
                                                    std::string_view adapter);

// IN-USER, IN-NAME, IN-TYPE, NETWORK
std::vector<RuleKind> InboundKinds();

}  // namespace torvane::rules::common
