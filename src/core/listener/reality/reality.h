#pragma once
// The REALITY server. A client that carries a valid token in its ClientHello (sealed under the
// server's X25519 key, with an accepted server name, short id and time) gets a TLS 1.3 session
// whose temporary certificate proves that this server holds the key; every other client is
// relayed byte for byte to the real site `Dest`, so the port looks like that site to a prober.
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/common/net/conn.h"
#include "core/listener/config/auth_server.h"

namespace torvane::listener::reality {

// Opens a connection to the real site ("host:port").
using DestDialer = std::function<Result<net::ConnPtr>(const std::string& address)>;

// The checked settings of one REALITY server, shared by every listener made from them.
class Builder {
 public:
  // Runs the server side on raw (in the connection's own task). An authenticated client gives
  // the TLS stream; anyone else is relayed to Dest until either side ends, then the call fails
  // with "REALITY: processed invalid connection". raw is not closed on failure.
  Result<net::ConnPtr> Serve(const net::ConnPtr& raw) const;

  // Tests reach Dest their own way; by default Dest goes through the tunnel (with Proxy).
  void SetDestDialer(DestDialer dialer) { dial_ = std::move(dialer); }

 private:
  friend Result<std::shared_ptr<Builder>> Build(const config::RealityConfig& config);
  std::string dest_;
  std::array<uint8_t, 32> private_key_{};
  std::set<std::string> server_names_;
  std::set<std::array<uint8_t, 8>> short_ids_;
  std::chrono::nanoseconds max_time_difference_{0};  // zero: not checked
  config::RealityLimitFallback upload_, download_;
  DestDialer dial_;
};

// Checks and converts the settings. Texts: "decode private key: %w", "invalid private key",
// "invalid short_id[%d]: %s", "decode short_id[%d] '%s': %w".
Result<std::shared_ptr<Builder>> Build(const config::RealityConfig& config);

// A listening socket whose accepted connections have passed Serve; the handshakes run in tasks
// of their own, so a slow client holds up no other. It cannot fail.
net::ListenerPtr NewListener(std::shared_ptr<Builder> builder, net::ListenerPtr raw);

}  // namespace torvane::listener::reality
