// /providers/proxies, /providers/rules and /rules: list providers, refresh them, run their
// health checks, show and test one proxy of a provider, list the rules with their statistics and
// switch single rules off and on.
#include "core/common/encoding/json.h"
#include "core/constant/rule.h"
#include "core/hub/route/common.h"
#include "core/hub/route/proxies_shared.h"
#include "core/hub/route/routes.h"

namespace torvane::hub::route {

using constant::provider::ProxyProviderPtr;
using constant::provider::RuleProviderPtr;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// Valid behind FindProviderByName, which attaches a non-null provider. Rule providers use the same
// key with another pointer type, so the two accessors can't be swapped.
ProxyProviderPtr ProviderOf(const Request& req) {
  return Attached<ProxyProviderPtr>(req, kCtxKeyProvider);
}
RuleProviderPtr RuleProviderOf(const Request& req) {
  return Attached<RuleProviderPtr>(req, kCtxKeyProvider);
}

// Must run before FindProviderByName, which reads the name attached here. The decoded form is what
// the table is keyed by: "sub%2Fone" in the path finds "sub/one".
void ParseProviderName(Request& req, ResponseWriter& w, const httpserver::Handler& next) {
  Attach(req, kCtxKeyProviderName, GetEscapeParam(req, "providerName"));
  next(req, w);
}

// Attaches the provider of the table that the decoded name picks; 404 without one.
template <class Table>
void AttachProviderNamed(const Table& providers, Request& req, ResponseWriter& w,
                         const httpserver::Handler& next) {
  auto it = providers.find(Attached<std::string>(req, kCtxKeyProviderName));
  // A null entry counts as missing, which is why the handlers further down use the provider
  // without a null check.
  if (it == providers.end() || !it->second)
    return RenderError(w, httpserver::kStatusNotFound, kErrNotFound);
  // The context keeps its own copy of the pointer, so handlers don't look the name up again. Its
  // exact type matters, as ProviderOf and RuleProviderOf ask for it by type.
  Attach(req, kCtxKeyProvider, it->second);
  next(req, w);
}

// {"providers": {name: provider, ...}} of a table.
template <class Table>
void WriteProviders(ResponseWriter& w, const Table& table) {
  // Starts as an object so that an empty table is written as {} and not as null. Null providers
  // are left out.
  Json providers = Json::object();
  for (const auto& [name, p] : table) {
    if (p) providers[name] = p->MarshalJSON();
  }
  Json body = Json::object();
  body["providers"] = std::move(providers);
  httpserver::WriteJson(w, httpserver::kStatusOK, body);
}

void FindProviderByName(Request& req, ResponseWriter& w, const httpserver::Handler& next) {
  AttachProviderNamed(RouteTunnel()->Providers(), req, w, next);
}

// The first proxy of the attached provider with the decoded name.
void FindProviderProxyByName(Request& req, ResponseWriter& w, const httpserver::Handler& next) {
  // Searches this provider's own list, not the merged map behind /proxies, where proxies of the
  // same name replace one another. Needs both the proxy name and the provider attached beforehand.
  const std::string name = Attached<std::string>(req, kCtxKeyProxyName);
  for (const auto& p : ProviderOf(req)->Proxies()) {
    if (p && p->Name() == name) {
      Attach(req, kCtxKeyProxy, p);
      return next(req, w);
    }
  }
  RenderError(w, httpserver::kStatusNotFound, kErrNotFound);
}

// Reads "name" where the proxy provider routes read "providerName": there "name" is taken by the
// proxy nested under the provider.
void ParseRuleProviderName(Request& req, ResponseWriter& w, const httpserver::Handler& next) {
  Attach(req, kCtxKeyProviderName, GetEscapeParam(req, "name"));
  next(req, w);
}

void FindRuleProviderByName(Request& req, ResponseWriter& w, const httpserver::Handler& next) {
  AttachProviderNamed(RouteTunnel()->RuleProviders(), req, w, next);
}

void GetProviders(Request&, ResponseWriter& w) { WriteProviders(w, RouteTunnel()->Providers()); }

void GetProvider(Request& req, ResponseWriter& w) {
  httpserver::WriteJson(w, httpserver::kStatusOK, ProviderOf(req)->MarshalJSON());
}

void UpdateProvider(Request& req, ResponseWriter& w) {
  // An Error tests true when it holds a failure; its text goes to the client unchanged in the 503
  // message.
  if (Error e = ProviderOf(req)->Update())
    return RenderError(w, httpserver::kStatusServiceUnavailable, e.Text());
  RenderNoContent(w);
}

void HealthCheckProvider(Request& req, ResponseWriter& w) {
  // The 204 says only that the call returned. Which proxies passed is not reported here; clients
  // read that from the provider's JSON.
  ProviderOf(req)->HealthCheck();
  RenderNoContent(w);
}

void GetRuleProviders(Request&, ResponseWriter& w) {
  WriteProviders(w, RouteTunnel()->RuleProviders());
}

void UpdateRuleProvider(Request& req, ResponseWriter& w) {
  if (Error e = RuleProviderOf(req)->Update())
    return RenderError(w, httpserver::kStatusServiceUnavailable, e.Text());
  RenderNoContent(w);
}

// Builds one entry of GET /rules. "index" is the rule's position in the table, the same number
// that PATCH /rules/disable takes as a key.
Json RuleJson(size_t index, const constant::RulePtr& rule) {
  Json j = Json::object();
  j["index"] = index;
  j["type"] = std::string(rule->RuleType().String());
  j["payload"] = rule->Payload();
  j["proxy"] = rule->Adapter();
  // Statistics come from the wrapper; the record count from the rule inside it.
  constant::RulePtr inner = rule;
  // Stays null for a rule without a wrapper, and "extra" is then left out altogether; clients can
  // tell such a rule, which can't be switched off, by the absent key.
  Json extra;
  if (auto wrapper = std::dynamic_pointer_cast<constant::RuleWrapper>(rule)) {
    extra = Json::object();
    extra["disabled"] = wrapper->IsDisabled();
    extra["hitCount"] = wrapper->HitCount();
    extra["hitAt"] = FormatRFC3339Nano(wrapper->HitAt());
    extra["missCount"] = wrapper->MissCount();
    extra["missAt"] = FormatRFC3339Nano(wrapper->MissAt());
    inner = wrapper->Unwrap();
  }
  // -1 stands for no record count: it is kept for rule types other than GEOIP and GEOSITE, and for
  // those two when the rule does not implement RuleGroup.
  int64_t size = -1;
  if (inner && (inner->RuleType() == constant::RuleType::GEOIP ||
                inner->RuleType() == constant::RuleType::GEOSITE)) {
    if (auto g = std::dynamic_pointer_cast<constant::RuleGroup>(inner)) size = g->GetRecodeSize();
  }
  j["size"] = size;
  if (!extra.is_null()) j["extra"] = std::move(extra);
  return j;
}

void GetRules(Request&, ResponseWriter& w) {
  auto tables = RouteTunnel()->Rules();
  Json rules = Json::array();
  // Null entries are skipped but still use up their index. With a null at position 1 of three, the
  // list shows indices 0 and 2, which remain right for PATCH /rules/disable.
  for (size_t i = 0; i < tables->rules.size(); ++i) {
    if (tables->rules[i]) rules.push_back(RuleJson(i, tables->rules[i]));
  }
  Json body = Json::object();
  body["rules"] = std::move(rules);
  httpserver::WriteJson(w, httpserver::kStatusOK, body);
}

// A rule index as a JSON object key: an optional sign and decimal digits within 64 bits.
std::optional<int64_t> RuleIndex(std::string_view key) { return ParseDecimal(key, 64); }

// Takes an object from rule index to flag: {"0": true, "3": false} disables rule 0 and enables
// rule 3. A body of null or {} changes nothing and gets 204, while an empty body is not JSON and
// gets 400.
void DisableRules(Request& req, ResponseWriter& w) {
  auto text = req.BodyText();
  if (!text.ok()) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  auto j = ParseJson(*text);
  if (!j.ok() || !(j->is_object() || j->is_null()))
    return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  // Decode the whole body before changing anything: a bad entry changes no rule.
  std::vector<std::pair<int64_t, bool>> changes;
  if (j->is_object()) {
    for (auto it = j->begin(); it != j->end(); ++it) {
      auto index = RuleIndex(it.key());
      if (!index) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
      const Json& v = it.value();
      if (!v.is_boolean() && !v.is_null())
        return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
      // null counts as false, so it enables the rule.
      changes.emplace_back(*index, v.is_boolean() && v.get<bool>());
    }
  }
  // Indices apply to the table current at this point, and tables holds on to it through the loop.
  auto tables = RouteTunnel()->Rules();
  const auto& rules = tables->rules;
  for (const auto& [index, disabled] : changes) {
    // Indices outside the table are skipped, not refused: with four rules, "999" and "-1" change
    // nothing and the answer is still 204.
    if (index < 0 || static_cast<uint64_t>(index) >= rules.size()) continue;
    // The switch lives in the wrapper, so a bare rule is passed over silently; a null entry fails
    // the cast as well.
    if (auto wrapper = std::dynamic_pointer_cast<constant::RuleWrapper>(rules[index]))
      wrapper->SetDisabled(disabled);
  }
  RenderNoContent(w);
}

}  // namespace

void RegisterProviderRoutes(httpserver::Router& api) {
  api.Route("/providers/proxies", [](httpserver::Router& r) {
    r.Get("/", GetProviders);
    r.Route("/{providerName}", [](httpserver::Router& p) {
      // The order of the two matters: the first attaches the name that the second looks up.
      p.Use(ParseProviderName);
      p.Use(FindProviderByName);
      p.Get("/", GetProvider);
      p.Put("/", UpdateProvider);
      // The fixed path wins over "/{name}" below, so a proxy called "healthcheck" can't be shown
      // through its provider.
      p.Get("/healthcheck", HealthCheckProvider);
      // Nested inside the provider's route, so the provider is already attached when
      // FindProviderProxyByName runs. GetProxy and GetProxyDelay are shared with /proxies and need
      // only the attached proxy, wherever it was found.
      p.Route("/{name}", [](httpserver::Router& x) {
        x.Use(ParseProxyName);
        x.Use(FindProviderProxyByName);
        x.Get("/", GetProxy);
        x.Get("/healthcheck", GetProxyDelay);
      });
    });
  });
  api.Route("/providers/rules", [](httpserver::Router& r) {
    r.Get("/", GetRuleProviders);
    r.Route("/{name}", [](httpserver::Router& p) {
      p.Use(ParseRuleProviderName);
      p.Use(FindRuleProviderByName);
      p.Put("/", UpdateRuleProvider);
    });
  });
}

void RegisterRuleRoutes(httpserver::Router& api) {
  api.Route("/rules", [](httpserver::Router& r) {
    r.Get("/", GetRules);
    r.Patch("/disable", DisableRules);
  });
}

}  // namespace torvane::hub::route
