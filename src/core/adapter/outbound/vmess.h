#pragma once
// The VMess adapter ("vmess"): TCP streams and UDP sessions (one UDP stream per session, command
// 2) through a VMess server, over plain TCP or TLS. The request header leaves during the dial,
// or with the first payload when the connection below still owes its own handshake.
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/carriers.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/vmess/vmess_client.h"

namespace torvane::adapter::outbound {

struct VmessOption : ServerOption, TLSOption {
  BasicOption Basic;
  std::string Name;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  std::vector<std::string> ALPN;
  std::string ServerName;
  yaml::Node ECHOpts;
  yaml::Node RealityOpts;
  yaml::Node HTTPOpts;
  yaml::Node HTTP2Opts;
  yaml::Node GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
  yaml::Node Smux;
  static const structure::RecordInfo& Fields();
};

class Vmess final : public Base {
  friend Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

 public:
  Vmess(BaseOption base, VmessOption option, transport::vmess::ClientPtr client,
        TLSClientConfigPtr tls);

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC pool ("network: grpc").
  Error Close() override;

  // The TLS layer (when "tls" is on) and the VMess request on a connection the caller opened
  // to the server; the caller closes it on failure.
  Result<net::ConnPtr> StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         const constant::Metadata& metadata);

 private:
  Result<net::ConnPtr> Dial(const ContextPtr& ctx, const constant::Metadata& metadata);
  Result<net::ConnPtr> StreamTLSConn(const ContextPtr& ctx, const net::ConnPtr& conn);
  // network "ws": the WebSocket carrier, with its own TLS when "tls" is on.
  Result<net::ConnPtr> StreamWebsocket(const ContextPtr& ctx, const net::ConnPtr& conn);
  Result<net::ConnPtr> ProtocolConn(const ContextPtr& ctx, const net::ConnPtr& conn,
                                    const constant::Metadata& metadata);

  VmessOption option_;
  transport::vmess::ClientPtr client_;
  TLSClientConfigPtr tls_;     // none without "tls"
  TLSClientConfigPtr ws_tls_;  // the WebSocket carrier's TLS ("http/1.1"), with "tls" on
  NetworkCarriers carriers_;   // "network" h2, http and grpc
};

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

// The "vmess" proxy kind.
ProxyKind VmessKind();

}  // namespace torvane::adapter::outbound
