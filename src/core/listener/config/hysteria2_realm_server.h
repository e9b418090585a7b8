#pragma once
// `Hysteria2RealmServer`: the settings the rendezvous service starts from. `String` is the JSON
// text by which settings are compared and which the service reports.
#include <cstdint>
#include <string>
#include <vector>

namespace torvane::listener::config {

struct Hysteria2RealmServer {
  bool Enable = false;
  std::string Listen;          // comma-separated TCP listen addresses
  std::string Token;           // the realm token; empty refuses every registration and connect
  int64_t MaxRealms = 0;       // 0 or less: no limit
  int64_t MaxRealmsPerIP = 0;  // 0 or less: no limit
  std::string TrustedProxyHeader;
  std::string RealmNamePattern;  // RE2 syntax, matched anywhere unless anchored; empty: any
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> ALPN;

  // Keys in lower case, as the inbound's keys; empty optional ones left out.
  std::string String() const;
};

}  // namespace torvane::listener::config
