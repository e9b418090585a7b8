/*
 * Implements the providers that hold a proxy list: a fixed one, one written inline in the
 * configuration, and one kept current by a fetcher. BaseProvider owns the list, its version and
 * the health check. A ProxySetProvider is constructed first and then given its fetcher by Attach,
 * whose callbacks reach the provider through a weak pointer. Its Initial starts the health check
 * loop, loads the content and then runs the connection closer. The closer sits in a shared slot,
 * set through SetConnectionCloser.
 */
#include "core/adapter/provider/provider.h"

#include <mutex>

#include "core/common/encoding/yaml/yaml.h"
#include "core/common/runtime/task.h"
#include "core/component/cachefile/cachefile.h"
#include "core/log/log.h"

namespace torvane::adapter::provider {

const Error ErrNeedOneProxy = Error::Sentinel("provider need one proxy at least");

// health_check must not be null, as the methods and the destructor use it unchecked. The list is
// not passed on to it here; the inline and fetched factories do that beforehand.
BaseProvider::BaseProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                           HealthCheckPtr health_check)
    : name_(std::move(name)),
      proxies_(std::move(proxies)),
      health_check_(std::move(health_check)) {}

// The loop's task owns a reference to the health check, so releasing ours would not end it;
// cancelling does.
BaseProvider::~BaseProvider() { health_check_->Close(); }

int64_t BaseProvider::Count() const {
  std::shared_lock lk(mutex_);
  return static_cast<int64_t>(proxies_.size());
}

std::vector<constant::ProxyPtr> BaseProvider::Proxies() const {
  std::shared_lock lk(mutex_);
  return proxies_;
}

uint32_t BaseProvider::Version() const {
  std::shared_lock lk(mutex_);
  return version_;
}

// A repeated call does not start a second loop. Auto() is tested first, so while there is no
// interval started_ stays false and a later call can still start the loop.
Error BaseProvider::Initial() {
  // The loop holds only the health check, so dropping the provider still closes it.
  if (health_check_->Auto() && !started_.exchange(true))
    StartTask("health-check-loop", [hc = health_check_] { hc->Process(); });
  return Error();
}

// The list and the version change under one lock, so whoever reads the new version then gets that
// list or a later one.
void BaseProvider::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  std::unique_lock lk(mutex_);
  proxies_ = std::move(proxies);
  ++version_;
  health_check_->SetProxies(proxies_);
  // Check returns only when its run has finished. Calling it directly would hold mutex_ all that
  // time and block everyone who reads the list.
  if (health_check_->Auto()) StartTask("health-check", [hc = health_check_] { hc->Check(); });
}

Error BaseProvider::Close() {
  health_check_->Close();
  return Error();
}

// The answer for kinds without an update time; the inline and fetched kinds override it.
std::string BaseProvider::UpdatedAtText() const { return std::string(kZeroTimeText); }

Json BaseProvider::MarshalJSON() const {
  Json proxies = Json::array();
  // Proxies() hands out a copy, so mutex_ is not held while the entries are turned into JSON.
  for (const auto& p : Proxies()) proxies.push_back(p->MarshalJSON());
  Json j = Json::object();
  j["name"] = Name();
  j["type"] = std::string(Type().String());
  j["vehicleType"] = std::string(VehicleType().String());
  j["proxies"] = std::move(proxies);
  j["testUrl"] = health_check_->Url();
  j["expectedStatus"] = health_check_->ExpectedStatus().String();
  j["updatedAt"] = UpdatedAtText();
  return j;
}

Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name,
                                                    std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr health_check) {
  if (proxies.empty()) return ErrNeedOneProxy;
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies),
                                              std::move(health_check));
}

InlineProvider::InlineProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                               HealthCheckPtr health_check)
    : BaseProvider(std::move(name), std::move(proxies), std::move(health_check)),
      update_at_(std::chrono::system_clock::now()) {}

// The payload is fixed at creation, so an update has nothing to reload and just renews the time.
Error InlineProvider::Update() {
  std::lock_guard lk(mu_);
  update_at_ = std::chrono::system_clock::now();
  return Error();
}

std::string InlineProvider::UpdatedAtText() const {
  std::lock_guard lk(mu_);
  return FormatRFC3339Nano(update_at_);
}

Result<InlineProviderPtr> NewInlineProvider(std::string name,
                                            const std::vector<yaml::Node>& payload,
                                            const ProxiesParser& parser,
                                            HealthCheckPtr health_check) {
  // The payload is wrapped under "proxies" and written out as text, so inline entries go through
  // the same parser, filters and overrides as fetched content.
  yaml::Node doc = yaml::Node::Mapping();
  doc.Set("proxies", yaml::Node::Sequence(payload));
  const std::string text = yaml::Emit(doc);
  auto proxies = parser(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!proxies.ok()) return proxies.error();
  // Has to come before the next statement, which moves both the list and the health check away.
  // Calling the health check directly stores the list without starting a run.
  health_check->SetProxies(*proxies);
  return std::make_shared<InlineProvider>(std::move(name), std::move(*proxies),
                                          std::move(health_check));
}

struct CloserHolder {
  std::mutex mu;
  ConnectionCloser closer;
};

std::shared_ptr<CloserHolder> NewCloserHolder() { return std::make_shared<CloserHolder>(); }

utils::CurrentSlot<CloserHolder>& CloserSlot() {
  // Never destroyed: a provider's Initial may still run while the process ends.
  static auto* slot = new utils::CurrentSlot<CloserHolder>(NewCloserHolder);
  return *slot;
}

void SetConnectionCloser(ConnectionCloser closer) {
  // Declared before the lock guard, so the mutex is released before this reference to its holder
  // is dropped.
  const std::shared_ptr<CloserHolder> h = CloserSlot().Get();
  std::lock_guard lk(h->mu);
  h->closer = std::move(closer);
}

ConnectionCloser CurrentConnectionCloser() {
  const std::shared_ptr<CloserHolder> h = CloserSlot().Get();
  std::lock_guard lk(h->mu);
  // Returns a copy, so the closer runs outside the lock and may itself call SetConnectionCloser.
  return h->closer;
}

ProxySetProvider::ProxySetProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                   HealthCheckPtr health_check)
    : BaseProvider(std::move(name), std::move(proxies), std::move(health_check)) {}

ProxySetProvider::~ProxySetProvider() {
  // Null until Attach has run, since the constructor does not create the fetcher.
  if (fetcher_) fetcher_->Close();
}

// Separate from the constructor because the callbacks need a weak pointer, which requires a
// shared_ptr that already owns the object.
void ProxySetProvider::Attach(const std::shared_ptr<ProxySetProvider>& self, Duration interval,
                              constant::provider::VehiclePtr vehicle, const ProxiesParser& parser,
                              component::resource::FetchClockPtr clock) {
  // The provider owns the fetcher and the fetcher owns the callbacks. A strong pointer in them
  // would close a cycle, and the provider would never be destroyed.
  std::weak_ptr<ProxySetProvider> weak = self;
  // Must be done before the vehicle is moved into the fetcher below.
  if (auto http = std::dynamic_pointer_cast<component::resource::HTTPVehicle>(vehicle)) {
    http->SetInRead([weak](const component::resource::Response& response) {
      const std::string text = response.Get("subscription-userinfo");
      // A response without the header leaves the earlier figures in place, in memory and in the
      // cache.
      if (text.empty()) return;
      if (auto self = weak.lock()) {
        // Stored under the provider's name, where Load looks for it at the next start.
        component::cachefile::Cache().SetSubscriptionInfo(self->Name(), text);
        self->SetSubscriptionText(text);
      }
    });
  }
  self->fetcher_ = ProxyFetcher::New(
      self->Name(), interval, std::move(vehicle), nullptr, parser,
      [weak](const std::vector<constant::ProxyPtr>& proxies) {
        if (auto self = weak.lock()) self->Deliver(proxies);
      },
      std::move(clock));
}

void ProxySetProvider::SetSubscriptionText(std::string_view text) {
  // Parsed before the lock is taken and swapped in as a new object, so a reader holding the old
  // pointer keeps a consistent set of figures.
  auto info = std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(text));
  std::lock_guard lk(info_mu_);
  info_ = std::move(info);
}

std::shared_ptr<const SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::lock_guard lk(info_mu_);
  return info_;
}

Error ProxySetProvider::Load() {
  // The stored figures go in before the initial load delivers the list, so that nobody sees the
  // list without them; a pull during that load replaces them with the fresh ones.
  if (fetcher_->VehicleType() == constant::provider::VehicleType::HTTP) {
    // Limited to HTTP because the hook that stores these figures is set on HTTP vehicles alone.
    const std::string stored = component::cachefile::Cache().GetSubscriptionInfo(Name());
    if (!stored.empty()) SetSubscriptionText(stored);
  }
  auto loaded = fetcher_->Initial();
  if (!loaded.ok()) return loaded.error();
  return Error();
}

Error ProxySetProvider::Initial() {
  // Taken before the load, which may download for a while: the connections to close are those
  // of the core that runs this provider, even when another core is made meanwhile.
  const ConnectionCloser closer = CurrentConnectionCloser();
  // Comes before the load, so a failed load leaves the health check loop running. The result is
  // dropped because the base version returns an empty error in every case.
  BaseProvider::Initial();
  if (Error e = Load()) return e;
  // Reached only after a successful load, so a failure does not close connections. The closer may
  // be empty, hence the test.
  if (closer) closer(Name());
  return Error();
}

// Logs a failure as well as returning it, so it is recorded even if the caller ignores the result.
// New content arrives through the fetcher's callback and not here.
Error ProxySetProvider::Update() {
  auto r = fetcher_->Update();
  if (!r.ok()) {
    log::Errorln("[Provider] %s pull error: %s", Name(), r.error());
    return r.error();
  }
  return Error();
}

Error ProxySetProvider::Close() {
  BaseProvider::Close();
  // The base Close has no failure to report, so the fetcher's result is the one returned.
  return fetcher_->Close();
}

std::string ProxySetProvider::UpdatedAtText() const {
  const SystemTime t = fetcher_->UpdatedAt();
  // Nothing loaded yet: the zero time, as the kinds without an update time show it.
  if (t.time_since_epoch().count() == 0) return std::string(kZeroTimeText);
  return FormatRFC3339Nano(t);
}

Json ProxySetProvider::MarshalJSON() const {
  Json j = BaseProvider::MarshalJSON();
  // The key is left out until figures are known, rather than shown with zeros.
  if (auto info = GetSubscriptionInfo()) j["subscriptionInfo"] = info->ToJson();
  return j;
}

// A payload serves as the first list until the fetcher delivers one, and a payload that does not
// parse fails the whole provider. Without a payload the provider starts empty.
Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, Duration interval,
                                                const std::vector<yaml::Node>& payload,
                                                const ProxiesParser& parser,
                                                constant::provider::VehiclePtr vehicle,
                                                HealthCheckPtr health_check,
                                                component::resource::FetchClockPtr clock) {
  std::vector<constant::ProxyPtr> first;
  if (!payload.empty()) {
    yaml::Node doc = yaml::Node::Mapping();
    doc.Set("proxies", yaml::Node::Sequence(payload));
    const std::string text = yaml::Emit(doc);
    auto proxies = parser(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!proxies.ok()) return proxies.error();
    first = std::move(*proxies);
    // Copied to the health check before the list and the health check are both moved into the
    // provider.
    health_check->SetProxies(first);
  }
  auto p = std::make_shared<ProxySetProvider>(std::move(name), std::move(first),
                                              std::move(health_check));
  ProxySetProvider::Attach(p, interval, std::move(vehicle), parser, std::move(clock));
  return p;
}

}  // namespace torvane::adapter::provider
