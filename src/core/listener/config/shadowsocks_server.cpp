/*
 * Builds the Shadowsocks server's JSON text from its own fields and its nested fronts, each turned
 * into an object by a local helper. It also holds MuxJson, which the other servers' texts share,
 * so a change to that function alters their texts as well. The fronts are written even when
 * disabled, so editing a disabled one still changes the text.
 */
#include "core/listener/config/shadowsocks_server.h"

#include "core/listener/config/server_json.h"

namespace torvane::listener::config {

namespace {

Json Handshake(const ShadowTLSHandshakeOptions& h) {
  return Json{{"Dest", h.Dest}, {"Proxy", h.Proxy}};
}

Json ShadowTLSJson(const ShadowTLS& s) {
  Json j;
  j["Enable"] = s.Enable;
  j["Version"] = s.Version;
  j["Password"] = s.Password;
  // An absent list and an empty one stay distinct: the first gives null, the second [].
  if (s.Users) {
    j["Users"] = Json::array();
    for (const auto& u : *s.Users)
      j["Users"].push_back(Json{{"Name", u.Name}, {"Password", u.Password}});
  } else {
    j["Users"] = nullptr;
  }
  j["Handshake"] = Handshake(s.Handshake);
  Json m = Json::object();  // std::map: keys already in ascending byte order
  for (const auto& [name, h] : s.HandshakeForServerName) m[name] = Handshake(h);
  j["HandshakeForServerName"] = m;
  j["StrictMode"] = s.StrictMode;
  j["WildcardSNI"] = s.WildcardSNI;
  return j;
}

// Puts the switch and the nested Config side by side in one flat object. Zero and empty values are
// written as they are, with no defaults filled in.
Json KcpJson(const KcpTun& k) {
  const KcpConfig& c = k.Config;
  Json j;
  j["enable"] = k.Enable;
  j["key"] = c.Key;
  j["crypt"] = c.Crypt;
  j["mode"] = c.Mode;
  j["conn"] = c.Conn;
  j["autoexpire"] = c.AutoExpire;
  j["scavengettl"] = c.ScavengeTTL;
  j["mtu"] = c.MTU;
  j["ratelimit"] = c.RateLimit;
  j["sndwnd"] = c.SndWnd;
  j["rcvwnd"] = c.RcvWnd;
  j["datashard"] = c.DataShard;
  j["parityshard"] = c.ParityShard;
  j["dscp"] = c.DSCP;
  j["nocomp"] = c.NoComp;
  j["acknodelay"] = c.AckNodelay;
  j["nodelay"] = c.NoDelay;
  j["interval"] = c.Interval;
  j["resend"] = c.Resend;
  j["nc"] = c.NoCongestion;
  j["sockbuf"] = c.SockBuf;
  j["smuxver"] = c.SmuxVer;
  j["smuxbuf"] = c.SmuxBuf;
  j["framesize"] = c.FrameSize;
  j["streambuf"] = c.StreamBuf;
  j["keepalive"] = c.KeepAlive;
  return j;
}

Json SimpleObfsJson(const SimpleObfs& s) { return Json{{"Enable", s.Enable}, {"Mode", s.Mode}}; }

}  // namespace

// "brutal" is always present, and its rates are written even when it is off: Up "50" with Enabled
// false gives "enabled" false and "up" "50". Editing a rate therefore changes the text in either
// state.
Json MuxJson(const bridge::MuxOption& m) {
  Json j = Json::object();
  if (m.Padding) j["padding"] = true;
  Json b = Json::object();
  b["enabled"] = m.Brutal.Enabled;
  if (!m.Brutal.Up.empty()) b["up"] = m.Brutal.Up;
  if (!m.Brutal.Down.empty()) b["down"] = m.Brutal.Down;
  j["brutal"] = b;
  return j;
}

std::string ShadowsocksServer::String() const {
  Json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  j["Password"] = Password;
  j["Cipher"] = Cipher;
  j["Udp"] = Udp;
  j["mux-option"] = MuxJson(MuxOption);
  j["shadow-tls"] = ShadowTLSJson(ShadowTLS);
  j["kcp-tun"] = KcpJson(KcpTun);
  j["simple-obfs"] = SimpleObfsJson(SimpleObfs);
  // Left out when empty, unlike the ShadowTLS users above. The list keeps its order, so reordering
  // users counts as a change.
  if (!Users.empty()) {
    Json users = Json::array();
    for (const auto& u : Users) users.push_back(Json{{"Name", u.Name}, {"Password", u.Password}});
    j["users"] = users;
  }
  if (!Destinations.empty()) {
    Json list = Json::array();
    for (const auto& d : Destinations)
      list.push_back(
          Json{{"Name", d.Name}, {"Server", d.Server}, {"Port", d.Port}, {"Password", d.Password}});
    j["destinations"] = list;
  }
  return DumpJson(j);
}

}  // namespace torvane::listener::config
