#include "core/listener/config/trusttunnel_server.h"

#include "core/common/encoding/json.h"

namespace torvane::listener::config {

std::string TrustTunnelServer::String() const {
  Json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  if (!Users.empty()) {
    Json users = Json::object();
    for (const auto& [name, password] : Users) users[name] = password;  // ascending keys
    j["users"] = users;
  }
  j["certificate"] = Certificate;
  j["private-key"] = PrivateKey;
  if (!ClientAuthType.empty()) j["client-auth-type"] = ClientAuthType;
  if (!ClientAuthCert.empty()) j["client-auth-cert"] = ClientAuthCert;
  j["ech-key"] = EchKey;
  if (!Network.empty()) j["network"] = Network;
  if (!CongestionController.empty()) j["congestion-controller"] = CongestionController;
  if (CWND != 0) j["cwnd"] = CWND;
  if (!BBRProfile.empty()) j["bbr-profile"] = BBRProfile;
  return DumpJson(j);
}

}  // namespace torvane::listener::config
