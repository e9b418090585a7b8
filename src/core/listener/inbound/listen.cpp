/*
 * Opens the inbound stream and packet sockets. Both paths first pass the address through
 * PreResolve, then build a fresh ListenConfig from the running core's settings and listen with it.
 * The settings are atomics in a shared record, so they can be changed while other threads open
 * sockets. The variants without a context use the background one.
 */
#include "core/listener/inbound/listen.h"

#include <atomic>
#include <string>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/component/dialer/system.h"
#include "core/component/keepalive/keepalive.h"

namespace torvane::adapter::inbound {

struct ListenSettings {
  std::atomic<bool> tfo{false};
  std::atomic<bool> mptcp{false};
};

std::shared_ptr<ListenSettings> NewListenSettings() { return std::make_shared<ListenSettings>(); }

utils::CurrentSlot<ListenSettings>& ListenSettingsSlot() {
  // Never destroyed: a listener may still open a socket while the process ends.
  static auto* slot = new utils::CurrentSlot<ListenSettings>(NewListenSettings);
  return *slot;
}

namespace {

// The running core's settings for one new socket.
dialer::ListenConfig CurrentConfig(bool stream) {
  // Held for the whole function, so that both flags come from the same record even if another core
  // becomes current in between.
  const std::shared_ptr<ListenSettings> s = ListenSettingsSlot().Get();
  dialer::ListenConfig lc;
  lc.multipathTCP = s->mptcp.load();
  // Fast Open concerns TCP streams, so a packet socket leaves the field at its default.
  if (stream) lc.fastOpen = s->tfo.load();
  keepalive::SetNetListenConfig(lc);
  return lc;
}

// Exact match against the networks whose addresses have the form host:port or name an IP; "unix",
// for instance, is not among them, so its path is left untouched.
bool TakesPart(std::string_view network) {
  for (std::string_view n : {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"}) {
    if (network == n) return true;
  }
  return false;
}

}  // namespace

void SetTfo(bool open) { ListenSettingsSlot().Get()->tfo.store(open); }
bool Tfo() { return ListenSettingsSlot().Get()->tfo.load(); }
void SetMPTCP(bool open) { ListenSettingsSlot().Get()->mptcp.store(open); }
bool MPTCP() { return ListenSettingsSlot().Get()->mptcp.load(); }

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  if (!TakesPart(network)) return std::string(address);
  auto split = net::SplitHostPort(address);
  // An empty host, as in ":7890", means no particular address and is passed on as it is.
  if (!split.ok() || split->first.empty()) return std::string(address);
  const auto& [host, port] = *split;
  if (host == "localhost") {
    bool v6 = network == "ip6" || network == "tcp6" || network == "udp6";
    return (v6 ? std::string("[::1]:") : std::string("127.0.0.1:")) + port;
  }
  if (!net::IP::Parse(host).ok()) return Errorf("invalid network address: %s", address);
  return std::string(address);
}

Result<net::ListenerPtr> ListenContext(const ContextPtr& ctx, std::string_view network,
                                       std::string_view address) {
  auto addr = PreResolve(network, address);
  if (!addr.ok()) return addr.error();
  return CurrentConfig(true).Listen(ctx, network, *addr);
}

Result<net::ListenerPtr> Listen(std::string_view network, std::string_view address) {
  return ListenContext(Background(), network, address);
}

Result<net::PacketConnPtr> ListenPacketContext(const ContextPtr& ctx, std::string_view network,
                                               std::string_view address) {
  auto addr = PreResolve(network, address);
  if (!addr.ok()) return addr.error();
  return CurrentConfig(false).ListenPacket(ctx, network, *addr);
}

Result<net::PacketConnPtr> ListenPacket(std::string_view network, std::string_view address) {
  return ListenPacketContext(Background(), network, address);
}

}  // namespace torvane::adapter::inbound
