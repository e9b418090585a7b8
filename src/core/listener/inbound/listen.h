#pragma once
// The listen settings of the inbound sockets: TCP Fast Open and multipath TCP, one core's (see
// hub::Core; the functions act on the running core's, a process without a core gets one record
// made at first use), and the keep-alive of accepted connections, the running core's keep-alive
// settings at the time of the listen. A change affects sockets opened afterwards. Listen addresses
// must name an IP (or "localhost"); host names are refused before any socket is opened. (Named
// pipes are a facility of another platform and have no counterpart here.)
#include <memory>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/utils/current.h"

namespace torvane::adapter::inbound {

struct ListenSettings;  // listen.cpp
std::shared_ptr<ListenSettings> NewListenSettings();
utils::CurrentSlot<ListenSettings>& ListenSettingsSlot();

// TCP Fast Open on listening sockets; off until SetTfo(true).
void SetTfo(bool open);
bool Tfo();
// Multipath TCP on listening sockets; the platform default (off) until set.
void SetMPTCP(bool open);
bool MPTCP();

// "localhost" becomes the loopback address of the network's family; any other host must be an
// IP literal ("invalid network address: %s" otherwise). Networks other than ip/tcp/udp and
// addresses that do not split pass unchanged.
Result<std::string> PreResolve(std::string_view network, std::string_view address);

Result<net::ListenerPtr> ListenContext(const ContextPtr& ctx, std::string_view network,
                                       std::string_view address);
Result<net::ListenerPtr> Listen(std::string_view network, std::string_view address);
Result<net::PacketConnPtr> ListenPacketContext(const ContextPtr& ctx, std::string_view network,
                                               std::string_view address);
Result<net::PacketConnPtr> ListenPacket(std::string_view network, std::string_view address);

}  // namespace torvane::adapter::inbound
