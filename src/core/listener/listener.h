#pragma once
// The listener set: the core's built-in listeners (at most one of each port-based kind, the
// SOCKS and mixed kinds as a TCP and UDP pair), the named listeners of the "listeners" list and
// the fixed-target forwards of the "tunnels" list, each brought in step with the settings by
// comparing what runs with what is asked for: unchanged ones keep running, changed ones are
// closed and started anew. Failures are logged, never returned.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/common/encoding/json.h"
#include "core/common/encoding/yaml/node.h"
#include "core/config/tun_record.h"
#include "core/config/tunnel.h"
#include "core/constant/listener.h"
#include "core/constant/tunnel.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/kind/base.h"

namespace torvane::listener {

void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

// The address of a port-based kind: "127.0.0.1:%d" unless LAN access is allowed, then ":%d"
// for the bind address "*" and "%s:%d" for any other.
std::string GenAddr(std::string_view bind, int port, bool allow_lan);
// No listener is wanted: the port part is "0" or empty, or the text does not split.
bool PortIsZero(std::string_view addr);

void ReCreateHTTP(int port, const constant::TunnelPtr& tunnel);
void ReCreateSocks(int port, const constant::TunnelPtr& tunnel);
void ReCreateMixed(int port, const constant::TunnelPtr& tunnel);
void ReCreateRedir(int port, const constant::TunnelPtr& tunnel);
void ReCreateTProxy(int port, const constant::TunnelPtr& tunnel);
// The "ss-config" server: an empty text or one that is not a URL closes a running server; a
// text whose settings differ from the running server's restarts it. The settings text is
// never logged.
void ReCreateShadowSocks(const std::string& text, const constant::TunnelPtr& tunnel);
// The text of the running "ss-config" server; empty when none runs.
std::string ShadowSocksConfigText();
// The "vmess-config" server: a URL "vmess://name:uuid@host:port" gives a one-user server
// (alter ID 1); an empty text or one that is not a URL closes a running server; a server whose
// settings are unchanged keeps running.
void ReCreateVmess(const std::string& text, const constant::TunnelPtr& tunnel);
// The text of the running "vmess-config" server; empty when none runs.
std::string VmessConfigText();
// The "tuic-server": a record written as the running server's was keeps it (and its clients);
// any other closes it and, when enabled, starts a new one.
void ReCreateTuic(const listener::config::TuicServer& settings, const constant::TunnelPtr& tunnel);

// Named listeners: equal option records keep the running listener; with drop_old, listeners
// whose names are gone are closed. Listeners to be replaced or dropped are closed before any
// new one starts, so a renamed listener can take over the port of its old name.
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           const constant::TunnelPtr& tunnel, bool drop_old);
// The running named listeners by name.
std::map<std::string, constant::InboundListenerPtr> InboundListeners();

// The forwards of the "tunnels" list, one per network of each record.
void PatchTunnel(const std::vector<::torvane::config::Tunnel>& tunnels,
                 const constant::TunnelPtr& tunnel);

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  Json ToJson() const;  // "port", "socks-port", "redir-port", "tproxy-port", "mixed-port", ...
};
Ports GetPorts();

// The TUN listener: settings compared in canonical list order; equal settings only reload the
// running listener, others close it and start a new one when enabled. A failed start is logged
// ("Start TUN listening error: %s") and recorded with "enable" false, so the next apply of the
// same settings tries again.
void ReCreateTun(::torvane::config::TunRecord tun, const constant::TunnelPtr& tunnel);
// The last applied TUN settings (all zero before any apply).
::torvane::config::TunRecord GetTunConf();
// The running TUN listener's status line, "" when none runs.
std::string TunAddress();
// Closes the running TUN listener (the settings stay recorded).
void CloseTun();

// Closes what the listener set runs that is not closed by re-creation: the TUN listener.
void Cleanup();

// One "listeners" entry: "missing type", "unsupport proxy type: %s", a decoding error or the
// kind's constructor error.
Result<constant::InboundListenerPtr> ParseListener(const yaml::Node& mapping);

// The kinds of the "listeners" list, by their "type" text: the built-in ones of ListenerKinds()
// (kinds.cpp, one line per kind) and those registered here at run time. A kind's maker
// receives the whole entry.
using ListenerMaker = kind::ListenerMaker;
void RegisterListenerKind(std::string type, ListenerMaker maker);

}  // namespace torvane::listener
