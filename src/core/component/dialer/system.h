#pragma once
// The system socket layer under the dialer: a dialer and a listen configuration over the
// kernel's sockets, with control hooks that act on a fresh socket between its creation and its
// bind or connect (interface binding, routing mark, address reuse), keep-alive settings, a local
// address, multipath TCP and TCP Fast Open.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/time.h"

namespace torvane::dialer {

// Runs on a fresh socket. network is the family-specific name ("tcp4", "udp6"); address the
// address about to be used: the remote one for a connect, the local one for a bind.
using Control = std::function<Error(std::string_view network, std::string_view address, int fd)>;

// first, then added; a failing first control ends the chain with its error.
Control ChainControl(Control first, Control added);

// TCP keep-alive. An idle time or interval of 0 means 15 seconds, a count of 0 means 9 probes;
// a negative value leaves that option as the system has it.
struct KeepAliveConfig {
  bool Enable = false;
  Duration Idle{0};
  Duration Interval{0};
  int Count = 0;
};

// Whether this kernel offers multipath TCP sockets, and whether TCP Fast Open is on for client
// sockets (net.ipv4.tcp_fastopen bit 1). Probed once.
bool MPTCPAvailable();
bool TFOAvailable();

// Opens stream connections to literal addresses. Host names are the resolver's business.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                           std::string_view address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

// A NetDialer made of a plain function.
NetDialerPtr NetDialerFunc(
    std::function<Result<net::ConnPtr>(const ContextPtr&, std::string_view, std::string_view)> fn);

// The kernel's sockets. A value type: copy it to change a setting for one dial.
class SystemDialer final : public NetDialer {
 public:
  // Network "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; address "ip:port".
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override;

  Control control;
  // Negative: keep-alive off. Otherwise KeepAliveConfig rules when it is enabled, else the
  // system's defaults stay.
  Duration keepAlive{0};
  KeepAliveConfig keepAliveConfig;
  // Bound before connecting when valid (port 0: any port).
  net::AddrPort localAddr;
  // Multipath TCP for stream sockets, falling back to plain TCP where the kernel lacks it.
  bool multipathTCP = false;
  // TCP Fast Open: the connect is deferred until the first write, which rides in the SYN when
  // the kernel holds a cookie for the server.
  bool fastOpen = false;
};

// Listening sockets with the same hooks.
class ListenConfig {
 public:
  // Network "tcp", "tcp4", "tcp6"; address "ip:port", ":port" or empty.
  Result<net::ListenerPtr> Listen(const ContextPtr& ctx, std::string_view network,
                                  std::string_view address) const;
  // Network "udp", "udp4", "udp6".
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                          std::string_view address) const;

  Control control;
  Duration keepAlive{0};  // for accepted connections, as SystemDialer::keepAlive
  KeepAliveConfig keepAliveConfig;
  bool multipathTCP = false;
  bool fastOpen = false;  // server-side TCP Fast Open queue
};

}  // namespace torvane::dialer
