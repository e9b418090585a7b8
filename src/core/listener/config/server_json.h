#pragma once
// The text forms of the blocks that several server settings records share.
#include <map>
#include <string>

#include "core/common/encoding/json.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/config/auth_server.h"

namespace torvane::listener::config {

// "padding" (left out when off) and "brutal" ("enabled" always, "up" and "down" when set).
Json MuxJson(const bridge::MuxOption& m);
// The REALITY settings under their field names.
Json RealityJson(const RealityConfig& r);

// "users" as an object of name (or UUID) to password, in ascending keys; left out when empty.
void UsersJson(Json& j, const std::map<std::string, std::string>& users);

// The TLS keys in lower case: "certificate" and "private-key", then "client-auth-type",
// "client-auth-cert" and "ech-key" when set.
template <typename S>
void LowerTLSJson(Json& j, const S& s) {
  j["certificate"] = s.Certificate;
  j["private-key"] = s.PrivateKey;
  if (!s.ClientAuthType.empty()) j["client-auth-type"] = s.ClientAuthType;
  if (!s.ClientAuthCert.empty()) j["client-auth-cert"] = s.ClientAuthCert;
  if (!s.EchKey.empty()) j["ech-key"] = s.EchKey;
}

}  // namespace torvane::listener::config
