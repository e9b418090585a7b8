#pragma once
// The option records that proxy kinds share. A kind's option record inherits the ones it reads
// (so that `option.Server`, `option.UserName`, `option.TLS` read the same in every kind) and
// lists each with `structure::EmbedBase` in its field table; the dialer keys come with
// `BasicOption`, its first member.
//
//   struct FooOption : ServerOption, AuthOption, TLSOption {
//     BasicOption Basic;
//     std::string Name;
//     ...  // the kind's own keys
//   };
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/outbound/tls_client.h"
#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/node.h"

namespace torvane::adapter::outbound {

// The field tables of the option records name their entries without the namespace.
using structure::Embed;
using structure::EmbedBase;
using structure::Field;

// "server" and "port": where the adapter connects.
struct ServerOption {
  std::string Server;
  int Port = 0;
  // "host:port", brackets around an IPv6 address.
  std::string Address() const;
  static const structure::RecordInfo& Fields();
};

// "username" and "password", both optional.
struct AuthOption {
  std::string UserName;
  std::string Password;
  static const structure::RecordInfo& Fields();
};

// How a TLS client checks the server and shows itself: "skip-cert-verify", "fingerprint" (a
// pinned SHA-256), "certificate" and "private-key" (a client key pair).
struct CertOption {
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Sets the engine's options from these keys.
  void ApplyTo(TLSClientOptions& t) const;
};

// The client TLS keys: "tls" switches it on, then the certificate keys.
struct TLSOption : CertOption {
  bool TLS = false;
  // The checked client configuration for serverName, or none without "tls".
  Result<TLSClientConfigPtr> NewClientConfig(std::string serverName) const;
  static const structure::RecordInfo& Fields();
};

// The TLS keys of the kinds that always speak TLS over TCP with their own sessions: "alpn",
// "sni" (the server's name when empty), "ech-opts", "client-fingerprint" (a browser's hello),
// then the certificate keys.
struct StreamTLSOption : CertOption {
  std::vector<std::string> ALPN;
  std::string SNI;
  yaml::Node ECHOpts;
  std::string ClientFingerprint;
  // The engine's options toward server; fails on bad "ech-opts".
  Result<TLSClientOptions> ClientOptions(const std::string& server) const;
};

// The TLS keys of the kinds that always speak TLS over QUIC: "sni" (the server's name when
// empty), "ech-opts", the certificate keys and "alpn".
struct QUICTLSOption : CertOption {
  std::string SNI;
  yaml::Node ECHOpts;
  std::vector<std::string> ALPN;
  // The name the client asks for: "sni", or server where it is empty.
  std::string ServerName(const std::string& server) const { return SNI.empty() ? server : SNI; }
  // The checked client configuration toward server, offering alpn where "alpn" is empty;
  // fails on bad "ech-opts" and TLS settings.
  Result<TLSClientConfigPtr> NewClientConfig(const std::string& server,
                                             std::vector<std::string> alpn) const;
  static const structure::RecordInfo& Fields();
};

// A field table made of runs in order, for a record whose table lists a shared run (CertFields,
// StreamTLSFields) among its own fields. The run's keys stay the record's own: in the decoder's
// order, and so in its messages, they stand where the run stands.
structure::RecordInfo JoinedFields(std::initializer_list<std::vector<structure::FieldDesc>> runs);

// The certificate keys of a record S that inherits CertOption.
template <class S>
std::vector<structure::FieldDesc> CertFields() {
  return {
      Field<&S::SkipCertVerify, S>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
      Field<&S::Fingerprint, S>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
      Field<&S::Certificate, S>("Certificate", R"(proxy:"certificate,omitempty")"),
      Field<&S::PrivateKey, S>("PrivateKey", R"(proxy:"private-key,omitempty")"),
  };
}

// The keys of a record S that inherits StreamTLSOption: "alpn", "sni", "ech-opts",
// "client-fingerprint", then the certificate keys.
template <class S>
std::vector<structure::FieldDesc> StreamTLSFields() {
  std::vector<structure::FieldDesc> run{
      Field<&S::ALPN, S>("ALPN", R"(proxy:"alpn,omitempty")"),
      Field<&S::SNI, S>("SNI", R"(proxy:"sni,omitempty")"),
      Field<&S::ECHOpts, S>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      Field<&S::ClientFingerprint, S>("ClientFingerprint",
                                      R"(proxy:"client-fingerprint,omitempty")"),
  };
  for (auto& f : CertFields<S>()) run.push_back(f);
  return run;
}

// The keys of a record S with REALITY and the stream carriers: "ech-opts", "reality-opts", then
// the options of the "http", "h2", "grpc" and "ws" networks.
template <class S>
std::vector<structure::FieldDesc> CarrierFields() {
  return {
      Field<&S::ECHOpts, S>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      Field<&S::RealityOpts, S>("RealityOpts", R"(proxy:"reality-opts,omitempty")"),
      Field<&S::HTTPOpts, S>("HTTPOpts", R"(proxy:"http-opts,omitempty")"),
      Field<&S::HTTP2Opts, S>("HTTP2Opts", R"(proxy:"h2-opts,omitempty")"),
      Field<&S::GrpcOpts, S>("GrpcOpts", R"(proxy:"grpc-opts,omitempty")"),
      Field<&S::WSOpts, S>("WSOpts", R"(proxy:"ws-opts,omitempty")"),
  };
}

}  // namespace torvane::adapter::outbound
