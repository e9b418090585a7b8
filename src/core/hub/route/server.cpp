#include "core/hub/route/server.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "core/common/http2/handler.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/loopback/detector.h"
#include "core/component/tls/conn.h"
#include "core/constant/path.h"
#include "core/constant/version.h"
#include "core/hub/route/auth.h"
#include "core/hub/route/common.h"
#include "core/hub/route/program.h"
#include "core/hub/route/routes.h"
#include "core/hub/route/statistics.h"
#include "core/listener/local/tls.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"

namespace torvane::hub::route {

void RegisterRootRoutes(httpserver::Router& r) {
  r.Get("/", [](httpserver::Request&, httpserver::ResponseWriter& w) {
    Json j = Json::object();
    j["hello"] = std::string(constant::CoreName);
    httpserver::WriteJson(w, httpserver::kStatusOK, j);
  });
  r.Get("/version", [](httpserver::Request&, httpserver::ResponseWriter& w) {
    Json j = Json::object();
    j["selvane"] = true;
    j["version"] = std::string(constant::CoreVersion);
    httpserver::WriteJson(w, httpserver::kStatusOK, j);
  });
}

void SetUIPath(std::string path) {
  const std::shared_ptr<ProgramSettings> program = ProgramSlot().Get();
  std::lock_guard lk(program->mu);
  program->ui_path = std::move(path);
}

httpserver::Router NewRouter(const RouterOptions& opt) {
  httpserver::Router root;
  // Before the cross-origin layer, so that a foreign page's preflight is refused too.
  if (opt.secret.empty() && opt.guard_host) root.Wrap(OriginGuard(opt.cors.AllowOrigins));
  root.Wrap(CorsMiddleware(opt.cors));

  httpserver::Router api = root.Group();
  if (!opt.secret.empty()) {
    api.Use(Authentication(opt.secret));
  } else if (opt.guard_host) {
    api.Use(HostGuard());
  }
  RegisterRootRoutes(api);
  RegisterStreamRoutes(api, opt.services);
  RegisterConnectionRoutes(api, opt.services);
  RegisterCacheRoutes(api);
  RegisterDNSRoutes(api);
  RegisterStorageRoutes(api, opt.services);
  RegisterConfigRoutes(api);
  RegisterRestartRoutes(api);
  RegisterProxyRoutes(api);
  RegisterGroupRoutes(api);
  RegisterProviderRoutes(api);
  RegisterRuleRoutes(api);
  if (opt.doh_server.starts_with('/')) RegisterDoHRoute(root, opt.doh_server);
  return root;
}

ApiServer::ApiServer(net::ListenerPtr listener, httpserver::Handler handler, std::string kind)
    : server_(std::make_shared<httpserver::Server>(std::move(handler))),
      address_(listener->Address()),
      done_(std::make_shared<Signal>()) {
  // While it listens, the proxy refuses to carry connections to it (see loopback.h).
  if (address_.AddrPort().IsValid()) loopback::AddControlAPIAddress(address_.AddrPort());
  StartTask("api-server",
            [srv = server_, l = std::move(listener), kind = std::move(kind), done = done_] {
              Error e = srv->Serve(l);
              // A server stopped on purpose ends with ErrServerClosed; only other ends are
              // failures.
              if (!Is(e, httpserver::ErrServerClosed))
                log::Errorln("External controller %sserve error: %s", kind, e.Text());
              done->Fire();
            });
}

ApiServer::~ApiServer() { Close(); }

void ApiServer::Close() {
  server_->Close();
  done_->Wait();
  if (!closed_.exchange(true) && address_.AddrPort().IsValid())
    loopback::RemoveControlAPIAddress(address_.AddrPort());
}

// The control API of one core: a slot per server kind, the start order and the services. Its
// servers close when it ends.
struct ControlApi {
  struct Slot {
    Mutex mu;  // held while a server is replaced, which waits for its open requests (parks)
    std::unique_ptr<ApiServer> server;
    uint64_t generation = 0;  // of the ReCreateServer call that last acted on this slot
    std::shared_ptr<Signal> started = std::make_shared<Signal>();
  };
  Slot plain, tls, local, pipe;
  // Each ReCreateServer call gets the next generation; a start task that finds a newer
  // generation already applied to its slot does nothing, so the last call wins even when the
  // tasks of two quick calls run in the other order.
  std::atomic<uint64_t> generation{0};
  // The plain server's address, kept apart from the slot lock so that asking for it never
  // waits for a server that is being closed.
  std::mutex plain_addr_mu;
  net::Addr plain_addr;
  std::mutex start_mu;  // orders the starts' signal hand-over
  std::mutex services_mu;
  std::optional<Services> services;  // none: over the running core's manager and cache file
};

std::shared_ptr<ControlApi> NewControlApi() { return std::make_shared<ControlApi>(); }

utils::CurrentSlot<ControlApi>& ControlApiSlot() {
  // Never destroyed, nor is the fallback: a start task still running at exit never meets a
  // destroyed slot.
  static auto* slot = new utils::CurrentSlot<ControlApi>(NewControlApi);
  return *slot;
}

Services DefaultServices() {
  auto api = ControlApiSlot().Get();
  {
    std::lock_guard lk(api->services_mu);
    if (api->services) return *api->services;
  }
  return Services{NewManagerStatistics(tunnel::statistic::DefaultManager()),
                  std::make_shared<CacheFileStorage>()};
}

void SetDefaultServices(Services s) {
  auto api = ControlApiSlot().Get();
  std::lock_guard lk(api->services_mu);
  api->services = std::move(s);
}

namespace {

using ApiPtr = std::shared_ptr<ControlApi>;
using Slot = ControlApi::Slot;

// Takes the slot for generation gen: false when a newer call already acted on it.
bool Claim(Slot& slot, uint64_t gen) {
  if (slot.generation > gen) return false;
  slot.generation = gen;
  return true;
}

void SetPlainAddress(ControlApi& api, net::Addr a) {
  std::lock_guard lk(api.plain_addr_mu);
  api.plain_addr = std::move(a);
}

RouterOptions OptionsFrom(const Config& c, bool with_secret) {
  RouterOptions o;
  o.is_debug = c.IsDebug;
  o.secret = with_secret ? c.Secret : "";
  o.doh_server = c.DohServer;
  o.cors = c.Cors;
  o.guard_host = with_secret;
  return o;
}

void StartPlain(const ApiPtr& api, Config c, uint64_t gen, std::shared_ptr<Signal> started) {
  Slot& slot = api->plain;
  std::lock_guard lk(slot.mu);
  if (!Claim(slot, gen)) {
    started->Fire();
    return;
  }
  SetPlainAddress(*api, {});
  slot.server.reset();
  if (!c.Addr.empty()) {
    auto l = net::Listen("tcp", c.Addr);
    if (!l.ok()) {
      log::Errorln("External controller listen error: %s", l.error().Text());
    } else {
      log::Infoln("RESTful API listening at: %s", (*l)->Address().String());
      slot.server =
          std::make_unique<ApiServer>(*l, NewRouter(OptionsFrom(c, true)).AsHandler(), "");
      SetPlainAddress(*api, slot.server->Address());
    }
  }
  started->Fire();
}

// The HTTP/2 connections of one HTTPS server, closed with it.
struct H2Conns {
  std::mutex mu;
  bool closed = false;
  std::set<net::ConnPtr> conns;

  // False (conn closed) once the server is closing.
  bool Add(const net::ConnPtr& conn) {
    std::lock_guard lk(mu);
    if (closed) {
      conn->Close();
      return false;
    }
    conns.insert(conn);
    return true;
  }
  void Remove(const net::ConnPtr& conn) {
    std::lock_guard lk(mu);
    conns.erase(conn);
  }
  void CloseAll() {
    std::lock_guard lk(mu);
    closed = true;
    for (const auto& c : conns) c->Close();
  }
};

// A listener whose connections have finished the server TLS handshake. Each handshake runs on
// a task of its own, so a slow or silent client never holds up the others; failed handshakes
// are dropped. A client that chose "h2" is served HTTP/2 on that task with the same handler;
// the others are handed to the HTTP/1.1 server.
class TLSListener final : public net::Listener {
 public:
  TLSListener(net::ListenerPtr inner, listener::local::ServerTLSPtr tls, httpserver::Handler h2)
      : inner_(std::move(inner)),
        tls_(std::move(tls)),
        ready_(std::make_shared<Chan<net::ConnPtr>>(64)),
        h2_conns_(std::make_shared<H2Conns>()) {
    auto handler = std::make_shared<const httpserver::Handler>(std::move(h2));
    StartTask("api-tls-accept",
              [inner = inner_, tls = tls_, ready = ready_, h2 = h2_conns_, handler] {
                for (;;) {
                  auto c = inner->Accept();
                  if (!c.ok()) {
                    ready->Close();
                    return;
                  }
                  StartTask("api-tls-handshake", [conn = *c, tls, ready, h2, handler] {
                    auto t = tls->Handshake(conn);
                    if (!t.ok()) {
                      conn->Close();
                      return;
                    }
                    auto secured = std::dynamic_pointer_cast<tls::Conn>(*t);
                    if (secured && secured->State().alpn == "h2") {
                      if (!h2->Add(*t)) return;
                      http2::ServeHandler(*t, *handler);
                      h2->Remove(*t);
                      return;
                    }
                    if (!ready->Send(*t)) (*t)->Close();
                  });
                }
              });
  }
  Result<net::ConnPtr> Accept() override {
    auto c = ready_->Recv();
    if (!c) return errors::NetClosing;
    return *c;
  }
  Error Close() override {
    Error e = inner_->Close();
    ready_->Close();
    h2_conns_->CloseAll();
    return e;
  }
  net::Addr Address() const override { return inner_->Address(); }

 private:
  net::ListenerPtr inner_;
  listener::local::ServerTLSPtr tls_;
  std::shared_ptr<Chan<net::ConnPtr>> ready_;
  std::shared_ptr<H2Conns> h2_conns_;
};

void StartTLS(const ApiPtr& api, Config c, uint64_t gen) {
  Slot& slot = api->tls;
  std::lock_guard lk(slot.mu);
  if (!Claim(slot, gen)) return;
  slot.server.reset();
  if (c.TLSAddr.empty()) return;
  listener::config::AuthServer settings;
  settings.Certificate = c.Certificate;
  settings.PrivateKey = c.PrivateKey;
  settings.ClientAuthType = c.ClientAuthType;
  settings.ClientAuthCert = c.ClientAuthCert;
  settings.EchKey = c.EchKey;
  settings.NextProtos = {"h2", "http/1.1"};
  auto tls = listener::local::BuildServerTLS(settings);
  if (!tls.ok()) {
    log::Errorln("External controller tls listen error: %s", tls.error().Text());
    return;
  }
  if (!*tls) {
    log::Errorln("External controller tls listen error: %s", "a certificate and key are needed");
    return;
  }
  auto l = net::Listen("tcp", c.TLSAddr);
  if (!l.ok()) {
    log::Errorln("External controller tls listen error: %s", l.error().Text());
    return;
  }
  log::Infoln("RESTful API tls listening at: %s", (*l)->Address().String());
  httpserver::Handler handler = NewRouter(OptionsFrom(c, true)).AsHandler();
  auto wrapped = std::make_shared<TLSListener>(*l, *tls, handler);
  slot.server = std::make_unique<ApiServer>(wrapped, std::move(handler), "tls ");
}

void StartUnix(const ApiPtr& api, Config c, uint64_t gen) {
  Slot& slot = api->local;
  std::lock_guard lk(slot.mu);
  if (!Claim(slot, gen)) return;
  slot.server.reset();
  if (c.UnixAddr.empty()) return;
  std::string path = constant::Path().Resolve(c.UnixAddr);
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      log::Errorln("External controller unix listen error: %s", ErrnoError(errno).Text());
      return;
    }
  }
  std::filesystem::remove(path, ec);
  auto l = net::Listen("unix", path);
  if (!l.ok()) {
    log::Errorln("External controller unix listen error: %s", l.error().Text());
    return;
  }
  ::chmod(path.c_str(), 0666);
  log::Infoln("RESTful API unix listening at: %s", (*l)->Address().String());
  RouterOptions o = OptionsFrom(c, false);
  o.guard_host = false;
  slot.server = std::make_unique<ApiServer>(*l, NewRouter(o).AsHandler(), "unix ");
}

void StartPipe(const ApiPtr& api, Config c, uint64_t gen) {
  Slot& slot = api->pipe;
  std::lock_guard lk(slot.mu);
  if (!Claim(slot, gen)) return;
  slot.server.reset();
  if (c.PipeAddr.empty()) return;
  static constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (c.PipeAddr.size() < 9 || c.PipeAddr.compare(0, kPrefix.size(), kPrefix) != 0) {
    log::Errorln("External controller pipe listen error: windows namedpipe must start with %q",
                 std::string(kPrefix));
    return;
  }
  log::Errorln("External controller pipe listen error: %s",
               "named pipes do not exist on this system");
}

}  // namespace

void CloseControlApi(ControlApi& api) {
  // No call can be newer than this generation: every later start task loses its claim.
  constexpr uint64_t kClosed = std::numeric_limits<uint64_t>::max();
  for (Slot* slot : {&api.plain, &api.tls, &api.local, &api.pipe}) {
    std::lock_guard lk(slot->mu);
    slot->generation = kClosed;
    slot->server.reset();
  }
  SetPlainAddress(api, {});
}

void ReCreateServer(const Config& config) {
  // The starts act on the control API of the core that was running when they were asked for.
  ApiPtr api = ControlApiSlot().Get();
  auto started = std::make_shared<Signal>();
  uint64_t gen;
  {
    std::lock_guard lk(api->start_mu);
    gen = ++api->generation;
    api->plain.started = started;
  }
  StartTask("api-start", [api, config, gen, started] { StartPlain(api, config, gen, started); });
  StartTask("api-start-tls", [api, config, gen] { StartTLS(api, config, gen); });
  StartTask("api-start-unix", [api, config, gen] { StartUnix(api, config, gen); });
  StartTask("api-start-pipe", [api, config, gen] { StartPipe(api, config, gen); });
}

net::Addr PlainServerAddress(Duration wait) {
  ApiPtr api = ControlApiSlot().Get();
  std::shared_ptr<Signal> started;
  {
    std::lock_guard lk(api->start_mu);
    started = api->plain.started;
  }
  started->WaitFor(wait);
  std::lock_guard lk(api->plain_addr_mu);
  return api->plain_addr;
}

}  // namespace torvane::hub::route
