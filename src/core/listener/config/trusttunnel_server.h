#pragma once
// `TrustTunnelServer`: the settings the TrustTunnel server starts from. Its `String` is the JSON
// text by which settings are compared and which the server reports.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/listener/config/auth_server.h"

namespace torvane::listener::config {

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;  // user name to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;  // "tcp" (HTTP/2 and HTTP/1.1), "udp" (HTTP/3)
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
  config::RealityConfig RealityConfig;  // never set: TrustTunnel has no REALITY

  // Keys in lower case; "users", the client-auth keys, "network" and the QUIC keys left out when
  // empty; "ech-key" always written.
  std::string String() const;
};

}  // namespace torvane::listener::config
