#pragma once
// `ShadowsocksServer`: the settings a Shadowsocks server starts from (the "shadowsocks" kind of
// the "listeners" list and the top-level "ss-config"), with its nested fronts. `String` is the
// JSON text by which settings are compared: a listener restarts only when the text changes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/listener/bridge/bridge.h"

namespace torvane::listener::config {

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
};

struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;  // absent: null in the text form
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};

// The KCP tunnel settings, under their JSON names.
struct KcpConfig {
  std::string Key, Crypt, Mode;
  int64_t Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0,
          DataShard = 0, ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int64_t NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0,
          SmuxBuf = 0, FrameSize = 0, StreamBuf = 0, KeepAlive = 0;
};

struct KcpTun {
  bool Enable = false;
  KcpConfig Config;
};

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
};

// A user of a 2022 server: its name and its base64 key.
struct ShadowsocksUser {
  std::string Name;
  std::string Password;
};

// A relay destination of a 2022 server: traffic whose identity header names Password (the next
// server's identity key, base64) goes on to Server:Port unopened.
struct ShadowsocksDestination {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
};

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  bridge::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  config::SimpleObfs SimpleObfs;
  // The users of a 2022 AES method, named by their identity headers ("users", left out when
  // empty); Password is then the server's own key.
  std::vector<ShadowsocksUser> Users;
  // The relay destinations of a 2022 AES method ("destinations", left out when empty).
  std::vector<ShadowsocksDestination> Destinations;

  std::string String() const;
};

}  // namespace torvane::listener::config
