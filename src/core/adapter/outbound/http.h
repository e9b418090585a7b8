#pragma once
// The HTTP adapter: TCP through an upstream HTTP proxy with the CONNECT method, optionally over
// TLS and with Basic proxy authentication. It carries no UDP.
#include <map>
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/adapter/outbound/tls_client.h"

namespace torvane::adapter::outbound {

extern const Error ErrHTTPNeedAuth;          // "HTTP need auth" (status 407)
extern const Error ErrHTTPMethodNotAllowed;  // "CONNECT method not allowed by proxy" (status 405)

struct HttpOption : ServerOption, AuthOption, TLSOption {
  BasicOption Basic;
  std::string Name;
  std::string SNI;  // the TLS server name, when not the server's
  std::map<std::string, std::string> Headers;
  static const structure::RecordInfo& Fields();
};

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, TLSClientConfigPtr tls);

  // Dials the proxy, runs StreamConnContext on the socket (closed on failure).
  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata) override;
  // TLS when configured, then the CONNECT exchange on a connection the caller opened; returns
  // the connection to use. The caller closes conn on failure.
  Result<net::ConnPtr> StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         const constant::Metadata& metadata);

 private:
  Result<net::ConnPtr> ShakeHandContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                        const constant::Metadata& metadata);

  std::string user_;
  std::string pass_;
  TLSClientConfigPtr tls_;  // only with "tls"
  HttpOption option_;
};

// Fails with the error of the TLS settings; performs no I/O.
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

// The "http" proxy kind.
ProxyKind HttpKind();

}  // namespace torvane::adapter::outbound
