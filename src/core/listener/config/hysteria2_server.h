#pragma once
// `Hysteria2Server`: the settings the Hysteria2 server starts from, and the rendezvous block it
// shares with its clients. `String` is the JSON text by which settings are compared and which
// the server reports.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/listener/bridge/bridge.h"

namespace torvane::listener::config {

struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string Proxy;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
};

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;  // user name to password
  std::string Obfs;
  std::string ObfsPassword;
  int64_t ObfsMinPacketSize = 0;
  int64_t ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  bridge::MuxOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;

  // Keys in lower case, as the inbound's keys; empty optional ones left out.
  std::string String() const;
};

}  // namespace torvane::listener::config
