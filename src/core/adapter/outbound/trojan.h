#pragma once
// The Trojan adapter ("trojan"): TCP streams and UDP sessions to a Trojan server, always over
// TLS (optionally with a browser-like client hello), optionally carried by WebSocket and with a
// Shadowsocks layer under the Trojan header. Layers on the wire, outermost first: TCP, TLS,
// WebSocket when chosen, Shadowsocks when enabled, the Trojan header and the payload.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/carriers.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/shadowsocks/core.h"

namespace torvane::adapter::outbound {

// "ss-opts": a Shadowsocks layer between the carrier and the Trojan header.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static const structure::RecordInfo& Fields();
};

struct TrojanOption : ServerOption, CertOption {
  BasicOption Basic;
  std::string Name;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  bool UDP = false;
  std::string Network;
  yaml::Node ECHOpts;
  yaml::Node RealityOpts;
  yaml::Node GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

class Trojan;
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

class Trojan final : public Base {
  friend Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

 public:
  Trojan(BaseOption base, TrojanOption option, TLSClientConfigPtr tls,
         transport::shadowsocks::core::CipherPtr ss);

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  // Every layer and the Trojan header over a raw connection to the server; the caller closes
  // the raw connection on failure.
  Result<net::ConnPtr> StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         const constant::Metadata& metadata);
  bool SupportUOT() const override { return true; }
  // Closes the gRPC pool ("network: grpc").
  Error Close() override;

 private:
  Result<net::ConnPtr> Carrier(const ContextPtr& ctx, const net::ConnPtr& conn);
  Result<net::ConnPtr> Dial(const ContextPtr& ctx, const constant::Metadata& metadata);

  TrojanOption option_;
  std::string key_;  // the 56 hex digits of the password
  TLSClientConfigPtr tls_;
  transport::shadowsocks::core::CipherPtr ss_;
  NetworkCarriers carriers_;  // "network: grpc"
};

// Builds the adapter: "sni" defaults to "server"; ALPN defaults to ["h2", "http/1.1"] on plain
// TLS and ["http/1.1"] on WebSocket; gRPC always runs over TLS offering "h2". Settings this
// build cannot honour (REALITY) fail with a clear error rather than sending the stream
// differently than asked.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

// The "trojan" proxy kind.
ProxyKind TrojanKind();

}  // namespace torvane::adapter::outbound
