/*
 * Turns decoded proxy settings into field tables for the decoder and into options for the TLS
 * engine. Each table is a function-local static, built on first use and then shared by reference.
 * The three TLS records follow one path: start from fresh TLSClientOptions, set the server name,
 * let CertOption::ApplyTo copy the certificate settings, then add what the record has of its own
 * and return the options or a client configuration built from them.
 */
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

// Appends the runs as given and merges nothing, so a key listed in two runs would stand twice in
// the table.
structure::RecordInfo JoinedFields(std::initializer_list<std::vector<structure::FieldDesc>> runs) {
  structure::RecordInfo info{};
  for (const auto& run : runs) info.fields.insert(info.fields.end(), run.begin(), run.end());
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
  static const structure::RecordInfo info =
      JoinedFields({{Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")")}, CertFields<S>()});
  return info;
}

Result<TLSClientConfigPtr> TLSOption::NewClientConfig(std::string serverName) const {
  // Success with a null pointer means TLS is off, so a caller has to test the pointer as well as
  // the result.
  if (!TLS) return TLSClientConfigPtr();
  TLSClientOptions t;
  t.ServerName = std::move(serverName);
  ApplyTo(t);
  return NewTLSClientConfig(t);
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
  static const structure::RecordInfo info = JoinedFields({
      {
          Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      },
      CertFields<S>(),
      {Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")")},
  });
  return info;
}

Result<TLSClientConfigPtr> QUICTLSOption::NewClientConfig(const std::string& server,
                                                          std::vector<std::string> alpn) const {
  TLSClientOptions t;
  t.ServerName = ServerName(server);
  ApplyTo(t);
  // The configured list replaces the caller's list whole. With ALPN {"h3"} and alpn {"h2"}, the
  // client offers "h3" alone.
  t.NextProtos = ALPN.empty() ? std::move(alpn) : ALPN;
  auto ech = ParseECHOptions(ECHOpts);
  if (!ech.ok()) return ech.error();
  t.ECH = *ech;
  return NewTLSClientConfig(t);
}

}  // namespace torvane::adapter::outbound
