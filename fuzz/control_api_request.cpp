// The control API's request path over arbitrary bytes from a client: request parsing, header
// and query handling, authentication, path parameters, the WebSocket handshake and frame
// reading, and the JSON bodies of the storage routes.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/http/server/server.h"
#include "core/hub/route/configs.h"
#include "core/hub/route/server.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // POST /restart must not replace the fuzzing process with a fresh copy of itself.
  static const bool restart_disarmed = [] {
    hub::route::SetRestartExec(
        [](const std::string&, const std::vector<std::string>&) { return Error(); });
    return true;
  }();
  (void)restart_disarmed;
  static auto* open_server = [] {
    hub::route::RouterOptions o;
    o.services.storage = std::make_shared<hub::route::MemoryStorage>();
    return new httpserver::Server(hub::route::NewRouter(o).AsHandler());
  }();
  static auto* secret_server = [] {
    hub::route::RouterOptions o;
    o.secret = "s3cret";
    o.cors.AllowOrigins = {"http://ui.example"};
    o.cors.AllowPrivateNetwork = true;
    o.services.storage = std::make_shared<hub::route::MemoryStorage>();
    return new httpserver::Server(hub::route::NewRouter(o).AsHandler());
  }();
  const uint8_t mode = data[0];
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, mode);
  // Tasks that a request started (stream watchers) share the connection and end at its
  // end of input.
  ((mode & 1) ? secret_server : open_server)->ServeConn(conn);
  return 0;
}
