#pragma once
// The control API servers: plain HTTP on a TCP address and HTTP on a local socket (the HTTPS
// and named-pipe kinds are recognised and refused on this platform, see ReCreateServer), all
// serving one router built from the route groups.
#include <atomic>
#include <memory>
#include <string>

#include "core/common/http/server/router.h"
#include "core/common/http/server/server.h"
#include "core/common/net/conn.h"
#include "core/common/utils/current.h"
#include "core/hub/route/cors.h"
#include "core/hub/route/services.h"

namespace torvane::hub::route {

struct Config {
  std::string Addr;      // TCP address of the plain server; empty: none
  std::string TLSAddr;   // TCP address of the HTTPS server; empty: none
  std::string UnixAddr;  // local socket path (relative: under the core home folder)
  std::string PipeAddr;  // named pipe name
  std::string Secret;    // bearer secret of the TCP servers; empty: no authentication
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;  // DNS-over-HTTPS path, used when it begins with '/'
  bool IsDebug = false;
  route::Cors Cors;
};

struct RouterOptions {
  bool is_debug = false;
  std::string secret;
  std::string doh_server;
  route::Cors cors;
  // Without a secret, refuse Host headers other than IP literals and "localhost" (servers
  // reachable from a browser; a local socket is not).
  bool guard_host = true;
  Services services = DefaultServices();
};

httpserver::Router NewRouter(const RouterOptions& options);

// One listening API server serving on a task of its own.
class ApiServer {
 public:
  // Serves handler on listener; `kind` names the server in log lines ("" plain, "tls ",
  // "unix ", "pipe ").
  ApiServer(net::ListenerPtr listener, httpserver::Handler handler, std::string kind);
  ~ApiServer();
  net::Addr Address() const { return address_; }
  // Stops listening and drops open requests; returns when the serve task has ended.
  void Close();

 private:
  std::shared_ptr<httpserver::Server> server_;
  net::Addr address_;
  std::shared_ptr<Signal> done_;
  std::atomic<bool> closed_{false};
};

// (Re)starts every server kind from config, each on a task of its own, and returns at once.
// An empty record stops them all. Failures are logged.
void ReCreateServer(const Config& config);
// The address the plain server listens on, waiting up to `wait` for a start in progress;
// invalid when none runs.
net::Addr PlainServerAddress(Duration wait = Duration::zero());

void SetUIPath(std::string path);

// The control API of one core: its servers and the services their routers use. The functions
// above and DefaultServices act on the running core's (see hub::Core); a process without a core
// gets one made at first use.
struct ControlApi;
std::shared_ptr<ControlApi> NewControlApi();
utils::CurrentSlot<ControlApi>& ControlApiSlot();
// Closes every server of api, waiting for their open requests; a start still on its way finds
// the API closed and starts nothing.
void CloseControlApi(ControlApi& api);

}  // namespace torvane::hub::route
