// The rendezvous service over arbitrary bytes from a client: request parsing, the router, the
// tokens, the JSON bodies and their checks, registrations, heartbeats, event streams and
// connects (whose wait is cut to a millisecond here). Byte 0 picks the realm token the client
// may guess ("t" or none); the state is shared between inputs, as a running service's is.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/http/server/server.h"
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
    return std::make_pair(state, new httpserver::Server(realm::NewHandler(*state), so));
  };
  static auto with_token = make("t");
  static auto without_token = make("");
  const uint8_t mode = data[0];
  auto& [state, server] = (mode & 1) ? with_token : without_token;
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, mode);
  server->ServeConn(conn);
  realm::Sweep(**state);
  return 0;
}
