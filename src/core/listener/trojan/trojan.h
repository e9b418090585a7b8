#pragma once
// The Trojan server: TLS (or, when the settings allow, plain TCP or a Shadowsocks layer) on
// every listen address; each client's key is looked up among the users' keys, then its command
// is served: 1 relays a stream to the target through the listener bridge, 3 carries UDP
// datagrams over the stream, 0x7F opens a multiplexed session (smux version 1) whose streams
// each carry command 1 or 3 with their target. An unknown key is closed without a byte in
// answer.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::trojan {

// How long a client may take to send its key, command and target; lifted before relaying.
using protocol::kHandshakeTimeout;

// The users' keys (56 hexadecimal digits) to their names; a later user with the same password
// replaces an earlier one.
using KeyTable = std::map<std::string, std::string, std::less<>>;
KeyTable BuildKeys(const std::vector<config::TrojanUser>& users);

// What a client asked for.
struct Request {
  std::string user;
  uint8_t command = 0;
  transport::socks5::Addr target;
};
// Reads the key and its line end, the command and the target (and, outside a multiplexed
// session, the line end after it). An unknown key fails before anything more is read.
Result<Request> ReadRequest(net::Conn& c, const KeyTable& keys);
// The part after the key's line end: the command, the target, and the line end outside a
// multiplexed session. A command other than 1, 3 and 0x7F fails.
Result<Request> ReadCommand(net::Conn& c, bool in_mux);

class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-TROJAN" and empty sub-rules. Refuses to start
// without a certificate, REALITY, a Shadowsocks layer or AllowInsecure. A failure after some
// sockets were opened closes them again.
Result<ListenerPtr> New(const config::TrojanServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

// Serves each connection: the key, the command and the target, then the command.
class Listener final : public protocol::Server {
 public:
  Listener() = default;

 private:
  void Serve(net::ConnPtr conn) const override;
  void Dispatch(const ContextPtr& ctx, net::ConnPtr c, const net::Addr& remote, const Request& req,
                bool in_mux) const;
  void ServeSession(const ContextPtr& ctx, const net::ConnPtr& c, const net::Addr& remote) const;
  friend Result<ListenerPtr> New(const config::TrojanServer&, constant::TunnelPtr,
                                 adapter::inbound::Additions);

  KeyTable keys_;
  transport::shadowsocks::core::CipherPtr pick_cipher_;
};

}  // namespace torvane::listener::trojan
