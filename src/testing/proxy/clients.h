#pragma once
// For tests: the options of our own clients of a server of ours on the loopback, "127.0.0.1"
// at a port, reached under the name "localhost" without checking its certificate (servers in
// tests present a leaf of the test PKI). The carrier and the rest are the caller's to set.
#include <string>
#include <utility>

#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"

namespace torvane::testing {

// The fields every kind shares: the name, the address, the certificate left unchecked.
template <class Option>
Option Loopback(std::string name, int port) {
  Option o;
  o.Name = std::move(name);
  o.Server = "127.0.0.1";
  o.Port = port;
  o.SkipCertVerify = true;
  return o;
}

// VMess with "aes-128-gcm", over TLS when tls.
inline adapter::outbound::VmessOption LoopbackVmess(std::string name, int port, std::string uuid,
                                                    bool tls) {
  auto o = Loopback<adapter::outbound::VmessOption>(std::move(name), port);
  o.UUID = std::move(uuid);
  o.Cipher = "aes-128-gcm";
  o.TLS = tls;
  o.ServerName = "localhost";
  return o;
}

// VLESS, over TLS when tls.
inline adapter::outbound::VlessOption LoopbackVless(std::string name, int port, std::string uuid,
                                                    bool tls) {
  auto o = Loopback<adapter::outbound::VlessOption>(std::move(name), port);
  o.UUID = std::move(uuid);
  o.TLS = tls;
  o.ServerName = "localhost";
  return o;
}

// Trojan (always over TLS).
inline adapter::outbound::TrojanOption LoopbackTrojan(std::string name, int port,
                                                      std::string password) {
  auto o = Loopback<adapter::outbound::TrojanOption>(std::move(name), port);
  o.Password = std::move(password);
  o.SNI = "localhost";
  return o;
}

}  // namespace torvane::testing
