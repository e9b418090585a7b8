#pragma once
// The server TLS layer of the local proxy listeners: a certificate and key (PEM text or a file
// under a permitted root; both empty gives a fresh self-signed pair), the client-certificate
// policy, and the handshake that turns an accepted connection into a TLS stream.
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/component/tls/server.h"
#include "core/listener/config/auth_server.h"

namespace torvane::tls {
struct ServerConfig;  // core/component/tls/server.h
}  // namespace torvane::tls

namespace torvane::listener::local {

class ServerTLS {
 public:
  virtual ~ServerTLS() = default;
  // Runs the server handshake on conn (bounded by a deadline) and gives the TLS stream.
  virtual Result<net::ConnPtr> Handshake(net::ConnPtr conn) = 0;
  // The settings the next handshake takes (a QUIC listener takes them when it starts);
  // nullptr where no such settings exist (REALITY).
  virtual std::shared_ptr<const tls::ServerConfig> CurrentConfig() { return nullptr; }
};
using ServerTLSPtr = std::shared_ptr<ServerTLS>;

// nullptr (no error) when the settings ask for no TLS: the listener stays plain. Errors:
// "certificate is unavailable in reality", "client-auth is unavailable in reality", key pair,
// client authority and path errors.
Result<ServerTLSPtr> BuildServerTLS(const config::AuthServer& settings);

// The settings of a QUIC server's TLS (read once, not watched): the key pair, or a fresh
// self-signed RSA certificate when both texts are empty (only one of them is an error), the
// client-certificate policy, ECH keys and the settings' ALPN.
Result<std::shared_ptr<const tls::ServerConfig>> BuildQuicServerConfig(
    const config::AuthServer& settings);

// The client side over conn: the server certificate is verified against the system roots and
// server_name (a name or an IP literal), which is also sent as SNI.
Result<net::ConnPtr> ClientHandshake(net::ConnPtr conn, const std::string& server_name,
                                     Duration timeout);

}  // namespace torvane::listener::local
