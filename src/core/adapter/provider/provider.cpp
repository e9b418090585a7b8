#include "core/adapter/provider/provider.h"

#include <mutex>

#include "core/common/encoding/yaml/yaml.h"
#include "core/common/runtime/task.h"

namespace torvane::adapter::provider {

const Error ErrNeedOneProxy = Error::Sentinel("provider need one proxy at least");

BaseProvider::BaseProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                           HealthCheckPtr health_check)
    : name_(std::move(name)),
      proxies_(std::move(proxies)),
      health_check_(std::move(health_check)) {}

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

Error BaseProvider::Initial() {
  // The loop holds only the health check, so dropping the provider still closes it.
  if (health_check_->Auto() && !started_.exchange(true))
    StartTask("health-check-loop", [hc = health_check_] { hc->Process(); });
  return Error();
}

void BaseProvider::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  std::unique_lock lk(mutex_);
  proxies_ = std::move(proxies);
  ++version_;
  health_check_->SetProxies(proxies_);
  if (health_check_->Auto()) StartTask("health-check", [hc = health_check_] { hc->Check(); });
}

Error BaseProvider::Close() {
  health_check_->Close();
  return Error();
}

std::string BaseProvider::UpdatedAtText() const { return std::string(kZeroTimeText); }

Json BaseProvider::MarshalJSON() const {
  Json proxies = Json::array();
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
  yaml::Node doc = yaml::Node::Mapping();
  doc.Set("proxies", yaml::Node::Sequence(payload));
  const std::string text = yaml::Emit(doc);
  auto proxies = parser(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!proxies.ok()) return proxies.error();
  health_check->SetProxies(*proxies);
  return std::make_shared<InlineProvider>(std::move(name), std::move(*proxies),
                                          std::move(health_check));
}

}  // namespace torvane::adapter::provider
