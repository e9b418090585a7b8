#pragma once
// `TrojanServer`, `VmessServer`, `VlessServer`, `AnyTLSServer` and `TuicServer`: the settings the
// Trojan, VMess and VLESS servers start from. Their `String` is the JSON text by which settings are
// compared and which the servers report.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/listener/bridge/bridge.h"
#include "core/listener/config/auth_server.h"
#include "core/transport/xhttp/config.h"

namespace torvane::listener::config {

struct TrojanUser {
  std::string Username;
  std::string Password;
};

// A Shadowsocks layer inside the Trojan stream.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;  // plain TCP without certificate, REALITY or Shadowsocks layer
  config::RealityConfig RealityConfig;
  bridge::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;

  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;  // UUID text, or any word (its name-based UUID is used)
  int64_t AlterID = 0;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  bridge::MuxOption MuxOption;

  std::string String() const;
};

struct VlessUser {
  std::string Username;
  std::string UUID;  // UUID text, or any word (its name-based UUID is used)
  std::string Flow;  // empty: none
};

// The split-HTTP carrier's settings, kept as given (texts are read by the carrier): the
// carrier's own record, of which the server reads the request shape and its own keys.
using XHTTPConfig = transport::xhttp::Config;

struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption;  // the encryption layer's settings; empty or "none": no layer
  std::string WsPath;
  config::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;  // plain TCP without certificate, REALITY or encryption layer
  config::RealityConfig RealityConfig;
  bridge::MuxOption MuxOption;

  std::string String() const;
};

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;  // user name to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;           // plain TCP without a certificate
  std::string PaddingScheme;            // replaces the built-in scheme when set
  config::RealityConfig RealityConfig;  // never set: AnyTLS has no REALITY (TLSSettings reads it)

  // Keys in lower case; "users", the client-auth keys, "ech-key", "allow-insecure" and
  // "padding-scheme" left out when empty.
  std::string String() const;
};

// The TUIC server ("tuic-server" and the "tuic" listener kind): version 4 when tokens are
// given, version 5 when users are (both at once on one port).
struct TuicServer {
  bool Enable = false;
  std::string Listen;                        // one address or several, comma-separated
  std::vector<std::string> Token;            // version 4 tokens
  std::map<std::string, std::string> Users;  // version 5: UUID text to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;            // ms; 0: 15000
  int64_t AuthenticationTimeout = 0;  // ms; 0: 1000
  std::vector<std::string> ALPN;      // empty: "h3"
  int64_t MaxUdpRelayPacketSize = 0;  // 0: 1500, then within the datagram frame
  int64_t MaxDatagramFrameSize = 0;   // 0: 1400
  int64_t CWND = 0;                   // 0: 32
  std::string BBRProfile;
  bridge::MuxOption MuxOption;

  // The settings as written: two records compare alike when they were written alike, whatever
  // their defaults complete to. Keys in lower case; empty ones left out.
  std::string String() const;
  bool operator==(const TuicServer& o) const { return String() == o.String(); }
};

// The TLS settings of a protocol server in the form the listeners' TLS layer takes (REALITY
// when the record has it).
template <typename S>
AuthServer TLSSettings(const S& s, std::string listen) {
  AuthServer a;
  a.Enable = true;
  a.Listen = std::move(listen);
  a.Certificate = s.Certificate;
  a.PrivateKey = s.PrivateKey;
  a.ClientAuthType = s.ClientAuthType;
  a.ClientAuthCert = s.ClientAuthCert;
  a.EchKey = s.EchKey;
  if constexpr (requires { s.RealityConfig; }) a.Reality = s.RealityConfig;
  return a;
}

}  // namespace torvane::listener::config
