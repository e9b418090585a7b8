#pragma once
// Matchers over domain names and addresses, shared by geo data, rule sets and DNS filters.
#include <memory>
#include <string_view>

#include "core/common/runtime/time.h"

namespace torvane::net {
class IP;
}  // namespace torvane::net

namespace torvane::constant {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
  // Whether the content is in place. A rule set whose provider has not finished its first load
  // matches nothing yet, so a miss from it decides nothing until then.
  virtual bool Loaded() const { return true; }
  // Waits until Loaded or until deadline; returns Loaded.
  virtual bool WaitLoaded(TimePoint /*deadline*/) const { return Loaded(); }
};
using DomainMatcherPtr = std::shared_ptr<DomainMatcher>;

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const net::IP& ip) const = 0;
};
using IpMatcherPtr = std::shared_ptr<IpMatcher>;

}  // namespace torvane::constant
