#pragma once
// The XHTTP carrier of the VLESS adapter ("network: xhttp"): "xhttp-opts" with its nested
// "reuse-settings" and "download-settings", turned into the carrier's settings and the transport
// makers that reach the server (and the separate download server) through the adapter's dialer.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/tls_client.h"
#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/node.h"
#include "core/constant/adapters.h"
#include "core/transport/xhttp/client.h"

namespace torvane::adapter::outbound {

struct XHTTPReuseSettings {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  int HKeepAlivePeriod = 0;
  static const structure::RecordInfo& Fields();
};

// Every key optional: absence is told apart from an empty value.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  std::optional<std::string> Host;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int> Port;
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  yaml::Node ECHOpts;
  yaml::Node RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

struct XHTTPOptions {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<XHTTPDownloadSettings> DownloadSettings;
  static const structure::RecordInfo& Fields();
};

Result<XHTTPOptions> DecodeXHTTPOptions(const yaml::Node& block);

// What the carrier needs of the adapter: its server, dialer and TLS settings.
struct XHTTPEndpoint {
  std::string server;
  int port = 0;
  bool tls = false;
  std::vector<std::string> alpn;
  std::string servername;
  bool skip_cert_verify = false;
  std::string fingerprint, certificate, private_key, client_fingerprint;
  ech::ConfigPtr ech;
  std::optional<tls::RealityConfig> reality;
};

// Builds the adapter's XHTTP client ("xhttp mode \"stream-one\" cannot be used with
// download-settings", the download block's parse errors, and the client's).
Result<transport::xhttp::ClientPtr> NewXHTTPClient(const XHTTPOptions& opts,
                                                   const XHTTPEndpoint& main,
                                                   constant::DialerPtr dialer);

}  // namespace torvane::adapter::outbound
