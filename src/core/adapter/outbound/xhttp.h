#pragma once
// The XHTTP carrier of the VLESS adapter ("network: xhttp"): "xhttp-opts" with its nested
// "reuse-settings" and "download-settings", turned into the carrier's settings and the transport
// makers that reach the server (and the separate download server) through the adapter's dialer.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/carriers.h"
#include "core/adapter/outbound/tls_client.h"
#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/node.h"
#include "core/constant/adapters.h"
#include "core/transport/xhttp/client.h"
#include "core/transport/xhttp/config.h"

namespace torvane::adapter::outbound {

// The reuse settings of the transport and the keep-alive period of its connections.
struct XHTTPReuseSettings : transport::xhttp::ReuseConfig {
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

// The transport's request settings under their keys, and the nested blocks.
struct XHTTPOptions : transport::xhttp::RequestConfig {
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
  std::string servername;  // as configured; empty: the server's host
  TransportTLS stack;      // the TLS keys (its server name is the one above)
};

// Builds the adapter's XHTTP client ("xhttp mode \"stream-one\" cannot be used with
// download-settings", the download block's parse errors, and the client's).
Result<transport::xhttp::ClientPtr> NewXHTTPClient(const XHTTPOptions& opts,
                                                   const XHTTPEndpoint& main,
                                                   constant::DialerPtr dialer);

}  // namespace torvane::adapter::outbound
