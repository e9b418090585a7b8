/*
 * Writes the TrustTunnel settings as lower-case JSON, leaving out unset network and congestion
 * values.
 */
#include "core/listener/config/trusttunnel_server.h"

#include "core/listener/config/server_json.h"

namespace torvane::listener::config {

std::string TrustTunnelServer::String() const {
  Json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  UsersJson(j, Users);
  LowerTLSJson(j, *this);
  // LowerTLSJson skips this key when empty; when it is set, this assignment just repeats the same
  // value.
  j["ech-key"] = EchKey;  // written even when empty
  if (!Network.empty()) j["network"] = Network;
  if (!CongestionController.empty()) j["congestion-controller"] = CongestionController;
  if (CWND != 0) j["cwnd"] = CWND;
  if (!BBRProfile.empty()) j["bbr-profile"] = BBRProfile;
  return DumpJson(j);
}

}  // namespace torvane::listener::config
