#include "core/adapter/convert/convert.h"

#include <gtest/gtest.h>

#include <set>

#include "core/adapter/convert/base64.h"
#include "core/adapter/convert/url.h"

namespace torvane::convert::convert_test {
namespace {

// A map as sorted JSON, with random user agents replaced by "UA" so tables can name them.
nlohmann::json Canon(const yaml::Node& n, std::string_view key = "") {
  if (n.IsMapping()) {
    nlohmann::json j = nlohmann::json::object();
    for (size_t i = 0; i < n.size(); ++i)
      j[n.KeyAt(i).Text()] = Canon(n.ValueAt(i), n.KeyAt(i).Text());
    return j;
  }
  if (n.IsSequence()) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& item : n.Items()) j.push_back(Canon(item));
    return j;
  }
  if (n.IsBool()) return n.AsBool();
  if (n.IsInt()) return n.AsInt();
  if (n.IsNull()) return nullptr;
  if (key == "User-Agent" && n.Text().starts_with("Mozilla/5.0 (")) return "UA";
  return n.Text();
}

std::vector<nlohmann::json> Convert(std::string_view text) {
  std::vector<nlohmann::json> out;
  auto maps = ConvertsV2Ray(text);
  if (!maps.ok()) return out;
  for (const auto& m : *maps) out.push_back(Canon(m));
  return out;
}

TEST(ConvertsV2Ray, EveryKindToWholeOptionMaps) {
  struct Case {
    std::string link;
    std::string want;  // JSON of the one map; "" when the line is skipped
  };
  const Case cases[] = {
      // Shadowsocks: base64 user info, plain user and password, a wrapped host part, plug-ins.
      {"ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388?uot=1#ss1",
       R"({"name":"ss1","type":"ss","server":"1.2.3.4","port":"8388","cipher":"aes-128-gcm",
           "password":"pass","udp":true,"udp-over-tcp":true})"},
      {"ss://chacha20-ietf-poly1305:p%40ss@[2001:db8::1]:443#v6",
       R"({"name":"v6","type":"ss","server":"2001:db8::1","port":"443",
           "cipher":"chacha20-ietf-poly1305","password":"p@ss","udp":true})"},
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0QDEwLjAuMC4yOjgzODk#wrapped",
       R"({"name":"wrapped","type":"ss","server":"10.0.0.2","port":"8389","cipher":"aes-256-gcm",
           "password":"secret","udp":true})"},
      {"ss://YWVzLTEyOC1nY206cGFzcw@h:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh.example#o",
       R"({"name":"o","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"pass",
           "udp":true,"plugin":"obfs","plugin-opts":{"mode":"http","host":"h.example"}})"},
      {"ss://YWVzLTEyOC1nY206cGFzcw@h:1?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dw"
       "%3Bpath%3D%2Fp#v",
       R"({"name":"v","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"pass",
           "udp":true,"plugin":"v2ray-plugin",
           "plugin-opts":{"mode":"websocket","host":"w","path":"/p","tls":true}})"},
      {"ss://YWVzLTEyOC1nY206cGFzcw@h:1?plugin=obfs-local#noopts",
       R"({"name":"noopts","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm",
           "password":"pass","udp":true})"},
      {"ss://bm9jb2xvbg@h:1#nocolon", ""},
      // ShadowsocksR: six fields, or skipped.
      {"ssr://MS4yLjMuNDo0NDM6YXV0aF9hZXMxMjhfbWQ1OmFlcy0yNTYtY2ZiOnRsczEuMl90aWNrZXRfYXV0aDpjSGMv"
       "P3JlbWFya3M9VWpFJm9iZnNwYXJhbT1ieTVsZUdGdGNHeGw",
       R"({"name":"R1","type":"ssr","server":"1.2.3.4","port":"443","cipher":"aes-256-cfb",
           "password":"pw","obfs":"tls1.2_ticket_auth","protocol":"auth_aes128_md5","udp":true,
           "obfs-param":"o.example"})"},
      {"ssr://MS4yLjMuNDo0NDM6YXV0aDphZXM6cGxhaW4vP3JlbWFya3M9VWc", ""},
      // VMess JSON: early data out of the WebSocket path; "http" without "type" is h2.
      {"vmess://eyJ2IjoiMiIsInBzIjoidm0xIiwiYWRkIjoidi5leGFtcGxlIiwicG9ydCI6NDQzLCJpZCI6IjExMTExMT"
       "ExLTIyMjItMzMzMy00NDQ0LTU1NTU1NTU1NTU1NSIsImFpZCI6IjAiLCJuZXQiOiJ3cyIsInR5cGUiOiJub25lIiwi"
       "aG9zdCI6ImguZXhhbXBsZSIsInBhdGgiOiIveD9lZD0yMDQ4IiwidGxzIjoidGxzIiwic25pIjoicy5leGFtcGxlIi"
       "wiYWxwbiI6ImgyLGh0dHAvMS4xIiwic2N5IjoiYWVzLTEyOC1nY20ifQ==",
       R"({"name":"vm1","type":"vmess","server":"v.example","port":443,
           "uuid":"11111111-2222-3333-4444-555555555555","alterId":"0","udp":true,"xudp":true,
           "tls":true,"skip-cert-verify":false,"cipher":"aes-128-gcm","servername":"s.example",
           "alpn":["h2","http/1.1"],"network":"ws",
           "ws-opts":{"headers":{"Host":"h.example"},"path":"/x","max-early-data":2048,
                      "early-data-header-name":"Sec-WebSocket-Protocol"}})"},
      {"VMESS://"
       "eyJwcyI6InZtMiIsImFkZCI6InYyLmV4YW1wbGUiLCJwb3J0IjoiODAiLCJpZCI6InUiLCJuZXQiOiJodHRwIn0=",
       R"({"name":"vm2","type":"vmess","server":"v2.example","port":"80","uuid":"u","alterId":0,
           "udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto",
           "network":"h2","h2-opts":{"path":"/"}})"},
      {"vmess://"
       "eyJwcyI6ImciLCJhZGQiOiJnLmV4YW1wbGUiLCJwb3J0Ijo0NDMsImlkIjoidSIsIm5ldCI6ImdycGMiLCJwYXRoIjo"
       "ic3ZjIiwidGxzIjoiIn0=",
       R"({"name":"g","type":"vmess","server":"g.example","port":443,"uuid":"u","alterId":0,
           "udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto",
           "network":"grpc","grpc-opts":{"grpc-service-name":"svc"}})"},
      {"vmess://eyJhZGQiOiAieCIsICJwb3J0IjogMSwgImlkIjogInUifQ==", ""},
      {"vmess://eyJwcyI6IDUsICJhZGQiOiAieCIsICJwb3J0IjogMSwgImlkIjogInUifQ==", ""},
      // VMess and VLESS in URL form.
      {"vmess://uid@m.example:8443?security=tls&type=grpc&serviceName=s&encryption=none#vu",
       R"({"name":"vu","type":"vmess","server":"m.example","port":"8443","uuid":"uid","udp":true,
           "tls":true,"client-fingerprint":"chrome","xudp":true,"network":"grpc",
           "grpc-opts":{"grpc-service-name":"s"},"alterId":0,"cipher":"none"})"},
      {"vless://id@r.example:443?security=reality&pbk=PK&sni=sn.example&flow=XTLS-RPRX-Vision"
       "&packetEncoding=none#re",
       R"({"name":"re","type":"vless","server":"r.example","port":"443","uuid":"id","udp":true,
           "tls":true,"client-fingerprint":"chrome","servername":"sn.example",
           "reality-opts":{"public-key":"PK","short-id":""},"network":"tcp",
           "flow":"xtls-rprx-vision"})"},
      {"vless://id@x.example:443?security=xtls&type=xhttp&path=%2Fx&mode=auto&packetEncoding=packet"
       "&extra=%7B%22xmux%22%3A%7B%22maxConnections%22%3A4%2C%22cMaxReuseTimes%22%3A%2264-128%22%7D"
       "%2C%22noGRPCHeader%22%3Atrue%2C%22scMaxEachPostBytes%22%3A1000000.0%2C%22downloadSettings"
       "%22%3A%7B%7D%7D#xh",
       R"({"name":"xh","type":"vless","server":"x.example","port":"443","uuid":"id","udp":true,
           "tls":true,"client-fingerprint":"chrome","packet-addr":true,"network":"xhttp",
           "xhttp-opts":{"path":"/x","mode":"auto","no-grpc-header":true,
                         "sc-max-each-post-bytes":1000000,
                         "reuse-settings":{"max-connections":"4","c-max-reuse-times":"64-128"}}})"},
      {"vless://id@w.example:80?type=ws&path=%2Fw&host=wh&ed=2048&eh=X-Early#ws",
       R"({"name":"ws","type":"vless","server":"w.example","port":"80","uuid":"id","udp":true,
           "xudp":true,"network":"ws",
           "ws-opts":{"headers":{"User-Agent":"UA","Host":"wh"},"path":"/w","max-early-data":2048,
                      "early-data-header-name":"X-Early"}})"},
      {"vless://id@w.example:80?headerType=http&path=%2Fh&host=hh#tcphttp",
       R"({"name":"tcphttp","type":"vless","server":"w.example","port":"80","uuid":"id",
           "udp":true,"xudp":true,"network":"http",
           "http-opts":{"path":["/h"],"headers":{"Host":["hh"]}}})"},
      {"vless://id@w.example:80?type=ws&ed=abc#bad-ed", ""},
      {"vless://id@noport.example#noport", ""},
      // Trojan, Hysteria, Hysteria2, TUIC.
      {"trojan://pw@t.example:443?allowInsecure=1&sni=s&type=ws&path=%2Ft#tr",
       R"({"name":"tr","type":"trojan","server":"t.example","port":"443","password":"pw",
           "udp":true,"skip-cert-verify":true,"sni":"s","network":"ws",
           "ws-opts":{"path":"/t","headers":{"User-Agent":"UA"}},"client-fingerprint":"chrome"})"},
      {"trojan://pw@t.example:443?type=grpc&serviceName=g&fp=firefox&alpn=h2#tg",
       R"({"name":"tg","type":"trojan","server":"t.example","port":"443","password":"pw",
           "udp":true,"skip-cert-verify":false,"alpn":["h2"],"network":"grpc",
           "grpc-opts":{"grpc-service-name":"g"},"client-fingerprint":"firefox"})"},
      {"hysteria://h.example:9000?peer=p&auth=a&upmbps=10&downmbps=50&insecure=true&alpn=h3#hy",
       R"({"name":"hy","type":"hysteria","server":"h.example","port":"9000","sni":"p","obfs":"",
           "alpn":["h3"],"auth_str":"a","protocol":"","down":"50","up":"10",
           "skip-cert-verify":true})"},
      {"hy2://secret@h2.example?sni=s&obfs=salamander&obfs-password=o#h2",
       R"({"name":"h2","type":"hysteria2","server":"h2.example","port":"443","obfs":"salamander",
           "obfs-password":"o","sni":"s","skip-cert-verify":false,"password":"secret",
           "fingerprint":"","down":"","up":""})"},
      {"hysteria2://u:p%2Fq@h2.example:8443#h2b",
       R"({"name":"h2b","type":"hysteria2","server":"h2.example","port":"8443","obfs":"",
           "obfs-password":"","sni":"","skip-cert-verify":false,"password":"u:p%2Fq",
           "fingerprint":"","down":"","up":""})"},
      {"tuic://uuid:pw@tu.example:443?congestion_control=bbr&alpn=h3&disable_sni=1"
       "&udp_relay_mode=quic#tu",
       R"({"name":"tu","type":"tuic","server":"tu.example","port":"443","udp":true,"uuid":"uuid",
           "password":"pw","congestion-controller":"bbr","alpn":["h3"],"disable-sni":true,
           "udp-relay-mode":"quic"})"},
      {"tuic://tok@tu.example:443#tv4",
       R"({"name":"tv4","type":"tuic","server":"tu.example","port":"443","udp":true,
           "token":"tok"})"},
      // SOCKS and HTTP: a TLS proxy is verified unless the link says otherwise.
      {"socks5://u:p@127.0.0.1:1080#office",
       R"({"name":"office","type":"socks5","server":"127.0.0.1","port":"1080","username":"u",
           "password":"p","skip-cert-verify":true})"},
      {"socks://dTpw@s.example:1080",
       R"({"name":"s.example:1080","type":"socks5","server":"s.example","port":"1080",
           "username":"u","password":"p","skip-cert-verify":true})"},
      {"socks5://s.example#noport", ""},
      {"https://u:p@p.example:443#tls",
       R"({"name":"tls","type":"http","server":"p.example","port":"443","username":"u",
           "password":"p","skip-cert-verify":false,"tls":true})"},
      {"https://p.example:443?insecure=1#tls-insecure",
       R"({"name":"tls-insecure","type":"http","server":"p.example","port":"443","username":"",
           "password":"","skip-cert-verify":true,"tls":true})"},
      // AnyTLS and mieru.
      {"anytls://pw@a.example:443?sni=s&insecure=1",
       R"({"name":"a.example:443","type":"anytls","server":"a.example","port":"443",
           "username":"pw","password":"pw","sni":"s","fingerprint":"","skip-cert-verify":true,
           "udp":true})"},
      {"mierus://u:p@m.example?port=3000&protocol=TCP&multiplexing=MULTIPLEXING_LOW#mi",
       R"({"name":"mi:3000/TCP","type":"mieru","server":"m.example","transport":"TCP","udp":true,
           "username":"u","password":"p","port":3000,"multiplexing":"MULTIPLEXING_LOW"})"},
      // Not links, or unknown kinds.
      {"  ss://YWVzLTEyOC1nY206cGFzcw@h:1#lead", ""},
      {"ftp://h:1", ""},
      {"just text", ""},
  };
  for (const auto& c : cases) {
    auto got = Convert(c.link);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.link << " gave " << (got.empty() ? "" : got[0].dump());
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.link;
    EXPECT_EQ(got[0], nlohmann::json::parse(c.want)) << c.link << "\n got " << got[0].dump();
  }
}

TEST(ConvertsV2Ray, SubscriptionBodiesNamesAndErrors) {
  const std::string links =
      "socks5://127.0.0.1:1#A\r\nhttp://127.0.0.1:2#A\r\n\r\nhttps://127.0.0.1:3#A  \r\n"
      "socks5://127.0.0.1:4#A-01\n";
  auto check = [](const std::vector<nlohmann::json>& got, const std::string& how) {
    std::vector<std::string> names;
    for (const auto& m : got) names.push_back(m["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "A-01", "A-02", "A-01"})) << how;
  };
  check(Convert(links), "plain");
  // Base64 of the whole body, padded, unpadded and wrapped at 76 columns with CRLF.
  const std::string padded =
      "c29ja3M1Oi8vMTI3LjAuMC4xOjEjQQ0KaHR0cDovLzEyNy4wLjAuMToyI0ENCg0KaHR0"
      "cHM6Ly8xMjcuMC4wLjE6MyNBICANCnNvY2tzNTovLzEyNy4wLjAuMTo0I0EtMDEK";
  check(Convert(padded), "padded");
  check(Convert(padded.substr(0, 76) + "\r\n" + padded.substr(76) + "\r\n"), "wrapped");

  // Mieru: one map per port and protocol; mismatched lists skip the line.
  auto mieru = Convert("mierus://u:p@m?port=2000-2010&port=3000&protocol=TCP&protocol=UDP");
  ASSERT_EQ(mieru.size(), 2u);
  EXPECT_EQ(mieru[0]["port-range"], "2000-2010");
  EXPECT_FALSE(mieru[0].contains("port"));
  EXPECT_EQ(mieru[1]["port"], 3000);
  EXPECT_EQ(mieru[1]["name"], "m:3000/UDP");
  EXPECT_TRUE(Convert("mierus://u:p@m?port=1&port=2&protocol=TCP").empty());

  for (const char* bad : {"", "\n\n", "ftp://x\nplain", "c29ja3M1Oi8vMTI3LjAuMC4xOjEjQQ"}) {
    auto r = ConvertsV2Ray(bad);
    // The last one is URL-safe-free base64 of a link without its line end: it is unwrapped.
    if (std::string_view(bad).starts_with("c29")) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "convert v2ray subscribe error: format invalid");
  }
  // A URL-safe body is not unwrapped at the top level.
  EXPECT_FALSE(ConvertsV2Ray("c29ja3M1Oi8vMTI3LjAuMC4xOjEjQT8-").ok());
}

TEST(Base64, TheThreeDecoders) {
  EXPECT_EQ(*TryDecodeBase64("aGk"), "hi");        // raw standard
  EXPECT_EQ(*TryDecodeBase64("aGk="), "hi");       // padded standard
  EXPECT_EQ(*TryDecodeBase64("-_8"), "\xfb\xff");  // raw URL-safe
  EXPECT_EQ(TryDecodeBase64("a").error().Text(), "invalid base64-encoded string");
  EXPECT_EQ(*TryDecodeBase64Bytes("aGk="), "hi");
  EXPECT_FALSE(TryDecodeBase64Bytes("-_8").ok());
  EXPECT_FALSE(DecodeBase64("aGk", B64::Std, true));
  EXPECT_FALSE(DecodeBase64("aGk=", B64::Std, false));
  EXPECT_EQ(URLSafe("a+b/c"), "a-b_c");
}

TEST(URL, HostileAndEdgeForms) {
  for (const char* bad : {"ss://h:1x", "ss://h:%zz", "ss://[::1", "x\x01://h", "://h", "ss:/h",
                          "ss://u%@h:1", "ss://h:1#%"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
  auto u = ParseURL("s://us%20er:p:w@[::1]:80/a%2Fb?k=v+w&k=2&bad=%zz;x#fr%21");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "80");
  EXPECT_EQ(*u->user, "us er");
  EXPECT_EQ(*u->password, "p:w");
  EXPECT_EQ(u->UserInfoText(), "us%20er:p%3Aw");
  EXPECT_EQ(u->fragment, "fr!");
  EXPECT_EQ(u->QueryValues().Get("k"), "v w");
  EXPECT_EQ(u->QueryValues().All("k").size(), 2u);
  EXPECT_FALSE(u->QueryValues().Has("bad"));
}

TEST(Random, HostsAndUserAgents) {
  std::set<std::string> hosts;
  for (int i = 0; i < 20; ++i) {
    const std::string h = RandHost();
    EXPECT_EQ(h.substr(3, 3), "---") << h;
    EXPECT_EQ(h[8], '-') << h;
    hosts.insert(h);
  }
  EXPECT_GT(hosts.size(), 15u);
  std::map<std::string, std::vector<std::string>> header{{"User-Agent", {"mine"}}};
  SetUserAgent(header);
  EXPECT_EQ(header["User-Agent"], std::vector<std::string>{"mine"});
  header["User-Agent"] = {""};
  SetUserAgent(header);
  EXPECT_TRUE(header["User-Agent"][0].starts_with("Mozilla/5.0 ("));
}

}  // namespace
}  // namespace torvane::convert::convert_test
