// The default JSON forms of providers, built from their interface operations.
#include "core/common/encoding/json.h"
#include "core/constant/adapters.h"
#include "core/constant/provider/provider.h"

namespace torvane::constant::provider {

Json ProxyProvider::MarshalJSON() const {
  // Json is an ordered type, so keys appear in the output in the order they are assigned here.
  Json j = Json::object();
  j["name"] = Name();
  j["type"] = std::string(Type().String());
  j["vehicleType"] = std::string(VehicleType().String());
  // Created as an array so that a provider without proxies shows [] and not null.
  Json proxies = Json::array();
  for (const auto& p : Proxies()) proxies.push_back(p->MarshalJSON());
  j["proxies"] = std::move(proxies);
  j["testUrl"] = HealthCheckURL();
  j["expectedStatus"] = "*";
  return j;
}

// Calls only the interface's operations, so a rule set that overrides none of this still gets a
// complete basic form.
Json RuleProvider::MarshalJSON() const {
  Json j = Json::object();
  j["behavior"] = std::string(Behavior().String());
  j["name"] = Name();
  j["ruleCount"] = Count();
  j["type"] = std::string(Type().String());
  j["vehicleType"] = std::string(VehicleType().String());
  return j;
}

}  // namespace torvane::constant::provider
