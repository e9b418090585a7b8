#pragma once
// The ShadowsocksR adapter ("ssr"): a stream passes, outermost first on the wire, the
// obfuscation ("obfs"), a Shadowsocks stream cipher (or none) and the protocol ("protocol");
// the destination goes first as a SOCKS address. Datagrams pass the cipher and the protocol.
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "core/transport/ssr/protocol/protocol.h"

namespace torvane::adapter::outbound {

struct ShadowSocksROption : ServerOption {
  BasicOption Basic;
  std::string Name;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
  static const structure::RecordInfo& Fields();
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option,
               transport::shadowsocks::core::CipherPtr cipher, transport::ssr::obfs::ObfsPtr obfs,
               transport::ssr::protocol::ProtocolPtr protocol);

  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata) override;
  // The three layers over a connection the caller opened, and the destination written; the
  // caller closes it on failure.
  Result<net::ConnPtr> StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         const constant::Metadata& metadata);
  Result<constant::PacketConnPtr> ListenPacketContext(
      const ContextPtr& ctx, const constant::MetadataPtr& metadata) override;

 private:
  ShadowSocksROption option_;
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

// The "ssr" proxy kind.
ProxyKind ShadowSocksRKind();

}  // namespace torvane::adapter::outbound
