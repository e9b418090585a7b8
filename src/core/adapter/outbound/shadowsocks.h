#pragma once
// The Shadowsocks adapter ("ss"): TCP through a Shadowsocks server with the method named by
// "cipher", UDP as native Shadowsocks datagrams to the server's port or inside a stream (UDP
// over TCP, versions 1 and 2).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/kcp/kcptun.h"
#include "core/transport/restls/restls.h"
#include "core/transport/shadowsocks/method.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

namespace torvane::adapter::outbound {

struct ShadowSocksOption : ServerOption {
  BasicOption Basic;
  std::string Name;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  yaml::Node PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

// The "obfs" plug-in's options (simple-obfs): "mode" ("tls" or "http") and "host".
struct SimpleObfsOption {
  std::string Mode;
  std::string Host = "bing.com";
  static const structure::RecordInfo& Fields();
};

// The "gost-plugin" options; "v2ray-plugin" has them too.
struct GostObfsOption {
  std::string Mode;
  std::string Host = "bing.com";
  std::string Path;
  bool TLS = false;
  yaml::Node ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
  static const structure::RecordInfo& Fields();
};

// The "v2ray-plugin" options: gost-plugin's and the HTTP-upgrade pair.
struct V2rayObfsOption : GostObfsOption {
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static const structure::RecordInfo& Fields();
};

// The "shadow-tls" options; an absent "alpn" offers "h2" and "http/1.1".
struct ShadowTLSPluginOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int Version = 2;
  std::optional<std::vector<std::string>> ALPN;
  static const structure::RecordInfo& Fields();
};

// What the ShadowTLS client works from: the plug-in options with the adapter's
// "client-fingerprint".
using ShadowTLSOption = transport::shadowtls::ShadowTLSOption;

// The "restls" options.
struct RestlsOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  static const structure::RecordInfo& Fields();
};

// The "kcptun" options: the KCP tunnel's settings under the plug-in's keys; zero values take
// the tunnel's defaults.
struct KcpTunOption : transport::kcp::Config {
  static const structure::RecordInfo& Fields();
};

// The plug-in state of one adapter, made at construction; at most one plug-in is set.
struct ShadowSocksPlugin {
  std::string ObfsMode;  // "tls", "http", "websocket", "shadow-tls", "restls", "kcptun" or empty
  SimpleObfsOption Obfs;
  std::optional<transport::v2rayplugin::Option> V2ray;
  std::optional<transport::v2rayplugin::Option> Gost;
  tls::TLSClientConfigPtr WebsocketTLS;  // the WebSocket plug-ins with "tls" (and "ech-opts")
  std::optional<ShadowTLSOption> ShadowTLS;
  transport::restls::ClientConfigPtr Restls;  // made from the "restls" options
  std::optional<KcpTunOption> Kcptun;
  std::shared_ptr<transport::kcp::Client> KcpClient;  // made from Kcptun
};

class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option, transport::shadowsocks::MethodPtr method,
              ShadowSocksPlugin plugin);

  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata) override;
  // The plug-in and the Shadowsocks request over a carrier the caller opened; the caller
  // closes it on failure.
  Result<net::ConnPtr> StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         const constant::Metadata& metadata);
  Result<constant::PacketConnPtr> ListenPacketContext(
      const ContextPtr& ctx, const constant::MetadataPtr& metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }

  const ShadowSocksPlugin& Plugin() const { return plugin_; }

 private:
  // The plug-in's wrapping of a carrier, and whether the request waits for the first write.
  Result<net::ConnPtr> WrapCarrier(const ContextPtr& ctx, const net::ConnPtr& conn, bool* deferred);

  transport::shadowsocks::MethodPtr method_;
  ShadowSocksOption option_;
  ShadowSocksPlugin plugin_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

// The "ss" proxy kind.
ProxyKind ShadowSocksKind();

}  // namespace torvane::adapter::outbound
