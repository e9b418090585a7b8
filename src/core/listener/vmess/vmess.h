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

namespace torvane::listener::vmess {

// How long a client may take to send its request header; lifted before relaying.
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(60);

class Listener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Listener();

  // Sets closed, closes the sockets in order, then stops the service's key renewal; the last
  // socket failure. Connections being served finish on their own.
  Error Close();
  std::string Config() const;
  std::vector<net::Addr> AddrList() const;
  // Serves one connection (as the accept loop does); closes it when done.
  void HandleConn(net::ConnPtr conn) const;

 private:
  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-VMESS" and empty sub-rules. The service starts
// before any socket is opened; a failure after that stops it and closes what was opened.
Result<ListenerPtr> New(const config::VmessServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

// The "vmess-config" text, a URL "vmess://name:uuid@host:port[,host:port...]": the listen
// addresses, the user's name and UUID (escapes decoded; both empty without user information).
Result<std::tuple<std::string, std::string, std::string>> ParseVmessURL(std::string_view text);

}  // namespace torvane::listener::vmess
