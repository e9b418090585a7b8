#pragma once
// The "shadowsocks" kind of the "listeners" list and the option blocks it shares with the other
// protocol kinds (multiplexing, ShadowTLS, KCP tunnel and simple-obfs fronts).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/constant/listener.h"
#include "core/listener/config/shadowsocks_server.h"
#include "core/listener/kind/base.h"

namespace torvane::listener::kind {

struct BrutalOptions {
  bool Enabled = false;
  std::string Up, Down;
  static const structure::RecordInfo& Fields();
};
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  static const structure::RecordInfo& Fields();
  bridge::MuxOption Build() const;
};

struct ShadowTLSUser {
  std::string Name, Password;
  static const structure::RecordInfo& Fields();
};
struct ShadowTLSHandshakeOptions {
  std::string Dest, Proxy;
  static const structure::RecordInfo& Fields();
};
struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  static const structure::RecordInfo& Fields();
  config::ShadowTLS Build() const;
};

// The KCP tunnel settings under their keys ("key", "crypt", ..., "keepalive"), all optional.
struct KcpConfig : config::KcpConfig {
  static const structure::RecordInfo& Fields();
};
struct KcpTun : KcpConfig {
  bool Enable = false;
  static const structure::RecordInfo& Fields();
  config::KcpTun Build() const { return {Enable, static_cast<const config::KcpConfig&>(*this)}; }
};

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
  static const structure::RecordInfo& Fields();
  config::SimpleObfs Build() const { return {Enable, Mode}; }
};

// A user of a 2022 AES method: "username" and "password" (its base64 key), both required.
struct ShadowSocksUserOption {
  std::string Username;
  std::string Password;
  static const structure::RecordInfo& Fields();
};

// A relay destination of a 2022 AES server: "name", "server", "port" and "password" (the next
// server's identity key, base64), all required.
struct ShadowSocksDestinationOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  static const structure::RecordInfo& Fields();
};

struct ShadowSocksOption {
  BaseOption Base;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  kind::MuxOption MuxOption;
  kind::ShadowTLS ShadowTLS;
  kind::KcpTun KcpTun;
  kind::SimpleObfs SimpleObfs;
  std::vector<ShadowSocksUserOption> Users;
  std::vector<ShadowSocksDestinationOption> Destinations;
  static const structure::RecordInfo& Fields();
};

// The listener object ("udp" defaults to true; the parser puts it in before decoding).
Result<constant::InboundListenerPtr> NewShadowSocks(std::shared_ptr<ShadowSocksOption> options);
ListenerKind ShadowSocksKind();

}  // namespace torvane::listener::kind
