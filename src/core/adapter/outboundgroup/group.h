#pragma once
// The interfaces every proxy group offers beyond a plain adapter. Callers (the tunnel's global
// mode, the control API, the core host) test a proxy's Adapter() for them with
// std::dynamic_pointer_cast.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/constant/adapters.h"
#include "core/constant/provider/provider.h"

namespace torvane::utils {
template <typename T>
class IntRanges;
}

namespace torvane::adapter::outboundgroup {

// A group: an adapter that hands each connection to one of its members. All four kinds
// (selector, URL-test, fallback, load-balance) implement it next to the adapter interface, so a
// dynamic_pointer_cast from the adapter finds it.
class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The member in use; empty for the load-balance group.
  virtual std::string Now() const = 0;
  virtual std::vector<constant::provider::ProxyProviderPtr> Providers() const = 0;
  // The current members in order (never empty: the empty-fallback member stands in).
  virtual std::vector<constant::ProxyPtr> Proxies() const = 0;
  virtual void Touch() = 0;
  // Tests every member; member name → delay in milliseconds for those that answered.
  virtual Result<std::map<std::string, uint16_t>> URLTest(
      const ContextPtr& ctx, std::string_view url, const utils::IntRanges<uint16_t>& expected) = 0;
};

// Groups whose member can be chosen by hand (selector, URL-test, fallback).
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Makes the named member the selection; "proxy not exist" when there is no such member.
  // Writes nothing to the cache file.
  virtual Error Set(std::string_view name) = 0;
  // Sets the selection without checking it; the empty name releases a fixed choice.
  virtual void ForceSet(std::string_view name) = 0;
};

}  // namespace torvane::adapter::outboundgroup
