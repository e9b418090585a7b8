// GET, PUT and PATCH /configs and the geo database update (POST /configs/geo, /upgrade/geo).
// The reload and the patch act on the core directly: the host's overrides (mixed port,
// controller address, TUN, super rules) are not applied, and the control API itself is not
// re-created, so a new controller address or secret waits for the host's next start.
#include <algorithm>
#include <climits>
#include <mutex>

#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/hub/executor/executor.h"
#include "core/hub/executor/held.h"
#include "core/hub/route/common.h"
#include "core/hub/route/configs.h"
#include "core/hub/route/configs_patch.h"
#include "core/hub/route/program.h"
#include "core/hub/route/routes.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/tunnel/tunnel.h"

namespace torvane::hub::route {

namespace {

// Runs the installed updater, or reports an error when there is none. Both geo routes end here.
Error UpdateGeoDatabases() {
  GeoUpdater updater;
  {
    // The shared pointer is declared before the guard, so the record outlives the lock on its own
    // mutex. The updater is copied out so that it runs with the mutex released and a long update
    // does not block SetGeoUpdater.
    const std::shared_ptr<ProgramSettings> program = ProgramSlot().Get();
    std::lock_guard lk(program->mu);
    updater = program->geo_updater;
  }
  if (!updater) return Error::New("the geo database updater is not available in this build");
  return updater();
}

void GetConfigs(httpserver::Request&, httpserver::ResponseWriter& w) {
  httpserver::WriteJson(w, httpserver::kStatusOK, PublicGeneralJson(executor::GetGeneral()));
}

// {"path": ..., "payload": ...}: other keys ignored, missing ones empty, anything else invalid.
struct ReloadBody {
  std::string path, payload;
};
// Returns nullopt for an unreadable body, invalid JSON, a non-object or a non-string value such as
// {"path": 5}. An empty object is valid and leaves both fields empty, which UpdateConfigs takes as
// a reload from the default path.
std::optional<ReloadBody> DecodeReloadBody(httpserver::Request& req) {
  auto text = req.BodyText();
  if (!text.ok()) return std::nullopt;
  auto doc = ParseJson(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  ReloadBody body;
  for (auto [key, field] : {std::pair{"path", &body.path}, {"payload", &body.payload}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return body;
}

// Picks one source in this order: the payload text, the given path, the program's own
// configuration path. A payload makes the path irrelevant, so the path is then not even checked.
void UpdateConfigs(httpserver::Request& req, httpserver::ResponseWriter& w) {
  auto body = DecodeReloadBody(req);
  if (!body) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  const bool force = req.Query("force") == "true";

  // Parse and apply as one change, like every other caller that parses and then applies.
  std::lock_guard lock(config::ConfigMutex());
  // Only a starting value; both branches below replace it or return.
  Result<config::Config> cfg = Error::New("no configuration");
  if (!body->payload.empty()) {
    cfg = config::Parse(body->payload);
  } else {
    std::string path;
    constant::PathRecord& paths = constant::Path();
    if (!body->path.empty()) {
      // The caller's path must be absolute and then accepted by the path record before a file is
      // parsed. The default path in the other branch skips these two checks.
      if (body->path.front() != '/')
        return RenderError(w, httpserver::kStatusBadRequest, "path is not a absolute path");
      if (!paths.IsSafePath(body->path))
        return RenderError(w, httpserver::kStatusBadRequest,
                           paths.ErrNotSafePath(body->path).Text());
      path = body->path;
    } else {
      path = paths.Resolve(paths.Config());
    }
    cfg = executor::ParseWithPath(path);
  }
  if (!cfg.ok()) return RenderError(w, httpserver::kStatusBadRequest, cfg.error().Text());
  // Reached only after a successful parse, so a faulty configuration leaves the running one in
  // place.
  executor::ApplyConfig(*cfg, force);
  RenderNoContent(w);
}

// Decodes the whole body first and only then touches the core, so a rejected body changes nothing.
// The steps after that report no failure to the client: the reply is 204.
void PatchConfigs(httpserver::Request& req, httpserver::ResponseWriter& w) {
  auto text = req.BodyText();
  if (!text.ok()) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  // The current TUN and TUIC settings serve as the base, so sub-keys the body leaves out can keep
  // their values.
  auto decoded = DecodeConfigPatch(*text, listener::GetTunConf(), executor::held::TuicConf());
  // The client gets the fixed text; the decoder's own message, which names the bad key, is
  // dropped.
  if (!decoded.ok()) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
  const ConfigPatch& p = *decoded;
  const tunnel::TunnelPtr& tunnel = tunnel::Default();
  const constant::TunnelPtr sink = tunnel;

  // These tests ask whether the key was given, not whether it is true: "allow-lan": false is
  // applied, a missing key is not. The LAN rules and bind address are set before the listeners are
  // re-created below.
  if (p.AllowLan) listener::SetAllowLan(*p.AllowLan);
  if (p.SkipAuthPrefixes) adapter::inbound::SetSkipAuthPrefixes(*p.SkipAuthPrefixes);
  if (p.LanAllowedIPs) adapter::inbound::SetAllowedIPs(*p.LanAllowedIPs);
  if (p.LanDisAllowedIPs) adapter::inbound::SetDisAllowedIPs(*p.LanDisAllowedIPs);
  if (p.BindAddress) listener::SetBindAddress(*p.BindAddress);

  if (p.Sniffing) tunnel->SetSniffing(*p.Sniffing);

  if (p.TCPConcurrent) dialer::SetTcpConcurrent(*p.TCPConcurrent);
  if (p.Interface) dialer::SetDefaultInterface(*p.Interface);

  // Read once, before any listener is re-created, so missing keys fall back to the values in force
  // when the patch began.
  const listener::Ports ports = listener::GetPorts();
  // A number outside the int range stays outside the port range (the listen then fails), rather
  // than wrapping round to some other port.
  auto port = [](const std::optional<int64_t>& given, int current) {
    // With 7890 in use, a body without the key passes 7890 on, while an explicit 0 passes 0.
    if (!given) return current;
    return static_cast<int>(std::clamp<int64_t>(*given, INT_MIN, INT_MAX));
  };
  listener::ReCreateHTTP(port(p.Port, ports.Port), sink);
  listener::ReCreateSocks(port(p.SocksPort, ports.SocksPort), sink);
  listener::ReCreateRedir(port(p.RedirPort, ports.RedirPort), sink);
  listener::ReCreateTProxy(port(p.TProxyPort, ports.TProxyPort), sink);
  listener::ReCreateMixed(port(p.MixedPort, ports.MixedPort), sink);
  // p.Tun is already a full record merged over the current one, so it can be handed over as it is.
  listener::ReCreateTun(p.Tun ? *p.Tun : listener::GetTunConf(), sink);
  listener::ReCreateShadowSocks(p.ShadowSocksConfig.value_or(ports.ShadowSocksConfig), sink);
  listener::ReCreateVmess(p.VmessConfig.value_or(ports.VmessConfig), sink);
  executor::held::ReCreateTuic(p.Tuic ? *p.Tuic : executor::held::TuicConf(), sink);

  if (p.Mode) tunnel->SetMode(*p.Mode);
  if (p.FindProcessMode) tunnel->SetFindProcessMode(*p.FindProcessMode);
  if (p.LogLevel) log::SetLevel(*p.LogLevel);
  // The key says "ipv6" but the resolver holds the opposite switch: true in the body passes false
  // here.
  if (p.IPv6) resolver::SetDisableIPv6(!*p.IPv6);

  RenderNoContent(w);
}

void UpdateGeoDatabasesRoute(httpserver::Request&, httpserver::ResponseWriter& w) {
  if (Error e = UpdateGeoDatabases()) {
    log::Errorln("[GEO] update GEO databases failed: %v", e);
    return RenderError(w, httpserver::kStatusInternalServerError, e.Text());
  }
  RenderNoContent(w);
}

}  // namespace

void SetGeoUpdater(GeoUpdater updater) {
  const std::shared_ptr<ProgramSettings> program = ProgramSlot().Get();
  // Takes the same mutex as the reader in UpdateGeoDatabases, so an update under way keeps its own
  // copy and the next one uses the new updater.
  std::lock_guard lk(program->mu);
  program->geo_updater = std::move(updater);
}

Json PublicGeneralJson(const config::General& general) {
  Json j = config::GeneralJson(general);
  // Indexing adds a null entry when the key is absent, so the object test covers both a missing
  // and a null record. The reference points into j, so erasing here changes the returned document.
  Json& tuic = j["tuic-server"];
  if (tuic.is_object()) {
    tuic.erase("token");
    tuic.erase("users");
  }
  return j;
}

void RegisterConfigRoutes(httpserver::Router& api) {
  httpserver::Router r = api.Route("/configs");
  r.Get("/", GetConfigs);
  r.Put("/", UpdateConfigs);
  r.Patch("/", PatchConfigs);
  r.Post("/geo", UpdateGeoDatabasesRoute);
  // The same handler under a second path, so both addresses behave alike.
  api.Route("/upgrade").Post("/geo", UpdateGeoDatabasesRoute);
}

}  // namespace torvane::hub::route
