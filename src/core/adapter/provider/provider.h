#pragma once
// Proxy providers: named, versioned lists of proxies with the health check that tests them.
// `BaseProvider` is what every kind shares (the list under a reader/writer lock, the version,
// the health check, the JSON form); `CompatibleProvider` holds the proxies that a group lists
// by name, and the built-in list behind GLOBAL ("default"). A provider closes itself (stops its
// health check) when the last reference to it goes, so one that a new configuration no longer
// holds stops testing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/adapter/provider/healthcheck.h"
#include "core/adapter/provider/proxies_parser.h"
#include "core/adapter/provider/subscription_info.h"
#include "core/common/encoding/json.h"
#include "core/common/utils/current.h"
#include "core/component/resource/fetcher.h"
#include "core/constant/provider/provider.h"

namespace torvane::adapter::provider {

// "provider need one proxy at least"
extern const Error ErrNeedOneProxy;

class BaseProvider : public constant::provider::ProxyProvider {
 public:
  BaseProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
               HealthCheckPtr health_check);
  ~BaseProvider() override;
  BaseProvider(const BaseProvider&) = delete;
  BaseProvider& operator=(const BaseProvider&) = delete;

  int64_t Count() const override;
  void HealthCheck() override { health_check_->Check(); }
  std::string HealthCheckURL() const override { return health_check_->Url(); }
  // Starts the periodic health check in a task of its own when it has an interval; never fails.
  Error Initial() override;
  std::string Name() const override { return name_; }
  std::vector<constant::ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(std::string_view url, const utils::IntRanges<uint16_t>& expected,
                               std::string_view filter, uint64_t interval_seconds) override {
    health_check_->RegisterHealthCheckTask(url, expected, filter, interval_seconds);
  }
  void Touch() override { health_check_->Touch(); }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  uint32_t Version() const override;

  // Stops the health check.
  virtual Error Close();
  // {"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus", "updatedAt", and
  // "subscriptionInfo" where a kind knows it}, in this order.
  Json MarshalJSON() const override;

  const HealthCheckPtr& GetHealthCheck() const { return health_check_; }

 protected:
  // Replaces the list, raises the version and hands the list to the health check, which runs
  // once when it is periodic. The update path of providers whose content changes.
  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  // "updatedAt" of the JSON form: RFC 3339; the zero time of kinds that never update.
  virtual std::string UpdatedAtText() const;

 private:
  const std::string name_;
  mutable std::shared_mutex mutex_;  // guards proxies_ and version_
  std::vector<constant::ProxyPtr> proxies_;
  uint32_t version_ = 0;
  const HealthCheckPtr health_check_;
  std::atomic<bool> started_{false};
};

// The list a group names in "proxies" (under the group's name), or the "default" list.
class CompatibleProvider final : public BaseProvider {
 public:
  using BaseProvider::BaseProvider;
  Error Update() override { return Error(); }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Compatible;
  }
};
using CompatibleProviderPtr = std::shared_ptr<CompatibleProvider>;

// The proxies of a provider entry's "payload", parsed once.
class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                 HealthCheckPtr health_check);
  // Only stamps the update time: the list never changes.
  Error Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
  }

 protected:
  std::string UpdatedAtText() const override;

 private:
  mutable std::mutex mu_;
  SystemTime update_at_;
};
using InlineProviderPtr = std::shared_ptr<InlineProvider>;

// Closes the tracked connections and packet flows whose provider chain names the provider. The
// executor installs it (the statistics live above this layer); without one nothing is closed.
// The closer is one core's (see hub::Core): it closes that core's connections, and a provider
// takes the closer of the core that runs when its Initial starts. A process without a core gets
// one holder made at first use.
using ConnectionCloser = std::function<void(const std::string& provider)>;
struct CloserHolder;  // provider.cpp
std::shared_ptr<CloserHolder> NewCloserHolder();
utils::CurrentSlot<CloserHolder>& CloserSlot();
void SetConnectionCloser(ConnectionCloser closer);
// The running core's closer; empty when none is installed.
ConnectionCloser CurrentConnectionCloser();

// The proxies of a file or a download, kept fresh by its fetcher: every changed content that
// parses replaces the list and raises the version; unchanged content, a failed download or a
// content that does not parse keeps the list, the version and the update time. A download's
// "subscription-userinfo" header is kept in the cache file and shown in the JSON.
class ProxySetProvider final : public BaseProvider {
 public:
  using ProxyFetcher = component::resource::Fetcher<std::vector<constant::ProxyPtr>>;
  ProxySetProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                   HealthCheckPtr health_check);
  ~ProxySetProvider() override;

  // The health-check loop, then Load, then every connection through a provider of this name
  // (one of an earlier configuration) is closed. Load's error ends it before the closing.
  Error Initial() override;
  // The first content (local copy, else a download) and the stored subscription information;
  // starts the refresh (pull loop or file watch) that lasts as long as the provider. Touches no
  // connection and starts no health check: what a one-off provider that only lists its
  // proxies needs.
  Error Load();
  // One refresh now; a failure is logged as the pull loop logs it and returned.
  Error Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  // Stops the health check and the refresh.
  Error Close() override;
  Json MarshalJSON() const override;

  const constant::provider::VehiclePtr& Vehicle() const { return fetcher_->Vehicle(); }
  SystemTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  // The latest usage figures, or null before any are known.
  std::shared_ptr<const SubscriptionInfo> GetSubscriptionInfo() const;

 protected:
  std::string UpdatedAtText() const override;

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
      std::string, Duration, const std::vector<yaml::Node>&, const ProxiesParser&,
      constant::provider::VehiclePtr, HealthCheckPtr, component::resource::FetchClockPtr);
  // SetProxies for the fetcher's callback.
  void Deliver(const std::vector<constant::ProxyPtr>& proxies) { SetProxies(proxies); }
  // Makes the fetcher, whose callbacks hold the provider weakly.
  static void Attach(const std::shared_ptr<ProxySetProvider>& self, Duration interval,
                     constant::provider::VehiclePtr vehicle, const ProxiesParser& parser,
                     component::resource::FetchClockPtr clock);
  void SetSubscriptionText(std::string_view text);

  std::shared_ptr<ProxyFetcher> fetcher_;
  mutable std::mutex info_mu_;  // guards the pointer only: the record is replaced whole
  std::shared_ptr<const SubscriptionInfo> info_;
};
using ProxySetProviderPtr = std::shared_ptr<ProxySetProvider>;

// A provider over vehicle (a FileVehicle or an HTTPVehicle) refreshed every interval (zero: no
// pull loop). A non-empty payload is parsed as {"proxies": payload} and is the list until the
// first content arrives; its parse error comes back unchanged.
Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, Duration interval,
                                                const std::vector<yaml::Node>& payload,
                                                const ProxiesParser& parser,
                                                constant::provider::VehiclePtr vehicle,
                                                HealthCheckPtr health_check,
                                                component::resource::FetchClockPtr clock = nullptr);

// Writes payload as {"proxies": payload} and parses it; the parser's error comes back unchanged.
Result<InlineProviderPtr> NewInlineProvider(std::string name,
                                            const std::vector<yaml::Node>& payload,
                                            const ProxiesParser& parser,
                                            HealthCheckPtr health_check);

// "provider need one proxy at least" for an empty list. The health check is expected to hold
// the same list already.
Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name,
                                                    std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr health_check);

// The zero point in time (year 1) in RFC 3339, which kinds without an update time report.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

}  // namespace torvane::adapter::provider
