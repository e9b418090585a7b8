#pragma once
// The rendezvous service: a Hysteria2 server behind a NAT registers a realm name with the UDP
// addresses at which it can be reached, keeps it alive with heartbeats and holds an event
// stream; a client asks to connect to the realm, the service hands the client's addresses with a
// one-time nonce and obfuscation key to the server as a "punch" event, waits up to 10 s for the
// server's fresh addresses and answers the client with them, so that both sides send UDP toward
// each other at once. A JSON API with bearer tokens over TCP, under TLS when a certificate
// is configured (HTTP/2 when the client chooses "h2" by ALPN, else HTTP/1.1); it proxies nothing.
#include <memory>
#include <string>
#include <vector>

#include "core/common/http/server/http.h"
#include "core/constant/tunnel.h"
#include "core/listener/config/hysteria2_realm_server.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"

namespace torvane::listener::realm {

// The limits of the protocol.
inline constexpr int kSessionTTLSeconds = 60;
inline constexpr size_t kEventQueue = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr size_t kMaxBody = 4096;
inline constexpr size_t kMaxAddresses = 8;
inline constexpr Duration kConnectWait = std::chrono::seconds(10);

// The rendezvous state and its API, without sockets (the fuzz target drives it directly).
class Service;
struct ServiceOptions {
  std::string token;
  int64_t max_realms = 0;
  int64_t max_realms_per_ip = 0;
  std::string proxy_header;
  std::string pattern;
  Duration connect_wait = kConnectWait;  // tests shorten it
};
// "invalid realm name pattern %q: %v" for a pattern RE2 refuses.
Result<std::shared_ptr<Service>> NewService(const ServiceOptions& options);
// The router of the API over the shared state.
httpserver::Handler NewHandler(const std::shared_ptr<Service>& service);
// Removes the sessions whose lifetime ended (the sweeper's one step).
void Sweep(Service& service);
// The number of registered sessions (diagnostics and tests).
size_t SessionCount(Service& service);

// The API's sockets are plain accept loops of the base; TLS, when configured, is the first step
// of Serve.
class Listener final : public protocol::Server {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
  // Closes every listening socket (all of them, the last failure returned) and ends the
  // sweeper. Requests in progress are not cut off.
  ~Listener() override;

 private:
  // TLS when configured, then the API's requests (over HTTP/2 when the client chose it) until
  // the client goes.
  void Serve(net::ConnPtr conn) const override;
  // Ends the sweeper.
  Error CloseKind() override;
  friend Result<std::shared_ptr<Listener>> New(const config::Hysteria2RealmServer&,
                                               constant::TunnelPtr, adapter::inbound::Additions);

  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// The tunnel and additions are not used. Errors: the pattern's, the TLS settings', a listen
// error.
Result<ListenerPtr> New(const config::Hysteria2RealmServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::realm
