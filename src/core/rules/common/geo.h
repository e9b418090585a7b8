#pragma once
// The rules over the geo databases: GEOSITE (a geo-site list of names), GEOIP / SRC-GEOIP (a
// country list, or "lan") and IP-ASN / SRC-IP-ASN (an autonomous-system number). They keep the
// code and ask the geo-data layer for its matcher at each use.
#include <memory>
#include <string>
#include <string_view>

#include "core/common/net/addr.h"
#include "core/constant/matcher.h"
#include "core/rules/common/base.h"
#include "core/rules/common/kind.h"
#include "core/rules/geodata/geodata.h"

namespace torvane::rules::common {

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string_view country, std::string_view adapter)
      : country_(country), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::GEOSITE; }
  int64_t GetRecodeSize() const override;
  bool MatchDomain(std::string_view host) const override;
  // "load GeoSite data error, %w" when the list cannot be loaded.
  Result<geodata::SiteMatcherPtr> GetDomainMatcher() const;

 private:
  std::string country_;
  std::string adapter_;
};

// Logs "can't initial GeoSite: %s" and fails when the database cannot be made ready.
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher {
 public:
  GEOIP(std::string_view country, std::string_view adapter, bool isSourceIP, bool noResolveIP);
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcGEOIP : constant::RuleType::GEOIP;
  }
  int64_t GetRecodeSize() const override;
  // The test of a bare address (DNS address lists); records nothing.
  bool MatchIp(const net::IP& ip) const override;
  const std::string& GetCountry() const { return country_; }
  // "not geodata mode" outside geodata mode.
  Result<geodata::IPMatcherPtr> GetIPMatcher() const;
  // The inverse test that sends a DNS answer to the fallback upstreams: true for a public
  // address outside the country.
  constant::IpMatcherPtr DnsFallbackFilter() const;

 private:
  Result<geodata::IPMatcherPtr> LoadMatcher() const;

  std::string country_;  // lower case
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// Logs "can't initial GeoIP: %s" and fails when the database cannot be made ready.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter,
                                        bool isSrc, bool noResolveIP);

class ASN final : public Base {
 public:
  ASN(std::string_view asn, std::string_view adapter, bool isSourceIP, bool noResolveIP)
      : asn_(asn), adapter_(adapter), noResolveIP_(noResolveIP), isSourceIP_(isSourceIP) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }
  const std::string& GetASN() const { return asn_; }

 private:
  std::string asn_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// Logs "can't initial ASN: %s" and fails when the database cannot be made ready.
Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSrc,
                                      bool noResolveIP);

// GEOSITE, GEOIP, SRC-GEOIP, IP-ASN, SRC-IP-ASN
std::vector<RuleKind> GeoKinds();

}  // namespace torvane::rules::common
