#pragma once
// The WireGuard adapter (and AmneziaWG, with "amnezia-wg-option"): TCP connections and UDP
// sessions through a WireGuard tunnel that ends inside the process. A user-space stack device
// (component/tunstack) owns the local tunnel addresses, our WireGuard device
// (transport/wireguard) encrypts its packets, and a client bind sends them to the server through
// the adapter's dialer. Nothing is opened when the adapter is built: the first dial configures
// and starts the device; with "refresh-server-ip-interval" later dials look the server names up
// again and move the tunnel when they changed.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/runtime/sync.h"
#include "core/dns/resolver.h"

namespace torvane::tunstack {
class Device;
}
namespace torvane::transport::wireguard {
class Device;
class DeviceClock;
class ClientBind;
}  // namespace torvane::transport::wireguard

namespace torvane::adapter::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
  // The server and port as an address: an IP address or a host name, with the port.
  std::string Addr() const;
  static const structure::RecordInfo& Fields();
};

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0;
  int S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4;
  std::string I1, I2, I3, I4, I5;
  std::string J1, J2, J3;
  int64_t ITime = 0;
  static const structure::RecordInfo& Fields();
};

struct WireGuardOption : WireGuardPeerOption {
  BasicOption Basic;
  std::string Name;
  std::string IP;
  std::string IPv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWGOption_;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDNSResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;
  // Not a configuration key: the device's clock (null: the real one). Tests against a real
  // peer run it faster to see rekeys within seconds.
  std::shared_ptr<transport::wireguard::DeviceClock> DeviceClock;
  // The local tunnel prefixes, IPv4 first.
  Result<std::vector<net::Prefix>> Prefixes() const;
  static const structure::RecordInfo& Fields();
};

class WireGuard final : public Base {
 public:
  WireGuard(BaseOption base, WireGuardOption option);
  ~WireGuard() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Error Close() override;

  // The device's configuration text: whole, or only the peers whose address changed.
  Result<std::string> GenIpcConf(const ContextPtr& ctx, bool updateOnly);
  // The device's own report (tests).
  std::string IpcGet() const;

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);
  Error Init(const ContextPtr& ctx);
  Error Init0(const ContextPtr& ctx);
  void UpdateServerAddr(const ContextPtr& ctx);
  Result<net::AddrPort> Resolve(const ContextPtr& ctx, const std::string& address);

  std::shared_ptr<transport::wireguard::ClientBind> bind_;
  std::shared_ptr<transport::wireguard::Device> device_;
  std::shared_ptr<tunstack::Device> tunDevice_;
  resolver::ResolverPtr resolver_;
  std::vector<dns::NameServer> dns_;
  std::atomic<bool> initOk_{false};
  Mutex initMutex_;
  Error initErr_;
  WireGuardOption option_;
  std::string connectAddr_;
  std::vector<net::Prefix> localPrefixes_;
  std::map<std::string, net::AddrPort> serverAddrMap_;
  std::atomic<int64_t> serverAddrTime_{0};  // steady clock, nanoseconds
  Mutex serverAddrMutex_;
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

// The "wireguard" proxy kind.
ProxyKind WireGuardKind();

}  // namespace torvane::adapter::outbound
