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
      Field<&S::Server>("Server", R"(proxy:"server")"),
      Field<&S::Port>("Port", R"(proxy:"port")"),
  };
  return info;
}

const structure::RecordInfo& AuthOption::Fields() {
  using S = AuthOption;
  static const structure::RecordInfo info{
      Field<&S::UserName>("UserName", R"(proxy:"username,omitempty")"),
      Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& CertOption::Fields() {
  using S = CertOption;
  static const structure::RecordInfo info{
      Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
      Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
      Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
      Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
  };
  return info;
}

void CertOption::ApplyTo(TLSClientOptions& t) const {
  t.InsecureSkipVerify = SkipCertVerify;
  t.Fingerprint = Fingerprint;
  t.Certificate = Certificate;
  t.PrivateKey = PrivateKey;
}

const structure::RecordInfo& TLSOption::Fields() {
  using S = TLSOption;
  static const structure::RecordInfo info{
      Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
      EmbedBase<S, CertOption>("CertOption"),
  };
  return info;
}

Result<TLSClientConfigPtr> TLSOption::NewClientConfig(std::string serverName) const {
  if (!TLS) return TLSClientConfigPtr();
  TLSClientOptions t;
  t.ServerName = std::move(serverName);
  ApplyTo(t);
  return NewTLSClientConfig(t);
}

const structure::RecordInfo& StreamTLSOption::Fields() {
  using S = StreamTLSOption;
  static const structure::RecordInfo info{
      Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
      Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
      Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      Field<&S::ClientFingerprint>("ClientFingerprint", R"(proxy:"client-fingerprint,omitempty")"),
      EmbedBase<S, CertOption>("CertOption"),
  };
  return info;
}

Result<TLSClientOptions> StreamTLSOption::ClientOptions(const std::string& server) const {
  auto ech = ParseECHOptions(ECHOpts);
  if (!ech.ok()) return ech.error();
  TLSClientOptions t;
  t.ServerName = SNI.empty() ? server : SNI;
  ApplyTo(t);
  t.NextProtos = ALPN;
  t.ClientFingerprint = ClientFingerprint;
  t.ECH = *ech;
  return t;
}

const structure::RecordInfo& QUICTLSOption::Fields() {
  using S = QUICTLSOption;
  static const structure::RecordInfo info{
      Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
      Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      EmbedBase<S, CertOption>("CertOption"),
      Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
  };
  return info;
}

Result<TLSClientConfigPtr> QUICTLSOption::NewClientConfig(const std::string& server,
                                                          std::vector<std::string> alpn) const {
  TLSClientOptions t;
  t.ServerName = ServerName(server);
  ApplyTo(t);
  t.NextProtos = ALPN.empty() ? std::move(alpn) : ALPN;
  auto ech = ParseECHOptions(ECHOpts);
  if (!ech.ok()) return ech.error();
  t.ECH = *ech;
  return NewTLSClientConfig(t);
}

}  // namespace torvane::adapter::outbound
