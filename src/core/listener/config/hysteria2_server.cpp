/*
 * Flattens the Hysteria2 settings into one JSON text, starting with the switch, address and users,
 * then adding the shared TLS and mux blocks through helpers from server_json.h. Most tuning values
 * are written only when non-zero or non-empty, so an unset value adds no key.
 */
#include "core/listener/config/hysteria2_server.h"

#include "core/listener/config/server_json.h"

namespace torvane::listener::config {

std::string Hysteria2Server::String() const {
  Json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  UsersJson(j, Users);
  if (!Obfs.empty()) j["obfs"] = Obfs;
  if (!ObfsPassword.empty()) j["obfs-password"] = ObfsPassword;
  if (ObfsMinPacketSize) j["obfs-min-packet-size"] = ObfsMinPacketSize;
  if (ObfsMaxPacketSize) j["obfs-max-packet-size"] = ObfsMaxPacketSize;
  LowerTLSJson(j, *this);
  if (MaxIdleTime) j["max-idle-time"] = MaxIdleTime;
  if (!ALPN.empty()) j["alpn"] = ALPN;
  if (!Up.empty()) j["up"] = Up;
  if (!Down.empty()) j["down"] = Down;
  if (IgnoreClientBandwidth) j["ignore-client-bandwidth"] = true;
  if (!Masquerade.empty()) j["masquerade"] = Masquerade;
  if (CWND) j["cwnd"] = CWND;
  if (!BBRProfile.empty()) j["bbr-profile"] = BBRProfile;
  if (UdpMTU) j["udp-mtu"] = UdpMTU;
  // Written even with multiplexing options off: MuxJson then still gives a "brutal" object with
  // "enabled" false.
  j["mux-option"] = MuxJson(MuxOption);
  // A disabled block is left out whole, so editing its URL or token while it is off leaves the
  // text unchanged.
  if (RealmOpts.Enable) {
    Json r;
    r["enable"] = true;
    r["server-url"] = RealmOpts.ServerURL;
    r["token"] = RealmOpts.Token;
    r["realm-id"] = RealmOpts.RealmID;
    if (!RealmOpts.STUNServers.empty()) r["stun-servers"] = RealmOpts.STUNServers;
    if (!RealmOpts.Proxy.empty()) r["proxy"] = RealmOpts.Proxy;
    j["realm-opts"] = r;
  }
  if (InitialStreamReceiveWindow) j["initial-stream-receive-window"] = InitialStreamReceiveWindow;
  if (MaxStreamReceiveWindow) j["max-stream-receive-window"] = MaxStreamReceiveWindow;
  if (InitialConnectionReceiveWindow)
    j["initial-connection-receive-window"] = InitialConnectionReceiveWindow;
  if (MaxConnectionReceiveWindow) j["max-connection-receive-window"] = MaxConnectionReceiveWindow;
  return DumpJson(j);
}

}  // namespace torvane::listener::config
