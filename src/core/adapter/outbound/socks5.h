#pragma once
// The SOCKS5 adapter: TCP through an upstream SOCKS5 server with CONNECT, UDP with UDP
// ASSOCIATE, optionally with user name and password, optionally with the control connection in
// TLS.
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/adapter/outbound/tls_client.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::adapter::outbound {

extern const Error ErrInvalidUDPBindAddress;  // "invalid UDP bind address"
extern const Error ErrParseUDPAddr;           // "parse udp addr error"

struct Socks5Option : ServerOption, AuthOption, TLSOption {
  BasicOption Basic;
  std::string Name;
  bool UDP = false;
  static const structure::RecordInfo& Fields();
};

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, TLSClientConfigPtr tls);

  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata) override;
  // TLS when configured, then the CONNECT negotiation; the caller closes conn on failure.
  Result<net::ConnPtr> StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         const constant::Metadata& metadata);
  // A UDP association whose life is bound to its control connection.
  Result<constant::PacketConnPtr> ListenPacketContext(
      const ContextPtr& ctx, const constant::MetadataPtr& metadata) override;

 private:
  // The SOCKS5 negotiation under ctx; returns the server's bound address.
  Result<transport::socks5::Addr> ClientHandshakeContext(const ContextPtr& ctx,
                                                         const net::ConnPtr& conn,
                                                         const transport::socks5::Addr& target,
                                                         uint8_t command);
  Result<net::ConnPtr> WrapTLS(const ContextPtr& ctx, const net::ConnPtr& conn);

  std::string user_;
  std::string pass_;
  TLSClientConfigPtr tls_;
  Socks5Option option_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

// The "socks5" proxy kind.
ProxyKind Socks5Kind();

}  // namespace torvane::adapter::outbound
