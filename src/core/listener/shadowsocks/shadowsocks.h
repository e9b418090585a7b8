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

namespace torvane::listener::shadowsocks {

class Listener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Listener();

  // Sets closed, closes the TCP sockets, then the UDP sockets; the last failure.
  Error Close();
  // The JSON text of the settings.
  std::string Config() const;
  // TCP sockets first, then UDP sockets, each in listen order.
  std::vector<net::Addr> AddrList() const;

 private:
  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-SHADOWSOCKS" and empty sub-rules. A failure after
// some sockets were opened closes them again.
Result<ListenerPtr> New(const config::ShadowsocksServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

// How long a client may take to send its request.
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(60);

// The "ss-config" text, a URL "ss://method:password@host:port[,host:port...]": the listen
// addresses, the method and the password (the user part's escapes decoded).
Result<std::tuple<std::string, std::string, std::string>> ParseSSURL(std::string_view text);

}  // namespace torvane::listener::shadowsocks
