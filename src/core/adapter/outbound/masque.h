#pragma once
// The MASQUE adapter ("masque"): a CONNECT-IP tunnel to a MASQUE service (transport/masque;
// HTTP/3 datagrams over QUIC, or "network: h2" for capsules over HTTP/2 on TLS) under a
// user-space stack device (component/tunstack) with the adapter's own addresses, whose TCP
// connections and UDP sockets carry the core's traffic. The client signs in with a certificate
// made from its ECDSA key, the server is known by its pinned key. The first dial connects the
// tunnel; two tasks pump packets between it and the stack, and the end of either tears the
// tunnel down, so the next dial connects a new one. With "remote-dns-resolve" and "dns", names
// are resolved by those servers through the tunnel.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/runtime/sync.h"
#include "core/dns/resolver.h"
#include "core/transport/quic/config.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace torvane::tunstack {
class Device;
}
namespace torvane::transport::masque {
struct H2Transport;
}

namespace torvane::adapter::outbound {

struct MasqueOption : ServerOption {
  BasicOption Basic;
  std::string Name;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  bool RemoteDNSResolve = false;
  std::vector<std::string> DNS;
  static const structure::RecordInfo& Fields();

  // The stack's addresses, the IPv4 one first: "ip address parse error: %w", "ipv6 address
  // parse error: %w", "missing local address".
  Result<std::vector<net::Prefix>> Prefixes() const;
};

class Masque final : public Base {
 public:
  Masque(BaseOption base, MasqueOption option);
  ~Masque() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  bool SupportUOT() const override { return false; }
  Error Close() override;

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);
  struct Tunnel;

  // Connects the tunnel unless it is up.
  Error Run(const ContextPtr& ctx);
  bool Running();
  resolver::ResolverPtr Resolver();
  Error ConnectLocked(const ContextPtr& ctx);
  void StartPumps(const std::shared_ptr<Tunnel>& t);
  Result<net::ConnPtr> DialTLS(const ContextPtr& ctx);

  MasqueOption option_;
  std::shared_ptr<EVP_PKEY> private_key_;
  std::shared_ptr<EVP_PKEY> public_key_;
  std::string uri_, sni_;
  transport::quic::Config quic_;
  std::shared_ptr<transport::masque::H2Transport> h2_;  // "network: h2" only
  std::shared_ptr<tunstack::Device> device_;
  ContextPtr run_ctx_;
  CancelFunc run_cancel_;
  Semaphore run_lock_{1};    // connecting the tunnel
  bool run_device_ = false;  // under run_lock_
  std::mutex mu_;
  // Under mu_: the tunnel that is up (its clean-up clears it) and the adapter's own resolver
  // ("remote-dns-resolve" with "dns" only; Close lets it go).
  std::shared_ptr<Tunnel> current_;
  resolver::ResolverPtr resolver_;
};

// Errors: "failed to decode private key: %v", "failed to parse private key: %v", "failed to
// decode public key: %v", "failed to parse public key: %v", "failed to assert public key as
// ECDSA", "failed to prepare TLS config: %v", the Prefixes errors, "create device: %w", the
// name-server parser's; and "missing uri" / "missing sni": no public service is built in.
Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);

// The "masque" proxy kind.
ProxyKind MasqueKind();

}  // namespace torvane::adapter::outbound
