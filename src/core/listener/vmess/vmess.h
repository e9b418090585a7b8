#pragma once
// The VMess server: one TCP socket per listen address (TLS when a certificate is configured),
// every connection read by the VMess service (the users' table, the clock, the replay filter)
// and the decrypted request handed to the tunnel through the listener bridge: streams for
// command 1, datagram flows for command 2. A client the service refuses is closed without a
// byte in answer.
#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"

namespace torvane::transport::vmess {
class Service;
}  // namespace torvane::transport::vmess

namespace torvane::listener::vmess {

// How long a client may take to send its request header; lifted before relaying.
using protocol::kHandshakeTimeout;

class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-VMESS" and empty sub-rules. The service starts
// before any socket is opened; a failure after that stops it and closes what was opened.
Result<ListenerPtr> New(const config::VmessServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

// Serves each connection: the service reads the request header, the bridge the request.
// Close closes the sockets in order, then stops the service's key renewal.
class Listener final : public protocol::Server {
 public:
  Listener() = default;

 private:
  void Serve(net::ConnPtr conn) const override;
  Error CloseKind() override;
  friend Result<ListenerPtr> New(const config::VmessServer&, constant::TunnelPtr,
                                 adapter::inbound::Additions);

  std::shared_ptr<transport::vmess::Service> service_;
};

// The "vmess-config" text, a URL "vmess://name:uuid@host:port[,host:port...]": the listen
// addresses, the user's name and UUID (escapes decoded; both empty without user information).
Result<std::tuple<std::string, std::string, std::string>> ParseVmessURL(std::string_view text);

}  // namespace torvane::listener::vmess
