/*
 * Turns the rendezvous service's settings into one JSON text. Both realm limits and the name
 * pattern are written even when zero or empty, while the proxy header, TLS and ALPN keys appear
 * only when they hold something.
 */
#include "core/listener/config/hysteria2_realm_server.h"

#include "core/common/encoding/json.h"

namespace torvane::listener::config {

std::string Hysteria2RealmServer::String() const {
  Json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  j["token"] = Token;
  j["max-realms"] = MaxRealms;
  j["max-realms-per-ip"] = MaxRealmsPerIP;
  if (!TrustedProxyHeader.empty()) j["trusted-proxy-header"] = TrustedProxyHeader;
  j["realm-name-pattern"] = RealmNamePattern;
  if (!Certificate.empty()) j["certificate"] = Certificate;
  if (!PrivateKey.empty()) j["private-key"] = PrivateKey;
  if (!ClientAuthType.empty()) j["client-auth-type"] = ClientAuthType;
  if (!ClientAuthCert.empty()) j["client-auth-cert"] = ClientAuthCert;
  if (!EchKey.empty()) j["ech-key"] = EchKey;
  if (!ALPN.empty()) j["alpn"] = ALPN;
  return DumpJson(j);
}

}  // namespace torvane::listener::config
