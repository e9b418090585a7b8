#include "core/adapter/outbound/options.h"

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

}  // namespace torvane::adapter::outbound
