/*
 * Builds the JSON texts of five protocol servers' settings, along with the REALITY and users
 * blocks. Trojan, VMess and VLESS write their keys even when the values are empty, mostly under
 * the field names; AnyTLS and TUIC use lower-case keys and drop most unset values. The texts serve
 * for comparison, so renaming a key or changing when it is left out makes unchanged settings look
 * different. MuxJson, used here, is defined beside the Shadowsocks record.
 */
#include "core/listener/config/protocol_servers.h"

#include "core/listener/config/server_json.h"

namespace torvane::listener::config {

// Writes the whole block whether or not REALITY is on; without a PrivateKey the caller still gets
// the same set of keys.
Json RealityJson(const RealityConfig& r) {
  Json j;
  j["Dest"] = r.Dest;
  j["PrivateKey"] = r.PrivateKey;
  j["ShortID"] = r.ShortID;
  j["ServerNames"] = r.ServerNames;
  j["MaxTimeDifference"] = r.MaxTimeDifference;
  j["Proxy"] = r.Proxy;
  const auto limit = [](const RealityLimitFallback& l) {
    return Json{{"AfterBytes", l.AfterBytes},
                {"BytesPerSec", l.BytesPerSec},
                {"BurstBytesPerSec", l.BurstBytesPerSec}};
  };
  j["LimitFallbackUpload"] = limit(r.LimitFallbackUpload);
  j["LimitFallbackDownload"] = limit(r.LimitFallbackDownload);
  return j;
}

// Adds no key for an empty map, so callers need no check of their own. The map's ordering makes
// the result independent of the order in which users were entered.
void UsersJson(Json& j, const std::map<std::string, std::string>& users) {
  if (users.empty()) return;
  Json object = Json::object();
  for (const auto& [name, password] : users) object[name] = password;  // ascending keys
  j["users"] = object;
}

namespace {

// Works on any record with these five field names, so the servers need no common base. Unlike
// LowerTLSJson, it writes empty values too.
template <typename S>
void TLSJson(Json& j, const S& s) {
  j["Certificate"] = s.Certificate;
  j["PrivateKey"] = s.PrivateKey;
  j["ClientAuthType"] = s.ClientAuthType;
  j["ClientAuthCert"] = s.ClientAuthCert;
  j["EchKey"] = s.EchKey;
}

}  // namespace

std::string TrojanServer::String() const {
  Json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  // Set to an array before the loop, so a server without users shows [] rather than lacking the
  // key. List order is kept: swapping two users changes the text.
  j["Users"] = Json::array();
  for (const auto& u : Users)
    j["Users"].push_back(Json{{"Username", u.Username}, {"Password", u.Password}});
  j["WsPath"] = WsPath;
  j["GrpcServiceName"] = GrpcServiceName;
  TLSJson(j, *this);
  j["AllowInsecure"] = AllowInsecure;
  // Inside this method RealityConfig names the member, not the type; the header therefore spells
  // the type as config::RealityConfig.
  j["RealityConfig"] = RealityJson(RealityConfig);
  j["MuxOption"] = MuxJson(MuxOption);
  j["TrojanSSOption"] = Json{{"Enabled", TrojanSSOption.Enabled},
                             {"Method", TrojanSSOption.Method},
                             {"Password", TrojanSSOption.Password}};
  return DumpJson(j);
}

std::string VmessServer::String() const {
  Json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  j["Users"] = Json::array();
  for (const auto& u : Users)
    j["Users"].push_back(Json{{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
  j["WsPath"] = WsPath;
  j["GrpcServiceName"] = GrpcServiceName;
  TLSJson(j, *this);
  j["RealityConfig"] = RealityJson(RealityConfig);
  // VMess and VLESS put this block under "mux-option", Trojan under "MuxOption"; a reader of the
  // texts has to use the key of the right kind.
  j["mux-option"] = MuxJson(MuxOption);
  return DumpJson(j);
}

std::string VlessServer::String() const {
  Json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  j["Users"] = Json::array();
  for (const auto& u : Users)
    j["Users"].push_back(Json{{"Username", u.Username}, {"UUID", u.UUID}, {"Flow", u.Flow}});
  // Kept as written: empty and "none" both mean no layer, yet they give different texts.
  j["Decryption"] = Decryption;
  j["WsPath"] = WsPath;
  const auto& x = XHTTPConfig;
  j["XHTTPConfig"] = Json{
      {"Path", x.Path},
      {"Host", x.Host},
      {"Mode", x.Mode},
      {"XPaddingBytes", x.XPaddingBytes},
      {"XPaddingObfsMode", x.XPaddingObfsMode},
      {"XPaddingKey", x.XPaddingKey},
      {"XPaddingHeader", x.XPaddingHeader},
      {"XPaddingPlacement", x.XPaddingPlacement},
      {"XPaddingMethod", x.XPaddingMethod},
      {"UplinkHTTPMethod", x.UplinkHTTPMethod},
      {"SessionPlacement", x.SessionPlacement},
      {"SessionKey", x.SessionKey},
      {"SeqPlacement", x.SeqPlacement},
      {"SeqKey", x.SeqKey},
      {"UplinkDataPlacement", x.UplinkDataPlacement},
      {"UplinkDataKey", x.UplinkDataKey},
      {"UplinkChunkSize", x.UplinkChunkSize},
      {"NoSSEHeader", x.NoSSEHeader},
      {"ScStreamUpServerSecs", x.ScStreamUpServerSecs},
      {"ScMaxBufferedPosts", x.ScMaxBufferedPosts},
      {"ScMaxEachPostBytes", x.ScMaxEachPostBytes},
  };
  j["GrpcServiceName"] = GrpcServiceName;
  TLSJson(j, *this);
  j["AllowInsecure"] = AllowInsecure;
  j["RealityConfig"] = RealityJson(RealityConfig);
  j["mux-option"] = MuxJson(MuxOption);
  return DumpJson(j);
}

// RealityConfig is not written, as it is never set for this server.
std::string AnyTLSServer::String() const {
  Json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  UsersJson(j, Users);
  LowerTLSJson(j, *this);
  if (AllowInsecure) j["allow-insecure"] = AllowInsecure;
  if (!PaddingScheme.empty()) j["padding-scheme"] = PaddingScheme;
  return DumpJson(j);
}

// The record's operator== compares these texts, so a new field takes part in equality only once it
// is written here.
std::string TuicServer::String() const {
  Json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  if (!Token.empty()) j["token"] = Token;
  UsersJson(j, Users);
  LowerTLSJson(j, *this);
  if (!CongestionController.empty()) j["congestion-controller"] = CongestionController;
  // Zero adds no key, while a default spelled out does: MaxIdleTime 0 and 15000 mean the same idle
  // time but compare as different.
  if (MaxIdleTime) j["max-idle-time"] = MaxIdleTime;
  if (AuthenticationTimeout) j["authentication-timeout"] = AuthenticationTimeout;
  if (!ALPN.empty()) j["alpn"] = ALPN;
  if (MaxUdpRelayPacketSize) j["max-udp-relay-packet-size"] = MaxUdpRelayPacketSize;
  if (MaxDatagramFrameSize) j["max-datagram-frame-size"] = MaxDatagramFrameSize;
  if (CWND) j["cwnd"] = CWND;
  if (!BBRProfile.empty()) j["bbr-profile"] = BBRProfile;
  // Built by hand because MuxJson would always write "brutal". With padding alone the block is
  // just "padding" true; with both options off there is no "mux-option", and rates given while
  // brutal is off do not show.
  if (MuxOption.Padding) j["mux-option"]["padding"] = true;
  if (MuxOption.Brutal.Enabled) {
    j["mux-option"]["brutal"] = {
        {"enabled", true}, {"up", MuxOption.Brutal.Up}, {"down", MuxOption.Brutal.Down}};
  }
  return DumpJson(j);
}

}  // namespace torvane::listener::config
