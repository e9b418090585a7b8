#pragma once
// `AuthServer`: the settings a local TCP proxy listener (HTTP, SOCKS, mixed) starts from: the
// address, the users' store, and the optional TLS or REALITY layer.
#include <cstdint>
#include <string>
#include <vector>

#include "core/listener/authstore/authstore.h"

namespace torvane::listener::config {

// The rate of one direction of a relayed (unauthenticated) REALITY client: the first AfterBytes
// pass freely, then BytesPerSec with bursts of up to BurstBytesPerSec. BytesPerSec 0: no limit.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

// The REALITY server settings; REALITY is on when PrivateKey is set.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};

struct AuthServer {
  bool Enable = false;
  std::string Listen;
  authstore::AuthStorePtr AuthStore;
  std::string Certificate;     // PEM text or file path
  std::string PrivateKey;      // PEM text or file path
  std::string ClientAuthType;  // "request", "require-any", "verify-if-given", "require-and-verify"
  std::string ClientAuthCert;  // PEM text or file path of the client authorities
  std::string EchKey;
  RealityConfig Reality;
  // Application protocols offered by TLS (ALPN), preferred first; empty: none answered.
  std::vector<std::string> NextProtos;
};

}  // namespace torvane::listener::config
