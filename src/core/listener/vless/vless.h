#pragma once
// The VLESS server: one TCP socket per listen address (TLS when a certificate is configured,
// REALITY when its private key is), every connection's request header read by the `Service`,
// which finds the user by UUID, applies the user's flow and hands the stream (command 1) or
// the UDP session (command 2) to the tunnel through the listener bridge. A request the service
// refuses is closed without a byte in answer and without a log line.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"

namespace torvane::transport::vless::encryption {
class ServerInstance;
}  // namespace torvane::transport::vless::encryption

namespace torvane::listener::vless {

// How long a client may take to send its request header; lifted before relaying.
using protocol::kHandshakeTimeout;
// The least a connection whose encryption handshake failed is held before it is closed; up to
// a second more is drawn at random.
inline constexpr Duration kFailedHandshakeHoldMin = std::chrono::milliseconds(500);
// The time in force for requests read from now on (tests shorten it).
Duration HandshakeTimeout();
void SetHandshakeTimeout(Duration d);

// Reads requests and dispatches them to the bridge. The users are set before serving starts
// and only read afterwards.
class Service {
 public:
  explicit Service(bridge::ListenerHandlerPtr handler) : handler_(std::move(handler)) {}

  // Three lists of equal length, index i one user. A UUID that is not UUID text stands for
  // its name-based UUID. A later entry wins over an earlier one with the same UUID, and a
  // later flow over an earlier one of the same name.
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                   const std::vector<std::string>& flows);

  // Reads one request from conn within HandshakeTimeout(), checks it and dispatches it; returns
  // when the handler is done with it. A user's Vision flow wraps the stream (over the TLS or
  // REALITY connection given). The refusals: "unknown version: N", "unknown UUID: U", "flow
  // mismatch: expected F, but got G", "unknown flow: G", "initialize vision: ...",
  // "xtls-rprx-vision flow does not support UDP", "unknown command: N", and the reading and
  // decoding errors. The caller closes conn on an error.
  Error NewConnection(ContextPtr ctx, net::ConnPtr conn, bridge::InboundContext metadata) const;

 private:
  bridge::ListenerHandlerPtr handler_;
  std::map<std::array<uint8_t, 16>, std::string> user_map_;
  std::map<std::string, std::string, std::less<>> user_flow_;
};

class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-VLESS" and empty sub-rules. Refuses to start
// without a certificate, REALITY or AllowInsecure ("disallow using Vless without any
// certificates/reality/decryption/allow-insecure config"), and refuses by name what this
// build does not carry: a user flow other than "xtls-rprx-vision". "decryption" puts the
// encryption layer's server handshake on every connection before the request; a failed one is
// held for a moment, its input dropped, and closed without an answer. A ws-path, a
// grpc-service-name or an xhttp-config with a path, host or mode puts the HTTP front on every
// socket (an xhttp mode other than "auto", "stream-one", "stream-up" and "packet-up" is
// "unsupported xhttp mode"). A failure after some sockets were opened closes them again.
Result<ListenerPtr> New(const config::VlessServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

// Serves each connection: the encryption layer's handshake when configured, then the service.
// Close closes the sockets in order, then the encryption layer.
class Listener final : public protocol::Server {
 public:
  Listener() = default;

 private:
  void Serve(net::ConnPtr conn) const override;
  Error CloseKind() override;
  friend Result<ListenerPtr> New(const config::VlessServer&, constant::TunnelPtr,
                                 adapter::inbound::Additions);

  std::unique_ptr<Service> service_;
  std::shared_ptr<transport::vless::encryption::ServerInstance>
      decryption_;  // none without "decryption"
};

}  // namespace torvane::listener::vless
