#include "core/adapter/outbound/options.h"

#include "core/adapter/outbound/util.h"
#include "core/common/net/addr.h"

namespace torvane::adapter::outbound {

std::string ServerOption::Address() const {
  return net::JoinHostPort(Server, std::to_string(Port));
}

const structure::RecordInfo& ServerOption::Fields() {
  using S = ServerOption;
  static const structure::RecordInfo info{
      structure::Field<&S::Server>("Server", R"(proxy:"server")"),
      structure::Field<&S::Port>("Port", R"(proxy:"port")"),
  };
  return info;
}

const structure::RecordInfo& AuthOption::Fields() {
  using S = AuthOption;
  static const structure::RecordInfo info{
      structure::Field<&S::UserName>("UserName", R"(proxy:"username,omitempty")"),
      structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& TLSOption::Fields() {
  using S = TLSOption;
  static const structure::RecordInfo info{
      structure::Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
      structure::Field<&S::SkipCertVerify>("SkipCertVerify",
                                           R"(proxy:"skip-cert-verify,omitempty")"),
      structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
      structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
      structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
  };
  return info;
}

Result<TLSClientConfigPtr> TLSOption::NewClientConfig(std::string serverName) const {
  if (!TLS) return TLSClientConfigPtr();
  TLSClientOptions t;
  t.ServerName = std::move(serverName);
  t.InsecureSkipVerify = SkipCertVerify;
  t.Fingerprint = Fingerprint;
  t.Certificate = Certificate;
  t.PrivateKey = PrivateKey;
  return NewTLSClientConfig(t);
}

const structure::RecordInfo& QUICTLSOption::Fields() {
  using S = QUICTLSOption;
  static const structure::RecordInfo info{
      structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      structure::Field<&S::SkipCertVerify>("SkipCertVerify",
                                           R"(proxy:"skip-cert-verify,omitempty")"),
      structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
      structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
      structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
      structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
  };
  return info;
}

Result<TLSClientConfigPtr> QUICTLSOption::NewClientConfig(const std::string& server,
                                                          std::vector<std::string> alpn) const {
  TLSClientOptions t;
  t.ServerName = ServerName(server);
  t.InsecureSkipVerify = SkipCertVerify;
  t.Fingerprint = Fingerprint;
  t.Certificate = Certificate;
  t.PrivateKey = PrivateKey;
  t.NextProtos = ALPN.empty() ? std::move(alpn) : ALPN;
  auto ech = ParseECHOptions(ECHOpts);
  if (!ech.ok()) return ech.error();
  t.ECH = *ech;
  return NewTLSClientConfig(t);
}

}  // namespace torvane::adapter::outbound
