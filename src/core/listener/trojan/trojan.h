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
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::trojan {

// How long a client may take to send its key, command and target; lifted before relaying.
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(60);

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

class Listener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Listener();

  // Sets closed and closes the sockets in order; the last failure. Connections being served
  // finish on their own.
  Error Close();
  std::string Config() const;
  std::vector<net::Addr> AddrList() const;
  // Serves one connection (as the accept loop does); closes it when done.
  void HandleConn(net::ConnPtr conn) const;

 private:
  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-TROJAN" and empty sub-rules. Refuses to start
// without a certificate, REALITY, a Shadowsocks layer or AllowInsecure. A failure after some
// sockets were opened closes them again.
Result<ListenerPtr> New(const config::TrojanServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::trojan
