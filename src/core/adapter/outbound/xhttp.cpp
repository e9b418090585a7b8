/*
 * Decodes the "xhttp-opts" block and builds an XHTTP client from it. The Fields tables tie option
 * keys to struct members, and DecodeXHTTPOptions fills the structs through them. NewXHTTPClient
 * then derives a carrier config and an endpoint for the main server and, when a download block is
 * present, a second pair that starts as a copy of the first. For each endpoint BuildTLS must run
 * before MakerFor, because the maker's closures capture the finished TLS configs. Configuration
 * errors mostly surface while building; the HTTP/3 ones wait for the dial.
 */
#include "core/adapter/outbound/xhttp.h"

#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/adapter/outbound/reality_opts.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/transport/quic/dial_through.h"

namespace torvane::adapter::outbound {

namespace xhttp = transport::xhttp;

// The table is a function-local static, built at the first call and shared afterwards. Members
// inherited from ReuseConfig name S as a second template argument, because a pointer to an
// inherited member has the base class as its type. HKeepAlivePeriod is declared in S itself and
// does without.
const structure::RecordInfo& XHTTPReuseSettings::Fields() {
  using S = XHTTPReuseSettings;
  static const structure::RecordInfo info{
      Field<&S::MaxConcurrency, S>("MaxConcurrency", R"(proxy:"max-concurrency,omitempty")"),
      Field<&S::MaxConnections, S>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
      Field<&S::CMaxReuseTimes, S>("CMaxReuseTimes", R"(proxy:"c-max-reuse-times,omitempty")"),
      Field<&S::HMaxRequestTimes, S>("HMaxRequestTimes",
                                     R"(proxy:"h-max-request-times,omitempty")"),
      Field<&S::HMaxReusableSecs, S>("HMaxReusableSecs",
                                     R"(proxy:"h-max-reusable-secs,omitempty")"),
      Field<&S::HKeepAlivePeriod>("HKeepAlivePeriod", R"(proxy:"h-keep-alive-period,omitempty")"),
  };
  return info;
}

// Joins three lists into one record, with the certificate keys coming from the CertFields
// template. The members are optionals or YAML nodes, so NewXHTTPClient can tell a key that was
// left out, which keeps the main server's value, from one set to false or to empty text.
const structure::RecordInfo& XHTTPDownloadSettings::Fields() {
  using S = XHTTPDownloadSettings;
  static const structure::RecordInfo info = JoinedFields({
      {
          Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
          Field<&S::Host>("Host", R"(proxy:"host,omitempty")"),
          Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
          Field<&S::ReuseSettings>("ReuseSettings", R"(proxy:"reuse-settings,omitempty")"),
          Field<&S::Server>("Server", R"(proxy:"server,omitempty")"),
          Field<&S::Port>("Port", R"(proxy:"port,omitempty")"),
          Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
          Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          Field<&S::RealityOpts>("RealityOpts", R"(proxy:"reality-opts,omitempty")"),
      },
      CertFields<S>(),
      {
          Field<&S::ServerName>("ServerName", R"(proxy:"servername,omitempty")"),
          Field<&S::ClientFingerprint>("ClientFingerprint",
                                       R"(proxy:"client-fingerprint,omitempty")"),
      },
  });
  return info;
}

const structure::RecordInfo& XHTTPOptions::Fields() {
  using S = XHTTPOptions;
  static const structure::RecordInfo info{
      Field<&S::Path, S>("Path", R"(proxy:"path,omitempty")"),
      Field<&S::Host, S>("Host", R"(proxy:"host,omitempty")"),
      Field<&S::Mode, S>("Mode", R"(proxy:"mode,omitempty")"),
      Field<&S::Headers, S>("Headers", R"(proxy:"headers,omitempty")"),
      Field<&S::NoGRPCHeader, S>("NoGRPCHeader", R"(proxy:"no-grpc-header,omitempty")"),
      Field<&S::XPaddingBytes, S>("XPaddingBytes", R"(proxy:"x-padding-bytes,omitempty")"),
      Field<&S::XPaddingObfsMode, S>("XPaddingObfsMode",
                                     R"(proxy:"x-padding-obfs-mode,omitempty")"),
      Field<&S::XPaddingKey, S>("XPaddingKey", R"(proxy:"x-padding-key,omitempty")"),
      Field<&S::XPaddingHeader, S>("XPaddingHeader", R"(proxy:"x-padding-header,omitempty")"),
      Field<&S::XPaddingPlacement, S>("XPaddingPlacement",
                                      R"(proxy:"x-padding-placement,omitempty")"),
      Field<&S::XPaddingMethod, S>("XPaddingMethod", R"(proxy:"x-padding-method,omitempty")"),
      Field<&S::UplinkHTTPMethod, S>("UplinkHTTPMethod", R"(proxy:"uplink-http-method,omitempty")"),
      Field<&S::SessionPlacement, S>("SessionPlacement", R"(proxy:"session-placement,omitempty")"),
      Field<&S::SessionKey, S>("SessionKey", R"(proxy:"session-key,omitempty")"),
      Field<&S::SeqPlacement, S>("SeqPlacement", R"(proxy:"seq-placement,omitempty")"),
      Field<&S::SeqKey, S>("SeqKey", R"(proxy:"seq-key,omitempty")"),
      Field<&S::UplinkDataPlacement, S>("UplinkDataPlacement",
                                        R"(proxy:"uplink-data-placement,omitempty")"),
      Field<&S::UplinkDataKey, S>("UplinkDataKey", R"(proxy:"uplink-data-key,omitempty")"),
      Field<&S::UplinkChunkSize, S>("UplinkChunkSize", R"(proxy:"uplink-chunk-size,omitempty")"),
      Field<&S::ScMaxEachPostBytes, S>("ScMaxEachPostBytes",
                                       R"(proxy:"sc-max-each-post-bytes,omitempty")"),
      Field<&S::ScMinPostsIntervalMs, S>("ScMinPostsIntervalMs",
                                         R"(proxy:"sc-min-posts-interval-ms,omitempty")"),
      Field<&S::ReuseSettings>("ReuseSettings", R"(proxy:"reuse-settings,omitempty")"),
      Field<&S::DownloadSettings>("DownloadSettings", R"(proxy:"download-settings,omitempty")"),
  };
  return info;
}

// A null block yields default options and no error, so callers need not check for the block first.
// A decoding error is returned in place of the partly filled record.
Result<XHTTPOptions> DecodeXHTTPOptions(const yaml::Node& block) {
  XHTTPOptions out;
  if (block.IsNull()) return out;
  if (Error e = ProxyDecoder().Decode(block, &out)) return e;
  return out;
}

namespace {

// The TLS layer of one endpoint: the h2 and the HTTP/1.1 form, built once.
struct EndpointTLS {
  TLSClientConfigPtr h2, h1;
};

// Without TLS both configs stay at their defaults, and MakerFor then installs no TLS wrapper. The
// first failing form ends the build with its error.
Result<EndpointTLS> BuildTLS(const XHTTPEndpoint& e) {
  EndpointTLS out;
  if (!e.tls) return out;
  TransportTLS t = e.stack;
  // The name falls back to the server's host, so a download endpoint that changes only its server
  // also changes this name, provided no servername was configured.
  t.ServerName = e.servername.empty() ? e.server : e.servername;
  // This form carries the endpoint's own ALPN list, while the other offers just "h2". With alpn
  // [h3] it therefore offers "h3", which is why the QUIC dial in MakerFor uses it.
  auto h1 = t.Config(e.alpn);
  if (!h1.ok()) return h1.error();
  auto h2 = t.Config({"h2"});
  if (!h2.ok()) return h2.error();
  out.h1 = *h1;
  out.h2 = *h2;
  return out;
}

// Returns a factory, not a transport: each call makes a new one from the same captured settings.
// The closures capture by value, since they run after the endpoint and TLS arguments may be gone.
xhttp::TransportMaker MakerFor(const XHTTPEndpoint& e, const EndpointTLS& tls,
                               constant::DialerPtr dialer, Duration keep_alive) {
  const std::string addr = net::JoinHostPort(e.server, std::to_string(e.port));
  const std::vector<std::string> alpn = e.alpn;
  const bool secure = e.tls;
  const bool reality = e.stack.Reality.has_value();
  xhttp::DialRawFunc dial = [dialer, addr](const ContextPtr& ctx) {
    return dialer->DialContext(ctx, "tcp", addr);
  };
  xhttp::WrapTLSFunc wrap;
  if (secure) {
    wrap = [tls](const ContextPtr& ctx, net::ConnPtr conn, bool h2) {
      return TLSClientHandshake(ctx, conn, h2 ? tls.h2 : tls.h1);
    };
  }
  // Only a list holding exactly "h3" selects QUIC. A list such as [h3, h2] takes the ordinary path
  // at the end.
  if (alpn.size() == 1 && alpn[0] == "h3") {
    // The HTTP/3 dial: QUIC through the adapter's dialer, 0-RTT allowed, TLS with ALPN "h3" (its
    // ECH config list fetched at each handshake).
    std::string why;
    // The reason is stored and returned when a QUIC dial is tried, so the maker itself is still
    // created. With TLS off and Reality set, the TLS message wins.
    if (!secure)
      why = "xhttp HTTP/3 requires TLS";
    else if (reality)
      why = "xhttp HTTP/3 does not support reality";
    xhttp::DialQuicFunc dial_quic =
        [why, dialer, addr, quic_tls = tls.h1](
            const ContextPtr& ctx,
            const transport::quic::Config& config) -> Result<transport::quic::ConnectionPtr> {
      if (!why.empty()) return Error::New(why);
      // The server address is resolved anew on each dial, through the same dialer, before the QUIC
      // connection starts.
      auto resolved = transport::quic::ResolveUDP(ctx, dialer, addr);
      if (!resolved.ok()) return resolved.error();
      return transport::quic::DialThrough(ctx, dialer, *resolved, quic_tls, "", config, true);
    };
    return [dial, wrap, alpn, keep_alive, dial_quic] {
      return xhttp::NewTransport(dial, wrap, alpn, keep_alive, dial_quic);
    };
  }
  return
      [dial, wrap, alpn, keep_alive] { return xhttp::NewTransport(dial, wrap, alpn, keep_alive); };
}

}  // namespace

Result<xhttp::ClientPtr> NewXHTTPClient(const XHTTPOptions& o, const XHTTPEndpoint& main,
                                        constant::DialerPtr dialer) {
  xhttp::Config cfg;
  // Copies just the request settings, the base part of the options. The nested reuse and download
  // blocks are handled separately below.
  static_cast<xhttp::RequestConfig&>(cfg) = o;
  // Host comes from the option, then the servername, then the server. With no host, servername
  // "sni.example" and server "a.example", it becomes "sni.example".
  if (cfg.Host.empty()) cfg.Host = !main.servername.empty() ? main.servername : main.server;
  Duration keep_alive{};
  if (o.ReuseSettings) {
    cfg.ReuseSettings = *o.ReuseSettings;
    // The keep-alive period is a field added to the reuse record here, so it travels to the
    // transport makers as a separate argument. Without a reuse block it stays zero.
    keep_alive = std::chrono::seconds(o.ReuseSettings->HKeepAlivePeriod);
  }

  auto main_tls = BuildTLS(main);
  if (!main_tls.ok()) return main_tls.error();
  xhttp::TransportMaker make = MakerFor(main, *main_tls, dialer, keep_alive);
  xhttp::TransportMaker make_download;

  if (o.DownloadSettings) {
    if (o.Mode == "stream-one")
      return Error::New("xhttp mode \"stream-one\" cannot be used with download-settings");
    const XHTTPDownloadSettings& d = *o.DownloadSettings;
    // Starts from the main endpoint and overrides whatever is present. With main port 443 and a
    // block giving only port 8443, the server, TLS keys and ALPN stay the main ones.
    XHTTPEndpoint e = main;
    if (d.Server) e.server = *d.Server;
    if (d.Port) e.port = *d.Port;
    if (d.TLS) e.tls = *d.TLS;
    if (d.ALPN) e.alpn = *d.ALPN;
    if (d.SkipCertVerify) e.stack.SkipCertVerify = *d.SkipCertVerify;
    if (d.Fingerprint) e.stack.Fingerprint = *d.Fingerprint;
    if (d.Certificate) e.stack.Certificate = *d.Certificate;
    if (d.PrivateKey) e.stack.PrivateKey = *d.PrivateKey;
    if (d.ServerName) e.servername = *d.ServerName;
    if (d.ClientFingerprint) e.stack.ClientFingerprint = *d.ClientFingerprint;
    // These blocks are raw nodes, so a null node means the main endpoint's setting is kept. A
    // parse error ends the whole build.
    if (!d.ECHOpts.IsNull()) {
      auto ech = ParseECHOptions(d.ECHOpts);
      if (!ech.ok()) return ech.error();
      e.stack.ECH = *ech;
    }
    if (!d.RealityOpts.IsNull()) {
      auto reality = ParseRealityOptions(d.RealityOpts);
      if (!reality.ok()) return reality.error();
      e.stack.Reality = *reality;
    }
    // Copied after the main host and reuse settings are filled in, so path, headers and reuse
    // limits are inherited unless replaced below.
    auto dcfg = std::make_shared<xhttp::Config>(cfg);
    dcfg->DownloadConfig = nullptr;
    // Worked out again because the copied host may have been derived from the main server. With no
    // host or servername, main server "a.example" and download server "d.example", the copy holds
    // "a.example" and this gives "d.example". A host given in the block wins even when empty.
    dcfg->Host =
        d.Host ? *d.Host
               : (!o.Host.empty() ? o.Host : (!e.servername.empty() ? e.servername : e.server));
    if (d.Path) dcfg->Path = *d.Path;
    // The header map is replaced as a whole, not merged with the main one.
    if (d.Headers) dcfg->Headers = *d.Headers;
    Duration dkeep = keep_alive;
    // A reuse block here replaces the main one entirely, keep-alive included: a main period of 8
    // becomes 0 if this block omits the key.
    if (d.ReuseSettings) {
      dcfg->ReuseSettings = *d.ReuseSettings;
      dkeep = std::chrono::seconds(d.ReuseSettings->HKeepAlivePeriod);
    }
    // Must follow all the overrides above, as the configs are built from the endpoint's final
    // values.
    auto dtls = BuildTLS(e);
    if (!dtls.ok()) return dtls.error();
    make_download = MakerFor(e, *dtls, dialer, dkeep);
    cfg.DownloadConfig = dcfg;
  }
  // Without a download block make_download is still empty here. The last argument reflects the
  // main endpoint's Reality setting alone.
  return xhttp::Client::New(cfg, make, make_download, main.stack.Reality.has_value());
}

}  // namespace torvane::adapter::outbound
