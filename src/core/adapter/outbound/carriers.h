#pragma once
// The client transport stack of the VMess, VLESS, Trojan and XHTTP adapters, built in one place:
// the TLS layer (`TransportTLS`: server name, certificate checks, a browser hello, ECH and
// REALITY, each carrier's ALPN), and the carriers that "network" chooses beside it: the
// WebSocket carrier ("ws", with "ws-opts"), the HTTP/2 tunnel ("h2", with "h2-opts"), the
// HTTP/1.1 disguise ("http", with "http-opts") and the gRPC carrier ("grpc", with "grpc-opts"),
// whose pool of HTTP/2 connections each adapter builds once and shares among its dials.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/options.h"
#include "core/adapter/outbound/reality_opts.h"
#include "core/adapter/outbound/tls_client.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/node.h"
#include "core/constant/adapters.h"
#include "core/transport/gun/gun.h"
#include "core/transport/h2tunnel/h2.h"
#include "core/transport/httpdisguise/http_conn.h"
#include "core/transport/websocket/websocket.h"

namespace torvane::adapter::outbound {

// "ws-opts": the WebSocket carrier of `network: ws`.
struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static const structure::RecordInfo& Fields();
};

// The "Host" entry of the WebSocket headers, whatever the case of its key; empty without one.
std::string WSHostHeader(const WSOptions& ws);
// The WebSocket carrier's settings: host and port name the server (the Host header and the
// default server name), the headers go under their canonical keys; over TLS with tls when set.
transport::websocket::WebsocketConfig NewWSConfig(const WSOptions& ws, std::string host, int port,
                                                  TLSClientConfigPtr tls);

// The client TLS settings an adapter's record gives ("servername" or "sni", "skip-cert-verify",
// "fingerprint", "certificate", "private-key", "client-fingerprint", "ech-opts",
// "reality-opts"), from which each layer of its stack takes its TLS configuration.
struct TransportTLS : CertOption {
  std::string ServerName;
  std::string ClientFingerprint;
  ech::ConfigPtr ECH;
  std::optional<tls::RealityConfig> Reality;

  // The engine's options offering alpn. On the WebSocket carrier (websocket) a browser hello
  // offers "http/1.1" alone and REALITY plays no part.
  TLSClientOptions Options(std::vector<std::string> alpn, bool websocket = false) const;
  // The checked configuration of Options.
  Result<TLSClientConfigPtr> Config(std::vector<std::string> alpn, bool websocket = false) const;
};

// The TLS settings of an option record with the usual keys (SkipCertVerify, Fingerprint,
// Certificate, PrivateKey, ClientFingerprint, ECHOpts, RealityOpts) for server_name. What this
// build does not carry fails here rather than carrying the traffic some other way: the parse
// errors of "ech-opts" and "reality-opts".
template <class O>
Result<TransportTLS> TransportTLSOf(const O& o, std::string server_name) {
  auto reality = ParseRealityOptions(o.RealityOpts);
  if (!reality.ok()) return reality.error();
  auto ech = ParseECHOptions(o.ECHOpts);
  if (!ech.ok()) return ech.error();
  TransportTLS t;
  t.ServerName = std::move(server_name);
  t.SkipCertVerify = o.SkipCertVerify;
  t.Fingerprint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientFingerprint = o.ClientFingerprint;
  t.ECH = *ech;
  t.Reality = *reality;
  return t;
}

// "grpc-opts".
struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  static const structure::RecordInfo& Fields();
};

// "http-opts".
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  static const structure::RecordInfo& Fields();
};

// "h2-opts".
struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
  static const structure::RecordInfo& Fields();
};

// The host the HTTP/2 tunnel names when "h2-opts" gives none.
inline constexpr char kH2PlaceholderHost[] = "www.example.com";

Result<GrpcOptions> DecodeGrpcOptions(const yaml::Node& block);
Result<HTTPOptions> DecodeHTTPOptions(const yaml::Node& block);
// An empty host list becomes the placeholder.
Result<HTTP2Options> DecodeHTTP2Options(const yaml::Node& block);

// The gRPC pool of an adapter: each new HTTP/2 connection is dialled through dialer to addr
// ("%s connect error: %s" on failure), with TLS (ALPN "h2") when tls is given; reality: that TLS
// is REALITY, which negotiates no ALPN, so none is asked for.
transport::gun::ClientPtr NewGunClient(constant::DialerPtr dialer, std::string addr,
                                       TLSClientConfigPtr tls, transport::gun::Config config,
                                       const GrpcOptions& pool, bool reality = false);

// "h2" over the stream after its TLS layer (or the raw TCP stream without TLS).
Result<net::ConnPtr> StreamH2(const ContextPtr& ctx, const net::ConnPtr& conn,
                              const HTTP2Options& options);
// "http" over the stream after its TLS layer; host is the server's host.
net::ConnPtr StreamHTTP(const net::ConnPtr& conn, std::string host, const HTTPOptions& options);

// What one adapter keeps for its "network".
struct NetworkCarriers {
  std::string network;
  TLSClientConfigPtr h2_tls;  // "h2" and "grpc" with TLS: the same settings offering "h2" alone
  bool reality = false;       // h2_tls runs REALITY
  HTTP2Options h2;
  HTTPOptions http;
  std::optional<GrpcOptions> grpc;
  transport::gun::Config gun_config;
  transport::gun::ClientPtr gun;  // built by StartGrpc

  // Reads the block of network; tls: the adapter's TLS settings when its TLS is on (their ALPN is
  // replaced by "h2" here). grpc_host: the authority of the gRPC requests.
  static Result<NetworkCarriers> New(std::string network, const yaml::Node& h2_opts,
                                     const yaml::Node& http_opts, const yaml::Node& grpc_opts,
                                     std::optional<TLSClientOptions> tls, std::string grpc_host);
  // With "grpc": builds the pool that dials through dialer to addr.
  void StartGrpc(constant::DialerPtr dialer, std::string addr);
  // The raw connection: a new gRPC stream with "grpc", else a TCP connection to addr.
  Result<net::ConnPtr> Dial(const ContextPtr& ctx, const constant::DialerPtr& dialer,
                            const std::string& addr) const;
  // Whether StreamTLS below runs its own TLS and carrier (h2, http, grpc).
  bool Handles() const { return network == "h2" || network == "http" || network == "grpc"; }
  // The layers of h2, http and grpc on the raw connection: h2 with h2_tls, http with tls (none:
  // cleartext), grpc none. host: the server's host for the disguise.
  Result<net::ConnPtr> Stream(const ContextPtr& ctx, const net::ConnPtr& conn,
                              const TLSClientConfigPtr& tls, const std::string& host) const;
  Error Close() const { return gun ? gun->Close() : Error(); }
};

}  // namespace torvane::adapter::outbound
