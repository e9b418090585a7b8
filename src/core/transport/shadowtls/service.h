#pragma once
// The ShadowTLS front: it relays each client's TLS handshake to a real server (the handshake
// server) and, once the client has shown that it holds the password, hands the connection's
// stream to the data handler instead (the Shadowsocks service). Everyone else keeps talking to
// the real server: a browser, a prober or a client with a wrong password sees that server's
// certificate and pages.
//
//   version 1  switches after both sides' change_cipher_spec and Finished (no password)
//   version 2  switches on the client's first application-data record that opens with the
//              8-byte HMAC of what the handshake server sent
//   version 3  authenticates the hello by its session id (per user); rewrites the handshake
//              server's application-data records with the ServerRandom marks; switches on
//              the first client record whose tag checks; strict mode relays a handshake
//              server without TLS 1.3 untouched, so no client switches through it
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace torvane::transport::shadowtls {

// Which hellos may name their own handshake server (the server name, port 443): none, those
// that authenticated (version 3), or all.
enum class WildcardSNI { Off, Authed, All };

struct User {
  std::string Name;
  std::string Password;
};

using HandshakeDialer =
    std::function<Result<net::ConnPtr>(const ContextPtr&, const std::string& host, uint16_t port)>;

struct HandshakeServer {
  std::string Host;
  uint16_t Port = 0;
  HandshakeDialer Dial;
};

// Takes the unwrapped stream of an authenticated client; user is the matching user's name
// ("" for the main password and for versions 1 and 2). It owns the connection.
using StreamHandler = std::function<void(const ContextPtr&, net::ConnPtr, const std::string& user)>;

struct ServiceConfig {
  int Version = 0;
  std::string Password;
  std::vector<User> Users;
  HandshakeServer Handshake;
  std::map<std::string, HandshakeServer> HandshakeForServerName;  // versions 2 and 3
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::Off;
  StreamHandler Handler;
};

// "host:port" as a handshake server's address: "shadow-tls: bad handshake server %q" otherwise.
Error ParseHandshakeAddress(const std::string& dest, HandshakeServer& out);

class Service {
 public:
  // Checks the settings: "shadow-tls: unknown version: %d", "shadow-tls: missing password",
  // "shadow-tls: missing handshake server".
  static Result<std::shared_ptr<Service>> New(ServiceConfig config);

  // Serves one accepted connection: returns when its stream was handed to the handler, or when
  // its relay to the handshake server ended (then both are closed). An error means the
  // connection was closed without being served (the handshake server could not be reached,
  // the client went away before its hello).
  Error NewConnection(const ContextPtr& ctx, net::ConnPtr conn);

  const ServiceConfig& Config() const { return config_; }

 private:
  explicit Service(ServiceConfig config) : config_(std::move(config)) {}
  HandshakeServer Select(const std::string& server_name, bool authenticated) const;

  ServiceConfig config_;
};

}  // namespace torvane::transport::shadowtls
