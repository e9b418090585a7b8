#pragma once
// The VLESS adapter ("vless"): TCP streams and UDP sessions (one stream per session, command 2,
// two-byte length framing) to a VLESS server, over plain TCP, TLS (optionally with a
// browser-like client hello), REALITY or WebSocket (with or without TLS), optionally with the
// Vision flow. The request header leaves with the first payload. Layers on the wire, outermost
// first: TCP, TLS (or REALITY) when "tls" is on, WebSocket when chosen, the VLESS header and the
// payload (framed by the flow until it goes direct); with "encryption", its records between the
// carrier and the VLESS header.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/carriers.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/adapter/outbound/xhttp.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/vless/encryption/encryption.h"
#include "core/transport/vless/vless.h"

namespace torvane::adapter::outbound {

struct VlessOption : ServerOption, CertOption {
  BasicOption Basic;
  std::string Name;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  yaml::Node ECHOpts;
  yaml::Node RealityOpts;
  yaml::Node HTTPOpts;
  yaml::Node HTTP2Opts;
  yaml::Node GrpcOpts;
  WSOptions WSOpts;
  yaml::Node XHTTPOpts;
  std::map<std::string, std::string> WSHeaders;  // accepted, not used
  std::string ServerName;
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

struct VlessOption;
class Vless;
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

class Vless final : public Base {
  friend Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

 public:
  Vless(BaseOption base, VlessOption option, transport::vless::Client client,
        TLSClientConfigPtr tls);

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC pool ("network: grpc").
  Error Close() override;

  // The TLS and carrier layers and the VLESS codec over a raw connection to the server; the
  // caller closes the raw connection on failure.
  Result<net::ConnPtr> StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         const constant::Metadata& metadata);

 private:
  Result<net::ConnPtr> Carrier(const ContextPtr& ctx, const net::ConnPtr& conn);
  Result<net::ConnPtr> Dial(const ContextPtr& ctx, const constant::Metadata& metadata);

  VlessOption option_;
  transport::vless::Client client_;
  TLSClientConfigPtr tls_;             // none without "tls"
  NetworkCarriers carriers_;           // "network" h2, http and grpc
  transport::xhttp::ClientPtr xhttp_;  // "network: xhttp"
  // The encryption layer's client ("encryption"), shared by the node's connections; none
  // without one.
  std::shared_ptr<transport::vless::encryption::ClientInstance> encryption_;
};

// The request destination of a flow: a domain (its length byte first) when the metadata has a
// host name or no address, else the IPv4 or IPv6 address; names over 255 bytes are refused.
Result<transport::vless::DstAddr> VlessDestination(const constant::Metadata& metadata);

// Builds the adapter. "flow" counts by its first 16 characters ("unsupported xtls flow type:
// %s" unless they read "xtls-rprx-vision", which runs the Vision flow over the TLS, REALITY or
// encryption layer). "encryption" other than "" and "none" puts the encryption layer between
// the carrier and the VLESS header ("invaild vless encryption value: %s" for a text that does
// not parse). What this build does not carry fails here with a clear
// error, rather than sending the traffic in another shape than the configuration asks for.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

// The "vless" proxy kind.
ProxyKind VlessKind();

}  // namespace torvane::adapter::outbound
