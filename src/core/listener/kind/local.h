#pragma once
// The local kinds of the "listeners" list: "http", "socks", "mixed", "redir" and "tproxy". Each
// kind's Listen starts one local listener per address of its port list (and, where the kind
// has UDP, a UDP listener on the same address) with the entry's additions, users and TLS.
#include <memory>
#include <string>
#include <vector>

#include "core/constant/listener.h"
#include "core/listener/config/auth_server.h"
#include "core/listener/kind/base.h"

namespace torvane::listener::kind {

struct RealityLimitFallbackOption {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  config::RealityLimitFallback Build() const { return {AfterBytes, BytesPerSec, BurstBytesPerSec}; }
  static const structure::RecordInfo& Fields() {
    using S = RealityLimitFallbackOption;
    static const structure::RecordInfo info{
        structure::Field<&S::AfterBytes>("AfterBytes", R"(inbound:"after-bytes,omitempty")"),
        structure::Field<&S::BytesPerSec>("BytesPerSec", R"(inbound:"bytes-per-sec,omitempty")"),
        structure::Field<&S::BurstBytesPerSec>("BurstBytesPerSec",
                                               R"(inbound:"burst-bytes-per-sec,omitempty")"),
    };
    return info;
  }
};

struct RealityOption {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallbackOption LimitFallbackUpload;
  RealityLimitFallbackOption LimitFallbackDownload;
  // The REALITY server settings, every key copied as given (the server checks them).
  config::RealityConfig Build() const {
    return {Dest,
            PrivateKey,
            ShortID,
            ServerNames,
            MaxTimeDifference,
            Proxy,
            LimitFallbackUpload.Build(),
            LimitFallbackDownload.Build()};
  }
  static const structure::RecordInfo& Fields() {
    using S = RealityOption;
    static const structure::RecordInfo info{
        structure::Field<&S::Dest>("Dest", R"(inbound:"dest")"),
        structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key")"),
        structure::Field<&S::ShortID>("ShortID", R"(inbound:"short-id")"),
        structure::Field<&S::ServerNames>("ServerNames", R"(inbound:"server-names")"),
        structure::Field<&S::MaxTimeDifference>("MaxTimeDifference",
                                                R"(inbound:"max-time-difference,omitempty")"),
        structure::Field<&S::Proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
        structure::Field<&S::LimitFallbackUpload>("LimitFallbackUpload",
                                                  R"(inbound:"limit-fallback-upload,omitempty")"),
        structure::Field<&S::LimitFallbackDownload>(
            "LimitFallbackDownload", R"(inbound:"limit-fallback-download,omitempty")"),
    };
    return info;
  }
};

// The TLS keys of the HTTP, SOCKS and mixed records, in their order.
#define TORVANE_TLS_OPTION_MEMBERS \
  std::string Certificate;         \
  std::string PrivateKey;          \
  std::string ClientAuthType;      \
  std::string ClientAuthCert;      \
  std::string EchKey;              \
  RealityOption RealityConfig;
// Copies the TLS keys of an option record r (one with TORVANE_TLS_OPTION_MEMBERS) into a
// server's settings s, REALITY into its member `reality`.
template <class R, class S>
void CopyTLSKeys(const R& r, S& s, config::RealityConfig S::*reality) {
  s.Certificate = r.Certificate;
  s.PrivateKey = r.PrivateKey;
  s.ClientAuthType = r.ClientAuthType;
  s.ClientAuthCert = r.ClientAuthCert;
  s.EchKey = r.EchKey;
  s.*reality = r.RealityConfig.Build();
}

#define TORVANE_TLS_OPTION_FIELDS(S)                                                        \
  structure::Field<&S::Certificate>("Certificate", R"(inbound:"certificate,omitempty")"),   \
      structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key,omitempty")"), \
      structure::Field<&S::ClientAuthType>("ClientAuthType",                                \
                                           R"(inbound:"client-auth-type,omitempty")"),      \
      structure::Field<&S::ClientAuthCert>("ClientAuthCert",                                \
                                           R"(inbound:"client-auth-cert,omitempty")"),      \
      structure::Field<&S::EchKey>("EchKey", R"(inbound:"ech-key,omitempty")"),             \
      structure::Field<&S::RealityConfig>("RealityConfig",                                  \
                                          R"(inbound:"reality-config,omitempty")")

struct HTTPOption {
  BaseOption Base;
  AuthUsers Users;
  TORVANE_TLS_OPTION_MEMBERS
  static const structure::RecordInfo& Fields() {
    using S = HTTPOption;
    static const structure::RecordInfo info{
        structure::Embed<&S::Base>("BaseOption"),
        structure::Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
        TORVANE_TLS_OPTION_FIELDS(S),
    };
    return info;
  }
};

// The SOCKS and mixed records have the same keys.
struct SocksOption {
  BaseOption Base;
  AuthUsers Users;
  bool UDP = false;
  TORVANE_TLS_OPTION_MEMBERS
  static const structure::RecordInfo& Fields() {
    using S = SocksOption;
    static const structure::RecordInfo info{
        structure::Embed<&S::Base>("BaseOption"),
        structure::Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
        structure::Field<&S::UDP>("UDP", R"(inbound:"udp,omitempty")"),
        TORVANE_TLS_OPTION_FIELDS(S),
    };
    return info;
  }
};
using MixedOption = SocksOption;

struct RedirOption {
  BaseOption Base;
  static const structure::RecordInfo& Fields() {
    using S = RedirOption;
    static const structure::RecordInfo info{structure::Embed<&S::Base>("BaseOption")};
    return info;
  }
};

struct TProxyOption {
  BaseOption Base;
  bool UDP = false;
  static const structure::RecordInfo& Fields() {
    using S = TProxyOption;
    static const structure::RecordInfo info{
        structure::Embed<&S::Base>("BaseOption"),
        structure::Field<&S::UDP>("UDP", R"(inbound:"udp,omitempty")"),
    };
    return info;
  }
};

// An option record as the listener set compares it.
template <class T>
class OptionConfig final : public SerialisedConfig {
 public:
  explicit OptionConfig(std::shared_ptr<T> record) : record_(std::move(record)) {}
  std::string Name() const override { return record_->Base.NameStr; }
  std::string Serialised() const override { return SerialiseOption(*record_); }
  const T& Record() const { return *record_; }

 private:
  std::shared_ptr<T> record_;
};

enum class LocalKind { HTTP, Socks, Mixed, Redir, TProxy };

// The kinds as the list of "listeners" kinds holds them.
ListenerKind HTTPKind();
ListenerKind SocksKind();
ListenerKind MixedKind();
ListenerKind RedirKind();
ListenerKind TProxyKind();

// Builds the listener object of a local kind from a decoded record (nothing bound yet).
Result<constant::InboundListenerPtr> NewHTTP(std::shared_ptr<HTTPOption> options);
Result<constant::InboundListenerPtr> NewSocks(std::shared_ptr<SocksOption> options);
Result<constant::InboundListenerPtr> NewMixed(std::shared_ptr<MixedOption> options);
Result<constant::InboundListenerPtr> NewRedir(std::shared_ptr<RedirOption> options);
Result<constant::InboundListenerPtr> NewTProxy(std::shared_ptr<TProxyOption> options);

}  // namespace torvane::listener::kind
