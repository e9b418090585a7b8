#pragma once
// The scaffold every protocol server shares (Trojan, VLESS, VMess, AnyTLS, Shadowsocks, Snell,
// Sudoku, TUIC, ...): the handler to the tunnel made from the inbound's settings, the stream
// sockets on every listen address (TLS or REALITY, and the WebSocket, gRPC and XHTTP routes; or
// plain accept loops), and the operations the listener set asks of a server (Close, Config,
// AddrList, HandleConn). A kind derives from `Server`, implements `Serve` (its handshake, then
// the handler's NewConnection or NewPacketConnection) and, when it holds more than the stream
// sockets (datagram sockets, QUIC listeners, services), `CloseKind` and `KindAddrs`; its New
// fills `Inbound`, calls `Init`, sets up what the handshake needs and calls `Listen` or
// `ListenPlain`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/listener/bridge/bridge.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/serve/serve.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::protocol {

// How long a client may take to send its handshake; lifted before relaying.
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(60);

// What the tunnel's handler of a kind is made from. Empty additions stand for the inbound
// name default_name ("DEFAULT-TROJAN") with empty sub-rules.
struct Inbound {
  constant::TunnelPtr tunnel;
  constant::Type type;
  adapter::inbound::Additions additions;
  std::string_view default_name;
  bridge::MuxOption mux;
};

// Where a kind listens: every address of the comma-separated list, TLS as tls_for gives it,
// and the routes in front when set.
struct Sockets {
  std::string_view kind;  // "trojan": the name of the accept tasks and log lines
  std::string listen;
  std::function<config::AuthServer(const std::string& addr)> tls_for;
  std::string ws_path;
  std::string grpc_service_name;
  std::shared_ptr<transport::xhttp::ServerHandler> xhttp;
};

// The TLS-settings function of a settings record with the usual keys (config::TLSSettings).
template <typename S>
std::function<config::AuthServer(const std::string&)> TLSOf(const S& settings) {
  return [&settings](const std::string& addr) { return config::TLSSettings(settings, addr); };
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the stream sockets in order, then what the kind holds (CloseKind); the last failure.
  // Connections being served finish on their own.
  Error Close();
  // The settings as text.
  std::string Config() const { return config_; }
  // The stream sockets in listen order, then the kind's own (KindAddrs).
  std::vector<net::Addr> AddrList() const;
  // Serves one connection (as the accept loop does); closes it when done.
  void HandleConn(net::ConnPtr conn) const { Serve(std::move(conn)); }

 protected:
  Server() = default;
  // Makes the handler; config is what Config gives.
  Error Init(std::string config, Inbound inbound);
  // For a service that hands nothing to the tunnel: only the text Config gives.
  void Init(std::string config) { config_ = std::move(config); }
  // Opens the sockets, each connection served by Serve while this server lives. On a failure
  // the server is closed (what was opened, and CloseKind) and the error returned.
  Error Listen(Sockets sockets);
  // Plain TCP accept loops on every address, without TLS, gate or handshake deadline (the kind
  // bounds its own handshake); tasks named "<kind> accept" and "<kind> conn". Failures as
  // Listen's.
  Error ListenPlain(std::string_view kind, const std::vector<std::string>& addrs);
  // The handshake and the dispatch of one connection; closes it when done. A kind that takes
  // no streams (QUIC) closes it.
  virtual void Serve(net::ConnPtr conn) const = 0;
  // What the kind holds beyond the stream sockets; the last failure.
  virtual Error CloseKind() { return Error(); }
  // The addresses of the kind's own sockets, after the stream sockets in AddrList.
  virtual std::vector<net::Addr> KindAddrs() const { return {}; }

  // A context with the inbound's additions and, when not empty, the authenticated user.
  ContextPtr NewContext(const std::string& user = {}) const;
  // What serve gives the sockets: Serve on this server while it lives, else the connection
  // closed (for a kind that builds its own route, as XHTTP's handler).
  std::function<void(net::ConnPtr)> ServeFunction() const;

  bridge::ListenerHandlerPtr handler_;
  adapter::inbound::Additions additions_;

 private:
  httpfront::Listeners listeners_;
  std::vector<serve::StreamListenerPtr> plain_;
  std::string config_;
};

// The address of a peer, and a target in SOCKS form, as the bridge names them.
bridge::Socksaddr FromNetAddr(const net::Addr& a);
bridge::Socksaddr FromSocks(const transport::socks5::Addr& a);
// The parts of a comma-separated list, as given (an empty text is one empty part).
std::vector<std::string> SplitList(const std::string& text);

}  // namespace torvane::listener::protocol
