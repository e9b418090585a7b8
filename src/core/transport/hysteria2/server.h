#pragma once
// The Hysteria2 service: QUIC on one packet socket, HTTP/3 on every connection. A POST to
// "/auth" at "hysteria" with a known password authenticates the connection (status 233 with our
// rates and whether UDP is relayed); every other request, a failed authentication included,
// goes to the masquerade handler (404 without one). Once authenticated, streams that open with
// a TCP request are handed to the TCP handler with the answer left to the first read or write of
// the stream (an answer sent before that would claim a connection not yet made); each new UDP
// session id opens a session handed to the UDP handler, which ends after it was idle.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/common/http2/session.h"
#include "core/common/net/conn.h"
#include "core/component/tls/server.h"
#include "core/transport/hysteria2/protocol.h"
#include "core/transport/quic/config.h"
#include "core/transport/quic/connection.h"

namespace torvane::transport::hysteria2 {

struct ServerConfig {
  std::shared_ptr<const tls::ServerConfig> TLS;
  quic::Config Quic;
  std::string SalamanderPassword;  // empty: no obfuscation
  // The user a password belongs to, or nullopt.
  std::function<std::optional<std::string>(std::string_view password)> Authenticate;
  uint64_t SendBPS = 0;     // 0: no limit of ours
  uint64_t ReceiveBPS = 0;  // announced to clients; 0: no limit
  bool IgnoreClientBandwidth = false;
  bool DisableUDP = false;
  Duration UDPIdleTimeout = std::chrono::seconds(300);
  size_t UDPMTU = kDefaultUDPMTU;
  // Answers every request that is not an authentication; nullptr: 404.
  http2::ServerHandler Masquerade;
  // Installs BBR on a connection without an agreed rate; nullptr: BBR's defaults.
  std::function<void(quic::Connection& conn)> InstallBBR;
  // An authenticated TCP request: stream's first read or write sends the OK answer; closing it
  // unused sends a refusal. Runs in the stream's task.
  std::function<void(const std::string& user, net::ConnPtr stream, const std::string& address,
                     const net::Addr& source)>
      HandleTCP;
  // A new UDP session: ReadFrom gives packets with their destinations, WriteTo answers from an
  // address. Runs in a task of its own until the handler returns; the session is closed then.
  std::function<void(const std::string& user, net::PacketConnPtr session, const net::Addr& source)>
      HandleUDP;
};

class Service {
 public:
  explicit Service(ServerConfig config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves pc (owned) until Close; returns at once with the error when QUIC cannot listen.
  Error Start(net::PacketConnPtr pc);
  Error Close();
  net::Addr Addr() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace torvane::transport::hysteria2
