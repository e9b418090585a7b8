// /proxies and /group: list and show proxies and groups, run delay tests, choose or release the
// member of a selectable group.
#include <charconv>
#include <limits>
#include <optional>

#include "core/adapter/outboundgroup/group.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/runtime/signal.h"
#include "core/common/utils/ranges.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/profile/profile.h"
#include "core/hub/route/common.h"
#include "core/hub/route/proxies_shared.h"
#include "core/hub/route/routes.h"

namespace torvane::hub::route {

namespace group = adapter::outboundgroup;
using httpserver::Request;
using httpserver::ResponseWriter;

const ContextKey kCtxKeyProxyName{"proxy name"};
const ContextKey kCtxKeyProviderName{"provider name"};
const ContextKey kCtxKeyProxy{"proxy"};
const ContextKey kCtxKeyProvider{"provider"};

std::string ContextKey::String() const { return "vostrel context key " + std::string(text); }

void Attach(Request& req, const ContextKey& key, std::any value) {
  req.ctx = WithValue(req.ctx, &key, std::move(value));
}

tunnel::TunnelPtr RouteTunnel() { return tunnel::Default(); }

tunnel::ProxyMap ProxiesWithProviders() {
  auto tables = RouteTunnel()->ProxyTable();
  tunnel::ProxyMap all = tables->proxies;
  for (const auto& [_, provider] : tables->providers) {
    if (!provider) continue;
    for (const auto& p : provider->Proxies()) {
      if (p) all[p->Name()] = p;
    }
  }
  return all;
}

Error SaveSelected(std::string_view group, std::string_view selected) {
  if (Error e = component::cachefile::Cache().SetSelected(group, selected))
    return Errorf("choice not saved: %s", e.Text());
  return {};
}

Error SelectionNotKept() {
  if (!component::profile::StoreSelected().load()) return {};
  auto& cache = component::cachefile::Cache();
  if (cache.HasDB()) return {};
  return Errorf("choice not saved: cache file %s is not open", cache.Path());
}

std::optional<int64_t> ParseDecimal(std::string_view text, int bits) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |minimum|; the maximum is limit - 1
  if (negative ? magnitude > limit : magnitude >= limit) return std::nullopt;
  if (negative)
    return static_cast<int64_t>(0 - magnitude);  // two's complement, also for the minimum
  return static_cast<int64_t>(magnitude);
}

void ParseProxyName(Request& req, ResponseWriter& w, const httpserver::Handler& next) {
  Attach(req, kCtxKeyProxyName, GetEscapeParam(req, "name"));
  next(req, w);
}

namespace {

constant::ProxyPtr ProxyOf(const Request& req) {
  return Attached<constant::ProxyPtr>(req, kCtxKeyProxy);
}

void FindProxyByName(Request& req, ResponseWriter& w, const httpserver::Handler& next) {
  const std::string name = Attached<std::string>(req, kCtxKeyProxyName);
  tunnel::ProxyMap proxies = ProxiesWithProviders();
  auto it = proxies.find(name);
  if (it == proxies.end() || !it->second)
    return RenderError(w, httpserver::kStatusNotFound, kErrNotFound);
  Attach(req, kCtxKeyProxy, it->second);
  next(req, w);
}

template <typename T>
std::shared_ptr<T> AdapterAs(const constant::ProxyPtr& proxy) {
  return std::dynamic_pointer_cast<T>(proxy->Adapter());
}

// A selectable group other than a selector gives up a fixed choice (a selector's choice is all
// it has, so it keeps it): none for any other proxy, else whether the release was saved.
std::optional<Error> Unfix(const constant::ProxyPtr& proxy) {
  auto selectable = AdapterAs<group::SelectAble>(proxy);
  if (!selectable || proxy->Type() == constant::AdapterType::Selector) return std::nullopt;
  selectable->ForceSet("");
  return SaveSelected(proxy->Name(), "");
}

// The "name" member of the body of PUT /proxies/{name}. Keys match the field name without
// regard to case, the exact spelling first; a missing or null name is the empty name.
std::optional<std::string> DecodeUpdateName(const std::string& body) {
  auto j = ParseJson(body);
  if (!j.ok()) return std::nullopt;
  if (j->is_null()) return std::string();
  if (!j->is_object()) return std::nullopt;
  const Json* value = nullptr;
  if (auto it = j->find("name"); it != j->end()) {
    value = &*it;
  } else {
    for (auto it = j->begin(); it != j->end(); ++it) {
      std::string key = it.key();
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "name") value = &it.value();
    }
  }
  if (!value || value->is_null()) return std::string();
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void GetProxies(Request&, ResponseWriter& w) {
  Json proxies = Json::object();
  for (const auto& [name, p] : ProxiesWithProviders()) {
    if (p) proxies[name] = p->MarshalJSON();
  }
  Json body = Json::object();
  body["proxies"] = std::move(proxies);
  httpserver::WriteJson(w, httpserver::kStatusOK, body);
}

void UpdateProxy(Request& req, ResponseWriter& w) {
  auto text = req.BodyText();
  if (!text.ok()) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  auto name = DecodeUpdateName(*text);
  if (!name) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  auto proxy = ProxyOf(req);
  auto selectable = AdapterAs<group::SelectAble>(proxy);
  if (!selectable) return RenderError(w, httpserver::kStatusBadRequest, "Must be a Selector");
  if (Error e = SelectionNotKept())
    return RenderError(w, httpserver::kStatusInternalServerError, e.Text());
  if (Error e = selectable->Set(*name)) {
    return RenderError(w, httpserver::kStatusBadRequest,
                       Format("Selector update error: %s", e.Text()));
  }
  // The running group keeps the new member; the answer must not claim it was saved.
  if (Error e = SaveSelected(proxy->Name(), *name))
    return RenderError(w, httpserver::kStatusInternalServerError, e.Text());
  RenderNoContent(w);
}

void UnfixedProxy(Request& req, ResponseWriter& w) {
  if (Error e = SelectionNotKept())
    return RenderError(w, httpserver::kStatusInternalServerError, e.Text());
  std::optional<Error> released = Unfix(ProxyOf(req));
  if (!released) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  if (*released) return RenderError(w, httpserver::kStatusInternalServerError, released->Text());
  RenderNoContent(w);
}

void GetGroups(Request&, ResponseWriter& w) {
  Json groups = Json::array();
  // Hold the snapshot: a configuration change may drop the tunnel's reference meanwhile.
  auto tables = RouteTunnel()->ProxyTable();
  for (const auto& [_, p] : tables->proxies) {
    if (p && AdapterAs<group::ProxyGroup>(p)) groups.push_back(p->MarshalJSON());
  }
  Json body = Json::object();
  body["proxies"] = std::move(groups);
  httpserver::WriteJson(w, httpserver::kStatusOK, body);
}

void GetGroup(Request& req, ResponseWriter& w) {
  auto proxy = ProxyOf(req);
  if (!AdapterAs<group::ProxyGroup>(proxy))
    return RenderError(w, httpserver::kStatusNotFound, kErrNotFound);
  httpserver::WriteJson(w, httpserver::kStatusOK, proxy->MarshalJSON());
}

void GetGroupDelay(Request& req, ResponseWriter& w) {
  auto proxy = ProxyOf(req);
  auto pg = AdapterAs<group::ProxyGroup>(proxy);
  if (!pg) return RenderError(w, httpserver::kStatusNotFound, kErrNotFound);
  // Testing a group hands the choice back to the group, also when the query is refused below
  // (a release that could not be saved is logged by the cache file; the answer is the test's).
  (void)Unfix(proxy);

  const std::string url = req.Query("url");
  auto timeout = ParseDecimal(req.Query("timeout"), 32);
  if (!timeout) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  auto expected = utils::NewUnsignedRanges<uint16_t>(req.Query("expected"));
  if (!expected.ok()) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);

  // The test belongs to the request: a client that goes away cancels it. The client is watched
  // once its request has been read whole (a body, if any, is not used).
  auto [ctx, cancel] = WithTimeout(req.ctx, milliseconds(*timeout));
  (void)req.ReadBody(0);
  std::shared_ptr<Signal> gone = w.ClientGone();
  Signal::Subscription sub = gone->OnFire(cancel);
  auto delays = pg->URLTest(ctx, url, *expected);
  gone->Unsubscribe(sub);
  cancel();
  if (!delays.ok()) return RenderError(w, httpserver::kStatusGatewayTimeout, delays.error().Text());
  Json body = Json::object();
  for (const auto& [name, delay] : *delays) body[name] = delay;
  httpserver::WriteJson(w, httpserver::kStatusOK, body);
}

// The routes under a proxy or group name: the name, then the proxy of that name.
void UseProxyByName(httpserver::Router& r) {
  r.Use(ParseProxyName);
  r.Use(FindProxyByName);
}

}  // namespace

void GetProxy(Request& req, ResponseWriter& w) {
  httpserver::WriteJson(w, httpserver::kStatusOK, ProxyOf(req)->MarshalJSON());
}

void GetProxyDelay(Request& req, ResponseWriter& w) {
  auto proxy = ProxyOf(req);
  const std::string url = req.Query("url");
  auto timeout = ParseDecimal(req.Query("timeout"), 16);
  if (!timeout) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  auto expected = utils::NewUnsignedRanges<uint16_t>(req.Query("expected"));
  if (!expected.ok()) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);

  // The test does not belong to the request: it runs its full time even if the client leaves.
  // It ends with the server, though (the request's context is the server's), so that closing
  // the server, as every re-creation of the control API does, is not held up by it.
  auto [ctx, cancel] = WithTimeout(req.ctx, milliseconds(*timeout));
  auto delay = proxy->URLTest(ctx, url, *expected);
  const bool ended = static_cast<bool>(ctx->Err());
  cancel();
  if (ended) return RenderError(w, httpserver::kStatusGatewayTimeout, kErrRequestTimeout);
  if (!delay.ok() || *delay == 0)
    return RenderError(w, httpserver::kStatusServiceUnavailable,
                       "An error occurred in the delay test");
  Json body = Json::object();
  body["delay"] = *delay;
  httpserver::WriteJson(w, httpserver::kStatusOK, body);
}

void RegisterProxyRoutes(httpserver::Router& api) {
  api.Route("/proxies", [](httpserver::Router& r) {
    r.Get("/", GetProxies);
    r.Route("/{name}", [](httpserver::Router& p) {
      UseProxyByName(p);
      p.Get("/", GetProxy);
      p.Get("/delay", GetProxyDelay);
      p.Put("/", UpdateProxy);
      p.Delete("/", UnfixedProxy);
    });
  });
}

void RegisterGroupRoutes(httpserver::Router& api) {
  api.Route("/group", [](httpserver::Router& r) {
    r.Get("/", GetGroups);
    r.Route("/{name}", [](httpserver::Router& g) {
      UseProxyByName(g);
      g.Get("/", GetGroup);
      g.Get("/delay", GetGroupDelay);
    });
  });
}

}  // namespace torvane::hub::route
