#pragma once
// The TUIC server side: per accepted QUIC connection one handler per enabled version (version 4
// when tokens are given, version 5 when users are), and the front that accepts the connection's
// streams and datagrams and routes each by its first byte. A connection must authenticate
// within the time-out (counted from its handshake): a wrong token or password closes it with
// 0xFFFFFFF1 "AuthenticationFailed", silence with 0xFFFFFFF2 "AuthenticationTimeout". Requests
// wait for the decision, a bounded number per connection.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/quic/endpoint.h"
#include "core/transport/tuic/types.h"
#include "core/transport/tuic/v4.h"
#include "core/transport/tuic/v5.h"

namespace torvane::transport::tuic {

// The packet handed to the UDP hand-off: its data, the client's source ("tuic-<uuid>-<assoc>"),
// and the write-back path that answers in the relay mode the packet arrived in.
class ServerPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {};

// conn, destination, the authenticated user (version 5's UUID text, empty for version 4).
using HandleTcpFn = std::function<Error(net::ConnPtr, const socks5::Addr&, const std::string&)>;
using HandleUdpFn =
    std::function<Error(const socks5::Addr&, std::shared_ptr<ServerPacket>, const std::string&)>;

struct ServerOption {
  HandleTcpFn handle_tcp;
  HandleUdpFn handle_udp;
  std::vector<v4::Token> tokens;          // version 4: GenTKN of each accepted token
  std::map<v5::Uuid, std::string> users;  // version 5: UUID to password
  long max_udp_relay_packet_size = 1500;
  Duration authentication_timeout = milliseconds(1000);
  // Requests (streams and datagrams) that may wait for one connection's decision.
  size_t max_pending = 256;
  // Called once a connection's handshake is done (for counters and the debug log).
  std::function<void(const quic::ConnectionPtr&)> on_handshake;
};

// The handler of one version on one connection.
ServerHandlerPtr NewServerHandler(int version, std::shared_ptr<const ServerOption> opt,
                                  quic::ConnectionPtr conn);

// Serves one accepted connection until it ends: three accept loops and the authentication
// timer. Returns at once.
void ServeConn(std::shared_ptr<const ServerOption> opt, quic::ConnectionPtr conn);

// Accepts connections from ln until it is closed.
void Serve(std::shared_ptr<const ServerOption> opt, quic::ListenerPtr ln);

}  // namespace torvane::transport::tuic
