#pragma once
// The mieru client: a profile (user, server, its port or port range and transport, the
// multiplexing level, the handshake mode, the traffic pattern), the dialers it reaches the
// server with, and a pool of underlays that carry its sessions. Each dial opens one session on
// the underlay with the fewest sessions below the level's limit, or on a new underlay (a new
// TCP connection or UDP flow, to a random port of the range), and sends the SOCKS5 request in
// it. The standard handshake waits for the server's answer to the open request and then for the
// reply to the request; the no-wait handshake puts the request into the open request and reads
// the reply before the first bytes of the stream.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/transport/mieru/pattern.h"
#include "core/transport/mieru/protocol.h"
#include "core/transport/mieru/request.h"
#include "core/transport/mieru/underlay.h"

namespace torvane::transport::mieru {

using StreamDialer = std::function<Result<net::ConnPtr>(const ContextPtr&, std::string_view network,
                                                        std::string_view address)>;
using PacketDialer = std::function<Result<net::PacketConnPtr>(
    const ContextPtr&, std::string_view network, std::string_view local, std::string_view remote)>;
using NameResolver = std::function<Result<net::IP>(const ContextPtr&, std::string_view network,
                                                   std::string_view host)>;

struct ClientProfile {
  std::string ProfileName;
  std::string User;
  std::string Password;
  std::string IPAddress;   // the server as an IP, or
  std::string DomainName;  // as a name resolved through the resolver
  TransportProtocol Protocol = TransportProtocol::kTCP;
  uint16_t Port = 0;      // or
  std::string PortRange;  // "begin-end"
  std::optional<MultiplexingLevel> Multiplexing;
  std::optional<HandshakeMode> Handshake;
  std::optional<TrafficPattern> Pattern;
  bool BypassDialerDNS = false;
};

struct ClientConfig {
  ClientProfile Profile;
  StreamDialer Dialer;
  mieru::PacketDialer PacketDialer;
  NameResolver Resolver;
  WallClock Clock;  // the system clock when empty
};

// "begin-end" in decimal; false when the text is not that.
bool ParsePortRange(std::string_view text, int& begin, int& end);

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Stores the configuration for the next start; refused while the client runs.
  Error Store(ClientConfig config);
  Result<ClientConfig> Load() const;
  bool IsRunning() const;
  Error Start();
  // Ends every underlay and session.
  Error Stop();
  // A stream to dst (network "tcp" sends CONNECT, "udp" UDP ASSOCIATE).
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, const NetAddrSpec& dst);
  // The underlays open now (for tests).
  size_t Underlays() const;

 private:
  Result<UnderlayPtr> PickUnderlay(const ContextPtr& ctx);
  Result<UnderlayPtr> NewUnderlay(const ContextPtr& ctx);

  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;
  bool running_ = false;
  std::vector<UnderlayPtr> pool_;
  Mutex create_mu_;  // one new underlay at a time, so a burst of dials shares it
};

}  // namespace torvane::transport::mieru
