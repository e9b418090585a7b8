// The JSON form of the general settings, as the control API's configuration query returns it.
#include <set>
#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/json.h"
#include "core/parse/config.h"

namespace torvane::config {

namespace {

// An empty list gives an empty array rather than null, because out starts as an array before the
// loop runs.
Json Prefixes(const std::vector<net::Prefix>& list) {
  Json out = Json::array();
  for (const auto& p : list) out.push_back(p.String());
  return out;
}

// Looks at the value itself and not inside it: an object holding one zero field has size one and
// so does not count as empty. Numbers are read by their stored kind, so that large unsigned values
// are not squeezed through a signed type.
bool IsEmptyValue(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

}  // namespace

// Encodes the raw record under its yaml keys, then copies the entries over one by one, dropping
// empty values. The IPv4 address is not taken from that encoding; it comes from the separate
// Inet4Address field, which FillTun derives from the fake-IP range.
Json TunJson(const TunRecord& tun) {
  // These keys stay in the output at any value: "enable" set to false is still written, while a
  // false flag missing from this set is left out.
  static const std::set<std::string, std::less<>> kAlwaysShown{
      "enable",         "device", "stack", "dns-hijack", "auto-route", "auto-detect-interface",
      "file-descriptor"};
  const Json raw = yaml::ToJson(structure::Encode(tun.Raw, "yaml"));
  Json out = Json::object();
  for (const auto& [key, value] : raw.items()) {
    if (kAlwaysShown.count(key) || !IsEmptyValue(value)) out[key] = value;
    // The address is added when the walk reaches this key, even if the key's own value was empty
    // and has just been dropped. An encoded record without this key would yield no address here,
    // so renaming it affects both settings.
    if (key == "gso-max-size" && !tun.Inet4Address.empty())
      out["inet4-address"] = Prefixes(tun.Inet4Address);
  }
  return out;
}

// Two kinds of field are mixed here: some are written whatever they hold, others are left out when
// empty or zero. A reader of the JSON must take a missing key as "not set".
Json TuicJson(const TuicServer& t) {
  Json out = Json::object();
  out["enable"] = t.Enable;
  out["listen"] = t.Listen;
  if (!t.Token.empty()) out["token"] = t.Token;
  if (!t.Users.empty()) out["users"] = t.Users;
  out["certificate"] = t.Certificate;
  out["private-key"] = t.PrivateKey;
  if (!t.ClientAuthType.empty()) out["client-auth-type"] = t.ClientAuthType;
  if (!t.ClientAuthCert.empty()) out["client-auth-cert"] = t.ClientAuthCert;
  out["ech-key"] = t.EchKey;
  if (!t.CongestionController.empty()) out["congestion-controller"] = t.CongestionController;
  // A zero number tests as false, so 0 leaves the key out instead of writing 0.
  if (t.MaxIdleTime) out["max-idle-time"] = t.MaxIdleTime;
  if (t.AuthenticationTimeout) out["authentication-timeout"] = t.AuthenticationTimeout;
  if (!t.ALPN.empty()) out["alpn"] = t.ALPN;
  if (t.MaxUdpRelayPacketSize) out["max-udp-relay-packet-size"] = t.MaxUdpRelayPacketSize;
  if (t.MaxDatagramFrameSize) out["max-datagram-frame-size"] = t.MaxDatagramFrameSize;
  if (t.CWND) out["cwnd"] = t.CWND;
  if (!t.BBRProfile.empty()) out["bbr-profile"] = t.BBRProfile;
  // The record carries no multiplexing settings: padding off, Brutal off.
  out["mux-option"] = {{"brutal", {{"enabled", false}}}};
  return out;
}

// Expects a finished General: Tun and Tuic are filled late in ParseRawConfig, after ParseGeneral
// has returned, so a General straight from ParseGeneral would show those two sections at their
// defaults.
Json GeneralJson(const General& g) {
  Json j = Json::object();
  j["port"] = g.Port;
  j["socks-port"] = g.SocksPort;
  j["redir-port"] = g.RedirPort;
  j["tproxy-port"] = g.TProxyPort;
  j["mixed-port"] = g.MixedPort;
  j["tun"] = TunJson(g.Tun);
  j["tuic-server"] = TuicJson(g.Tuic);
  j["ss-config"] = g.ShadowSocksConfig;
  j["vmess-config"] = g.VmessConfig;
  // null while no authenticator is installed
  j["authentication"] = g.Authentication.empty() ? Json(nullptr) : Json(g.Authentication);
  j["skip-auth-prefixes"] = Prefixes(g.SkipAuthPrefixes);
  j["lan-allowed-ips"] = Prefixes(g.LanAllowedIPs);
  j["lan-disallowed-ips"] = Prefixes(g.LanDisAllowedIPs);
  j["allow-lan"] = g.AllowLan;
  j["bind-address"] = g.BindAddress;
  j["inbound-tfo"] = g.InboundTfo;
  j["inbound-mptcp"] = g.InboundMPTCP;
  // Mode, log level and process mode go out as their words, not as the numbers behind them.
  j["mode"] = std::string(g.Mode.String());
  j["unified-delay"] = g.UnifiedDelay;
  j["log-level"] = std::string(g.LogLevel.String());
  j["ipv6"] = g.IPv6;
  j["interface-name"] = g.Interface;
  j["routing-mark"] = g.RoutingMark;
  j["geox-url"] = {{"geo-ip", g.GeoXUrl.GeoIp},
                   {"mmdb", g.GeoXUrl.Mmdb},
                   {"asn", g.GeoXUrl.ASN},
                   {"geo-site", g.GeoXUrl.GeoSite}};
  j["geo-auto-update"] = g.GeoAutoUpdate;
  j["geo-update-interval"] = g.GeoUpdateInterval;
  j["geodata-mode"] = g.GeodataMode;
  j["geodata-loader"] = g.GeodataLoader;
  j["geosite-matcher"] = g.GeositeMatcher;
  j["tcp-concurrent"] = g.TCPConcurrent;
  j["find-process-mode"] = std::string(g.FindProcessMode.String());
  j["sniffing"] = g.Sniffing;
  j["global-ua"] = g.GlobalUA;
  j["etag-support"] = g.ETagSupport;
  j["keep-alive-idle"] = g.KeepAliveIdle;
  j["keep-alive-interval"] = g.KeepAliveInterval;
  j["disable-keep-alive"] = g.DisableKeepAlive;
  return j;
}

}  // namespace torvane::config
