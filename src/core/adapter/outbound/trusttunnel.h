#pragma once
// The TrustTunnel adapter ("trusttunnel"): each TCP connection is one CONNECT stream and each
// UDP association one "_udp2" stream of a pool of HTTP/2-over-TLS clients (or, with "quic",
// HTTP/3-over-QUIC clients) toward the server,
// with Basic proxy authorization; the pool grows as its limits say.
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/trusttunnel/client.h"

namespace torvane::adapter::outbound {

struct TrustTunnelOption : ServerOption, StreamTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string UserName;
  std::string Password;
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  static const structure::RecordInfo& Fields();
};

class TrustTunnel final : public Base {
 public:
  TrustTunnel(BaseOption base, TrustTunnelOption option);
  ~TrustTunnel() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  bool SupportUOT() const override { return true; }
  // Closes the pool's clients; a later dial starts a fresh one.
  Error Close() override;

  transport::trusttunnel::PoolClient& Pool() { return *client_; }

 private:
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);
  TrustTunnelOption option_;
  std::unique_ptr<transport::trusttunnel::PoolClient> client_;
};

// Errors: bad "ech-opts", "require alpn h2" / "require alpn h3", bad TLS settings.
Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

// The "trusttunnel" proxy kind.
ProxyKind TrustTunnelKind();

}  // namespace torvane::adapter::outbound
