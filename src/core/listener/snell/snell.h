#pragma once
// The Snell server: Snell clients of versions 4 and 5 (both the version 4 framing) on one or
// more TCP addresses, optionally behind the simple-obfs HTTP or TLS disguise. Each connection
// carries requests one after the other: a ping (answered and closed), a connect (relayed by the
// tunnel; the reusable form keeps the connection for the next request) or a UDP relay (one
// tunnel session per request). Connections and datagrams go to the tunnel directly with
// metadata built here.
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/constant/tunnel.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"
#include "core/transport/snell/snell.h"

namespace torvane::listener::snell {

// The server's settings.
struct Config {
  std::string Listen;  // listen addresses joined by commas
  std::string Psk;
  int64_t Version = 0;  // 4 or 5; 0 is 4
  bool UDP = false;
  std::string ObfsMode;  // "", "http" or "tls"
  std::string ObfsHost;  // kept, not used: the disguise's server side names no host
  // A JSON object of the six fields in this order.
  std::string String() const;
};

// How long a client may take to send a request: the first one, and the next one on an idle
// reused connection. Lifted while a request is relayed.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(60);
// For tests: the request wait of requests read from now on (kRequestTimeout until set).
void SetRequestTimeout(Duration d);

// What the request loop hands the tunnel, and with which settings.
struct Service {
  constant::TunnelPtr tunnel;
  adapter::inbound::Additions additions;
  bool udp = false;
};

// Serves the requests of one Snell stream until one fails or one is not a reusable connect
// that ended cleanly; conn is the accepted connection (its addresses go into the metadata). The
// stream is left open: the caller closes it.
void ServeStream(const transport::snell::SnellPtr& stream, const net::Conn& conn,
                 const Service& service);

class Listener final : public protocol::Server {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
  ~Listener() override;

 private:
  void Serve(net::ConnPtr conn) const override;
  friend Result<std::shared_ptr<Listener>> New(const snell::Config&, constant::TunnelPtr,
                                               adapter::inbound::Additions);

  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Checks the settings ("snell inbound version %d is not supported", "snell inbound requires
// psk", "snell inbound obfs mode error: %s"), listens on every address and serves. A listen
// failure closes the sockets opened before it.
Result<ListenerPtr> New(const Config& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::snell
