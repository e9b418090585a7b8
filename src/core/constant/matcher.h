#pragma once
// Matchers over domain names and addresses, shared by geo data, rule sets and DNS filters.
#include <memory>
#include <string_view>

namespace torvane::net {
class IP;
}  // namespace torvane::net

namespace torvane::constant {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<DomainMatcher>;

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const net::IP& ip) const = 0;
};
using IpMatcherPtr = std::shared_ptr<IpMatcher>;

}  // namespace torvane::constant
