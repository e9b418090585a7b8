// The rendezvous service over arbitrary bytes from a client: request parsing, the router, the
// tokens, the JSON bodies and their checks, registrations, heartbeats, event streams and
// connects (whose wait is cut to a millisecond here). Byte 0 picks the realm token the client
// may guess ("t" or none) and the HTTP version (bit 1: HTTP/2 frames after the client preface,
// as a client that chose "h2" sends them); the state is shared between inputs, as a running
// service's is.
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "core/common/http/server/server.h"
#include "core/common/http2/handler.h"
#include "core/listener/realm/realm.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace realm = listener::realm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto make = [](std::string token) {
    realm::ServiceOptions o;
    o.token = std::move(token);
    o.max_realms = 64;
    o.max_realms_per_ip = 8;
    o.proxy_header = "X-Forwarded-For";
    o.pattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    o.connect_wait = std::chrono::milliseconds(1);
    auto svc = realm::NewService(o);
    if (!svc.ok()) __builtin_trap();
    auto* state = new std::shared_ptr<realm::Service>(*svc);
    httpserver::ServerOptions so;
    so.max_body_bytes = realm::kMaxBody;
    auto* handler = new httpserver::Handler(realm::NewHandler(*state));
    return std::make_tuple(state, new httpserver::Server(*handler, so), handler);
  };
  static auto with_token = make("t");
  static auto without_token = make("");
  const uint8_t mode = data[0];
  auto& [state, server, handler] = (mode & 1) ? with_token : without_token;
  if (mode & 2) {
    auto conn =
        std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, mode, http2::kClientPreface);
    http2::HandlerOptions ho;
    ho.max_body_bytes = realm::kMaxBody;
    http2::ServeHandler(conn, *handler, ho);
  } else {
    server->ServeConn(std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, mode));
  }
  realm::Sweep(**state);
  return 0;
}
