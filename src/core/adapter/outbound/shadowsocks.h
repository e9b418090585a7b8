#pragma once
// The Shadowsocks adapter ("ss"): TCP through a Shadowsocks server with the method named by
// "cipher", UDP as native Shadowsocks datagrams to the server's port or inside a stream (UDP
// over TCP, versions 1 and 2).
#include <map>
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/shadowsocks/method.h"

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

class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option, transport::shadowsocks::MethodPtr method,
              std::string obfs_mode, SimpleObfsOption obfs);

  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata) override;
  // The Shadowsocks request over a carrier the caller opened; the caller closes it on failure.
  Result<net::ConnPtr> StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         const constant::Metadata& metadata);
  Result<constant::PacketConnPtr> ListenPacketContext(
      const ContextPtr& ctx, const constant::MetadataPtr& metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  constant::ProxyInfo ProxyInfo() const override;

 private:
  transport::shadowsocks::MethodPtr method_;
  ShadowSocksOption option_;
  std::string obfs_mode_;  // "tls", "http" or empty
  SimpleObfsOption obfs_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

// The "ss" proxy kind.
ProxyKind ShadowSocksKind();

}  // namespace torvane::adapter::outbound
