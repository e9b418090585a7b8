/*
 * Turns the transport blocks of a proxy entry into configurations and wraps server connections in
 * WebSocket, gRPC, HTTP/2 or disguised HTTP. WebSocket has its own path through NewWSConfig, while
 * NetworkCarriers covers the others. For those, New decodes the block that matches the network,
 * StartGrpc creates the gRPC client once a dialer exists, Dial obtains a connection and Stream
 * adds the remaining layers. The network name kept by New steers the later steps, so they have to
 * run in that order on the same object.
 */
#include "core/adapter/outbound/carriers.h"

#include "core/adapter/outbound/kind.h"
#include "core/common/encoding/format.h"

namespace torvane::adapter::outbound {

const structure::RecordInfo& WSOptions::Fields() {
  using S = WSOptions;
  static const structure::RecordInfo info{
      Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
      Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
      Field<&S::MaxEarlyData>("MaxEarlyData", R"(proxy:"max-early-data,omitempty")"),
      Field<&S::EarlyDataHeaderName>("EarlyDataHeaderName",
                                     R"(proxy:"early-data-header-name,omitempty")"),
      Field<&S::V2rayHttpUpgrade>("V2rayHttpUpgrade", R"(proxy:"v2ray-http-upgrade,omitempty")"),
      Field<&S::V2rayHttpUpgradeFastOpen>("V2rayHttpUpgradeFastOpen",
                                          R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& GrpcOptions::Fields() {
  using S = GrpcOptions;
  static const structure::RecordInfo info{
      Field<&S::GrpcServiceName>("GrpcServiceName", R"(proxy:"grpc-service-name,omitempty")"),
      Field<&S::GrpcUserAgent>("GrpcUserAgent", R"(proxy:"grpc-user-agent,omitempty")"),
      Field<&S::PingInterval>("PingInterval", R"(proxy:"ping-interval,omitempty")"),
      Field<&S::MaxConnections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
      Field<&S::MinStreams>("MinStreams", R"(proxy:"min-streams,omitempty")"),
      Field<&S::MaxStreams>("MaxStreams", R"(proxy:"max-streams,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& HTTPOptions::Fields() {
  using S = HTTPOptions;
  static const structure::RecordInfo info{
      Field<&S::Method>("Method", R"(proxy:"method,omitempty")"),
      Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
      Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& HTTP2Options::Fields() {
  using S = HTTP2Options;
  static const structure::RecordInfo info{
      Field<&S::Host>("Host", R"(proxy:"host,omitempty")"),
      Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
  };
  return info;
}

std::string WSHostHeader(const WSOptions& ws) {
  // Keys are compared in canonical form, so "host" and "HOST" both match. An empty result means
  // either no such header or one with an empty value.
  for (const auto& [k, v] : ws.Headers)
    if (transport::websocket::CanonicalHeaderKey(k) == "Host") return v;
  return {};
}

transport::websocket::WebsocketConfig NewWSConfig(const WSOptions& ws, std::string host, int port,
                                                  TLSClientConfigPtr tls) {
  transport::websocket::WebsocketConfig w;
  w.Host = std::move(host);
  w.Port = std::to_string(port);
  w.Path = ws.Path;
  // Canonical keys make differently written names meet: "host" and "Host" end up as one entry, and
  // the one visited last wins. Each header carries a single value.
  for (const auto& [k, v] : ws.Headers)
    w.Headers[transport::websocket::CanonicalHeaderKey(k)] = {v};
  w.MaxEarlyData = ws.MaxEarlyData;
  w.EarlyDataHeaderName = ws.EarlyDataHeaderName;
  w.V2rayHttpUpgrade = ws.V2rayHttpUpgrade;
  w.V2rayHttpUpgradeFastOpen = ws.V2rayHttpUpgradeFastOpen;
  // A null tls means an unencrypted WebSocket, and the TLS fields then keep their defaults.
  if (tls) {
    w.TLS = true;
    w.TLSConfig = std::move(tls);
  }
  return w;
}

TLSClientOptions TransportTLS::Options(std::vector<std::string> alpn, bool websocket) const {
  TLSClientOptions t;
  t.ServerName = ServerName;
  ApplyTo(t);
  t.NextProtos = std::move(alpn);
  t.ClientFingerprint = ClientFingerprint;
  t.ECH = ECH;
  // The WebSocket upgrade is an HTTP/1.1 request, so the caller's alpn is replaced: passing {"h2"}
  // with websocket set still offers just "http/1.1". Reality is carried over for the other
  // transports alone.
  if (websocket) {
    t.NextProtos = {"http/1.1"};
    t.WebsocketHello = true;
  } else {
    t.Reality = Reality;
  }
  return t;
}

Result<TLSClientConfigPtr> TransportTLS::Config(std::vector<std::string> alpn,
                                                bool websocket) const {
  return NewTLSClientConfig(Options(std::move(alpn), websocket));
}

namespace {

// A null block, as when the entry has no such key, yields the record's defaults and not an error,
// so a network can be chosen without its options.
template <typename T>
Result<T> DecodeBlock(const yaml::Node& block) {
  T out;
  if (block.IsNull()) return out;
  if (Error e = ProxyDecoder().Decode(block, &out)) return e;
  return out;
}

}  // namespace

Result<GrpcOptions> DecodeGrpcOptions(const yaml::Node& block) {
  return DecodeBlock<GrpcOptions>(block);
}

Result<HTTPOptions> DecodeHTTPOptions(const yaml::Node& block) {
  return DecodeBlock<HTTPOptions>(block);
}

Result<HTTP2Options> DecodeHTTP2Options(const yaml::Node& block) {
  auto o = DecodeBlock<HTTP2Options>(block);
  // This also covers an absent block, so a successful result has at least one host for StreamH2 to
  // use.
  if (o.ok() && o->Host.empty()) o->Host = {kH2PlaceholderHost};
  return o;
}

transport::gun::ClientPtr NewGunClient(constant::DialerPtr dialer, std::string addr,
                                       TLSClientConfigPtr tls, transport::gun::Config config,
                                       const GrpcOptions& pool, bool reality) {
  // The two text arguments are ignored: whatever target the transport asks for, the connection
  // goes to the proxy server at addr. An error is passed on as text, without its cause.
  transport::gun::DialFunc dial = [dialer, addr](const ContextPtr& ctx, std::string_view,
                                                 std::string_view) -> Result<net::ConnPtr> {
    auto c = dialer->DialContext(ctx, "tcp", addr);
    if (!c.ok()) return Errorf("%s connect error: %s", addr, c.error().Text());
    return c;
  };
  // The client receives a factory instead of a finished transport, so it can make several within
  // the pool limits. The captures are by value because the factory outlives this call.
  auto maker = [dial, tls, config, reality] {
    return transport::gun::Transport::New(dial, tls, config, reality);
  };
  return std::make_shared<transport::gun::Client>(maker, pool.MaxConnections, pool.MinStreams,
                                                  pool.MaxStreams);
}

Result<net::ConnPtr> StreamH2(const ContextPtr& ctx, const net::ConnPtr& conn,
                              const HTTP2Options& options) {
  transport::h2tunnel::H2Config h;
  h.Hosts = options.Host;
  h.Path = options.Path;
  return transport::h2tunnel::StreamH2Conn(ctx, conn, std::move(h));
}

// There is no context and no error result, so a caller cannot see a failure at this point; it can
// surface only when the returned connection is used.
net::ConnPtr StreamHTTP(const net::ConnPtr& conn, std::string host, const HTTPOptions& options) {
  transport::httpdisguise::HTTPConfig h;
  h.Method = options.Method;
  h.Host = std::move(host);
  h.Path = options.Path;
  h.Headers = options.Headers;
  return transport::httpdisguise::StreamHTTPConn(conn, std::move(h));
}

Result<NetworkCarriers> NetworkCarriers::New(std::string network, const yaml::Node& h2_opts,
                                             const yaml::Node& http_opts,
                                             const yaml::Node& grpc_opts,
                                             std::optional<TLSClientOptions> tls,
                                             std::string grpc_host) {
  NetworkCarriers c;
  c.network = std::move(network);
  // Both networks run over HTTP/2, so their TLS configuration is built here once, with "h2"
  // replacing any ALPN the caller set. For "http" the tls argument is not used, and Stream takes
  // the caller's configuration instead.
  if ((c.network == "h2" || c.network == "grpc") && tls) {
    tls->NextProtos = {"h2"};
    tls->WebsocketHello = false;
    // The flag is kept apart because StartGrpc has to hand it to the gRPC transport, and by then
    // the TLS options are gone.
    c.reality = tls->Reality.has_value();
    auto cfg = NewTLSClientConfig(*tls);
    if (!cfg.ok()) return cfg.error();
    c.h2_tls = *cfg;
  }
  // Just the block of the chosen network is decoded, so a mistake in another block does not make
  // the entry fail.
  if (c.network == "h2") {
    auto d = DecodeHTTP2Options(h2_opts);
    if (!d.ok()) return d.error();
    c.h2 = std::move(*d);
  } else if (c.network == "http") {
    auto d = DecodeHTTPOptions(http_opts);
    if (!d.ok()) return d.error();
    c.http = std::move(*d);
  } else if (c.network == "grpc") {
    auto d = DecodeGrpcOptions(grpc_opts);
    if (!d.ok()) return d.error();
    c.grpc = std::move(*d);
    c.gun_config.ServiceName = c.grpc->GrpcServiceName;
    c.gun_config.UserAgent = c.grpc->GrpcUserAgent;
    c.gun_config.PingInterval = c.grpc->PingInterval;
    c.gun_config.Host = std::move(grpc_host);
  }
  return c;
}

// Does nothing unless New decoded gRPC options. For a gRPC network it has to run before the first
// Dial, which otherwise falls back to a plain TCP connection that Stream returns unchanged. A null
// h2_tls, when New got no TLS options, is passed on as it is.
void NetworkCarriers::StartGrpc(constant::DialerPtr dialer, std::string addr) {
  if (grpc)
    gun = NewGunClient(std::move(dialer), std::move(addr), h2_tls, gun_config, *grpc, reality);
}

// On the gRPC path ctx, dialer and addr go unused, because the client already holds the dialer and
// address given to StartGrpc.
Result<net::ConnPtr> NetworkCarriers::Dial(const ContextPtr& ctx, const constant::DialerPtr& dialer,
                                           const std::string& addr) const {
  // A gRPC stream brings its own connection and TLS.
  if (gun) return gun->Dial();
  return dialer->DialContext(ctx, "tcp", addr);
}

Result<net::ConnPtr> NetworkCarriers::Stream(const ContextPtr& ctx, const net::ConnPtr& conn,
                                             const TLSClientConfigPtr& tls,
                                             const std::string& host) const {
  // The gRPC client has already applied its own layers, so a second TLS handshake here would run
  // inside the stream and break it.
  if (network == "grpc") return conn;
  // HTTP/2 needs the configuration that New built with the "h2" ALPN; other networks use the one
  // passed in. A null pointer skips the handshake, and the carrier then runs over conn directly.
  const TLSClientConfigPtr& t = network == "h2" ? h2_tls : tls;
  net::ConnPtr c = conn;
  if (t) {
    auto secured = TLSClientHandshake(ctx, conn, t);
    // The connection is not closed on failure here. That is left to the caller, as DialStream and
    // LayerStream do for a failed handshake.
    if (!secured.ok()) return secured.error();
    c = *secured;
  }
  if (network == "h2") return StreamH2(ctx, c, h2);
  // Every network other than "grpc" and "h2" ends up here, so a caller whose network needs no HTTP
  // disguise has to skip Stream.
  return StreamHTTP(c, host, http);
}

}  // namespace torvane::adapter::outbound
