#include "core/adapter/inbound/listen.h"

#include <shared_mutex>
#include <string>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/component/dialer/system.h"
#include "core/component/keepalive/keepalive.h"

namespace torvane::adapter::inbound {

namespace {

struct ListenSettings {
  std::shared_mutex mu;
  dialer::ListenConfig config;
  bool DisableTFO = true;
  utils::CallbackCloserPtr keepalive_watch;

  ListenSettings() {
    keepalive::SetNetListenConfig(config);
    // The executor flips keep-alive with the general settings; accepted sockets follow.
    keepalive_watch = keepalive::OnDisableKeepAliveChange([this](bool) {
      std::unique_lock lock(mu);
      keepalive::SetNetListenConfig(config);
    });
  }
};

ListenSettings& S() {
  static ListenSettings* s = new ListenSettings();  // lives as long as the process
  return *s;
}

bool TakesPart(std::string_view network) {
  for (std::string_view n : {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"}) {
    if (network == n) return true;
  }
  return false;
}

}  // namespace

void SetTfo(bool open) {
  std::unique_lock lock(S().mu);
  S().DisableTFO = !open;
}

bool Tfo() {
  std::shared_lock lock(S().mu);
  return !S().DisableTFO;
}

void SetMPTCP(bool open) {
  std::unique_lock lock(S().mu);
  S().config.multipathTCP = open;
}

bool MPTCP() {
  std::shared_lock lock(S().mu);
  return S().config.multipathTCP;
}

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  if (!TakesPart(network)) return std::string(address);
  auto split = net::SplitHostPort(address);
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
  std::shared_lock lock(S().mu);
  dialer::ListenConfig lc = S().config;
  lc.fastOpen = !S().DisableTFO;
  return lc.Listen(ctx, network, *addr);
}

Result<net::ListenerPtr> Listen(std::string_view network, std::string_view address) {
  return ListenContext(Background(), network, address);
}

Result<net::PacketConnPtr> ListenPacketContext(const ContextPtr& ctx, std::string_view network,
                                               std::string_view address) {
  auto addr = PreResolve(network, address);
  if (!addr.ok()) return addr.error();
  std::shared_lock lock(S().mu);
  return S().config.ListenPacket(ctx, network, *addr);
}

Result<net::PacketConnPtr> ListenPacket(std::string_view network, std::string_view address) {
  return ListenPacketContext(Background(), network, address);
}

}  // namespace torvane::adapter::inbound
