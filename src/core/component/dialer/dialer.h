#pragma once
// The dialer opens every socket from which the core itself sends. Given a network and
// "host:port" it resolves the host through the resolver front (core/component/resolver),
// dials the addresses one after another or all at once, races the preferred address family
// against the other one, and applies the per-socket settings: interface binding, keep-alive,
// TCP Fast Open, multipath TCP and the routing mark (SO_MARK).
//
// Settings are option functions applied in order to a zero record, a later one overriding an
// earlier one. The running core's settings below are atomic values read at every dial.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/utils/current.h"
#include "core/component/dialer/system.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"

namespace torvane::dialer {

extern const Error ErrInvalidedNetworkStack;  // "invalided network stack"
extern const Error ErrNoIPAddress;            // "no ip address"

// The dial settings; every field is zero when no option sets it.
struct option {
  std::string interfaceName;  // interface to send through; empty: none
  bool fallbackBind = false;  // bind by a local address of the interface instead of SO_BINDTODEVICE
  bool addrReuse = false;     // address reuse on packet sockets
  int32_t routingMark = 0;    // SO_MARK; 0: none
  int network = 0;            // 0 both families, 4 IPv4 only, 6 IPv6 only
  int prefer = 0;             // 0 none, 4 prefer IPv4, 6 prefer IPv6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;  // none: the proxy-server-host resolver
  NetDialerPtr netDialer;          // none: a fresh system dialer
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool on);
Option WithAddrReuse(bool on);
Option WithRoutingMark(int32_t mark);
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool on);
Option WithMPTCP(bool on);
Option WithResolver(resolver::ResolverPtr r);
Option WithNetDialer(NetDialerPtr d);
Option WithOption(option record);
Option WithOptions(std::vector<Option> list);

// Options applied in order to a zero record.
option ApplyOptions(const std::vector<Option>& options);

// A stream connection (or a connected UDP socket) to address over network "tcp", "tcp4",
// "tcp6", "udp", "udp4" or "udp6".
Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                 std::string_view address, const std::vector<Option>& options = {});
// An unconnected packet socket on the local address (empty: any). remote is the peer it will
// mainly talk to: it steers the interface choice and does not connect the socket.
Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                        std::string_view address, const net::AddrPort& remote,
                                        const std::vector<Option>& options = {});

// One option record, fixed at construction; copies are independent.
class Dialer final : public constant::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(option opt) : Opt(std::move(opt)) {}

  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override;
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                          std::string_view address,
                                          const net::AddrPort& remote) override;

  option Opt;
};

Dialer NewDialer(const std::vector<Option>& options = {});

// ---- the running core's settings ----

// The dial settings of one core (see hub::Core); a process without a core gets one record made
// at first use.
struct Settings;  // dialer.cpp
std::shared_ptr<Settings> NewSettings();
utils::CurrentSlot<Settings>& SettingsSlot();

bool GetTcpConcurrent();
void SetTcpConcurrent(bool on);

std::string DefaultInterface();
void SetDefaultInterface(std::string name);

int32_t DefaultRoutingMark();
void SetDefaultRoutingMark(int32_t mark);

// How long a dual-stack dial waits for the preferred family before it takes a connection of the
// other one (300 ms). Tests set it far longer or shorter so that their outcome does not hang on a
// loaded machine's timing; the previous value is returned.
Duration SetDualStackFallbackDelay(Duration delay);

// Tells which interface leads to an address; the TUN listener installs one when it detects the
// outbound interface itself.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const net::IP& address) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

InterfaceFinderPtr GetInterfaceFinder();
void SetInterfaceFinder(InterfaceFinderPtr finder);
// Installs next only while the slot holds old (one atomic step); true when it did.
bool CompareAndSwapInterfaceFinder(const InterfaceFinderPtr& old, InterfaceFinderPtr next);

}  // namespace torvane::dialer
