#pragma once
// The contracts of providers: named proxy lists and rule sets loaded from a source (a file, an
// HTTP download, a group's fixed list or inline data), and the tunnel's view of them.
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/utils/hash.h"
#include "core/constant/provider/types.h"

namespace torvane {
using Json = nlohmann::ordered_json;
}  // namespace torvane

namespace torvane::utils {
template <typename T>
class IntRanges;  // core/common/utils/ranges.h
template <typename T>
class Callback;  // core/common/utils/callback.h
}  // namespace torvane::utils

namespace torvane::constant {
struct Metadata;
struct RuleMatchHelper;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;
}  // namespace torvane::constant

namespace torvane::constant::provider {

// What a vehicle read: the content and its digest.
struct VehicleContent {
  std::vector<uint8_t> data;
  utils::HashType hash;
  // The source confirmed that the content held (previous) is still current and sent no bytes.
  bool not_modified = false;
};

// The source of a provider's content.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The local file the content is kept in.
  virtual std::string Path() const = 0;
  // The proxy downloads go through ("" for the default route).
  virtual std::string Proxy() const = 0;
  // The current content; previous is the digest of the content already held, which lets a
  // source answer without a new body when nothing changed.
  virtual Result<VehicleContent> Read(const ContextPtr& ctx, const utils::HashType& previous) = 0;
  virtual VehicleType Type() const = 0;
  // The download address ("" for local sources).
  virtual std::string Url() const = 0;
  // Stores new content in the local file.
  virtual Error Write(std::span<const uint8_t> data) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// A named list of proxies with its health check.
class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  virtual int64_t Count() const = 0;
  // Tests every proxy now.
  virtual void HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // Loads the content for the first time.
  virtual Error Initial() = 0;
  virtual std::string Name() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Adds a periodic test of the proxies whose names match filter.
  virtual void RegisterHealthCheckTask(std::string_view url,
                                       const utils::IntRanges<uint16_t>& expected,
                                       std::string_view filter, uint64_t interval_seconds) = 0;
  // Marks the provider used, which starts a lazy health check.
  virtual void Touch() = 0;
  virtual ProviderType Type() const = 0;
  // Fetches the content again.
  virtual Error Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
  // Grows with every change of the proxy list.
  virtual uint32_t Version() const = 0;
  // The form the control API shows. This default knows only the operations above: "name",
  // "type", "vehicleType", "proxies", "testUrl" and "expectedStatus" "*"; providers that hold an
  // expected status, an update time or subscription data give their own.
  virtual Json MarshalJSON() const;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// A named rule set.
class RuleProvider {
 public:
  virtual ~RuleProvider() = default;
  virtual RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  virtual Error Initial() = 0;
  // Whether the first Initial has finished, loaded or failed (until then the provider matches
  // nothing). Providers whose content is there from the start are always initialised.
  virtual bool Initialized() const { return true; }
  // Waits until Initialized or until deadline; returns Initialized.
  virtual bool WaitInitialized(TimePoint /*deadline*/) const { return Initialized(); }
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  virtual std::string Name() const = 0;
  // The matcher behind the set (its domain or address set), for users that read it directly.
  virtual std::any Strategy() const = 0;
  virtual ProviderType Type() const = 0;
  virtual Error Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
  // The form the control API shows. This default knows only the operations above: "behavior",
  // "name", "ruleCount", "type" and "vehicleType"; rule sets add "format", "updatedAt" and
  // "payload".
  virtual Json MarshalJSON() const;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// The tunnel's providers.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // Fired with a rule provider after each successful update of its content.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace torvane::constant::provider
