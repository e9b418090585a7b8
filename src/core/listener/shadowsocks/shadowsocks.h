#pragma once
// The Shadowsocks server: one TCP socket per listen address (and one UDP socket beside it when
// UDP is on), each stream and datagram decrypted with the configured method and handed to the
// tunnel through the listener bridge. The lower-case "none", AEAD and 2022 names are the method
// service's (exact names, password-derived keys, salts never accepted twice); any other name
// goes to the core cipher registry, which compares names without regard to case and also knows
// the stream ciphers.
#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/config/shadowsocks_server.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"

namespace torvane::listener::shadowsocks {

// The TCP sockets (or, with the KCP tunnel, none) are the base's; the UDP and KCP sockets the
// kind's, closed after them and listed after them in AddrList.
class Listener final : public protocol::Server {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
  ~Listener() override;

 private:
  void Serve(net::ConnPtr conn) const override;
  // Sets closed, then closes the UDP sockets and waits for their loops.
  Error CloseKind() override;
  std::vector<net::Addr> KindAddrs() const override;
  friend Result<std::shared_ptr<Listener>> New(const config::ShadowsocksServer&,
                                               constant::TunnelPtr, adapter::inbound::Additions);

  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-SHADOWSOCKS" and empty sub-rules. A failure after
// some sockets were opened closes them again.
Result<ListenerPtr> New(const config::ShadowsocksServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

// How long a client may take to send its request.
using protocol::kHandshakeTimeout;

// The "ss-config" text, a URL "ss://method:password@host:port[,host:port...]": the listen
// addresses, the method and the password (the user part's escapes decoded).
Result<std::tuple<std::string, std::string, std::string>> ParseSSURL(std::string_view text);

}  // namespace torvane::listener::shadowsocks
