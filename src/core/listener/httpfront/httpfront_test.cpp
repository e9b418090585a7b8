/*
 * Checks the front's path rules directly, then drives the front inside running VMess, Trojan and
 * VLESS servers on loopback. A typical test builds settings with the helpers, starts a server on a
 * DirectTunnel, reads back the port it got, and sends bytes from a client through front, protocol
 * handler and tunnel to a local echo server. The tunnel keeps a record per stream, and the tests
 * read user, type and order from those records. That makes the sequence matter: a server must be
 * up before its port is asked for, streams run one after another where records are checked by
 * index, and the record count is asserted before any index is used.
 */
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/httpfront/echo_front_test.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/listener.h"
#include "core/listener/local/local.h"
#include "core/listener/trojan/trojan.h"
#include "core/listener/vless/vless.h"
#include "core/listener/vmess/vmess.h"
#include "core/transport/socks5/socks5.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/echo.h"
#include "testing/peer.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::listener::httpfront::httpfront_test {
namespace {

using echo_front_test::Serving;
using echo_front_test::WithLeaf;

using torvane::testing::Bytes;
namespace outbound = adapter::outbound;

// One id serves as the "aead-user" of the VMess servers, as the VLESS user and as the id the
// clients dial with, so changing it here changes both ends together.
constexpr const char* kUUID = "5a1b0c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";

using echo_front_test::ExpectEcho;
using echo_front_test::Leaf;

// The two users cover both kinds of VMess id: "aead-user" has a real UUID and alter id 0,
// "legacy-user" has alter id 16 and plain text that is no UUID, so a foreign client has to derive
// its id with utils::UUIDMap. Tests look the users up by these names in the tunnel's records.
config::VmessServer VmessSettings(bool tls, std::string ws_path = "/ws") {
  auto s = Serving<config::VmessServer>(
      {{"aead-user", kUUID, 0}, {"legacy-user", "legacy word", 16}}, std::move(ws_path));
  return tls ? WithLeaf(s) : s;
}

// The path ends in "/", which makes it a subtree: clients below it, such as "/tj/sub" and
// "/tj/v2", reach the same route. Without the slash both would get 404.
config::TrojanServer TrojanSettings() {
  return WithLeaf(Serving<config::TrojanServer>({{"alice", "alice-pass"}}, "/tj/"));
}

template <typename L>
uint16_t PortOf(const L& l) {
  // Takes the port from the first bound address, so the server must be started and have at least
  // one address. Settings that listen on port 0 have no usable number before that.
  return l->AddrList().front().AddrPort().Port();
}

using torvane::testing::Target;

// Each row gives both answers for one pair of pattern and path, as a path can fail the match and
// still carry early data: "/wsaGk" is not "/ws", but the rest "aGk" is valid unpadded Base64. For
// "/ws/a" the rest is "/a", and "/" is outside the URL alphabet, so it is neither.
TEST(HttpFront, PathRules) {
  struct {
    std::string pattern, path;
    bool match;
    std::optional<std::string> early;
  } cases[] = {
      {"/ws", "/ws", true, std::nullopt},
      {"/ws", "/ws/", false, std::nullopt},
      {"/ws", "/wsx", false, std::nullopt},  // "x" is one Base64 digit: not early data
      {"/ws", "/wsaGk", false, "aGk"},
      {"/ws", "/ws/a", false, std::nullopt},
      {"/ws/", "/ws/", true, std::nullopt},
      {"/ws/", "/ws/deep/er", true, std::nullopt},
      {"/ws/", "/ws", false, std::nullopt},
      {"/ws/", "/ws/aGk", true, std::nullopt},  // a subtree takes no early data from the path
      {"/", "/anything", true, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern + " " + tc.path);
    EXPECT_EQ(MatchPath(tc.pattern, tc.path), tc.match);
    auto early = EarlyDataInPath(tc.pattern, tc.path);
    // Stops the test when only one side has a value; past this point a value in early means that
    // tc.early has one too, so both can be dereferenced below.
    ASSERT_EQ(early.has_value(), tc.early.has_value());
    if (early) EXPECT_EQ(*early, *tc.early);
  }
  // The handler can be empty because the path is refused and no connection is ever served.
  EXPECT_EQ(Front::New("ws", nullptr).error().Text(), "ws-path \"ws\" must begin with \"/\"");
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // The server passes the front's message on unchanged, so a user sees the same text whichever way
  // the path was configured.
  EXPECT_EQ(vmess::New(VmessSettings(false, "ws"), tunnel).error().Text(),
            "ws-path \"ws\" must begin with \"/\"");
}

// The "ws-path" key of the listeners entries: the front answers on the entry's port, and a path
// without its leading slash fails the start.
TEST(HttpFront, ListenerEntries) {
  // The YAML result is dereferenced unchecked, so the text handed in must be well-formed; only
  // ParseListener's own result is left to the caller.
  auto parse = [](std::string text) { return ParseListener(*yaml::Parse(text)); };
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto bad = parse(std::string("{type: vmess, name: v, listen: 127.0.0.1, port: 0, ws-path: ws, "
                               "users: [{username: a, uuid: ") +
                   kUUID + "}]}");
  // Parsing accepts the bad path. The rule is applied when the entry starts to listen, so the
  // error comes from Listen and not from here.
  ASSERT_TRUE(bad.ok()) << bad.error().Text();
  EXPECT_EQ((*bad)->Listen(tunnel).Text(), "ws-path \"ws\" must begin with \"/\"");
  for (const std::string type : {"vmess", "trojan"}) {
    SCOPED_TRACE(type);
    const std::string users = type == "vmess" ? std::string("[{username: a, uuid: ") + kUUID + "}]"
                                              : "[{username: a, password: p}]";
    // The Trojan entry is given no certificate here and has to allow running in the clear; the
    // VMess entry needs no such key.
    const std::string insecure = type == "trojan" ? "allow-insecure: true, " : "";
    auto entry = parse("{type: " + type + ", name: e, listen: 127.0.0.1, port: 0, " + insecure +
                       "ws-path: /front, users: " + users + "}");
    ASSERT_TRUE(entry.ok()) << entry.error().Text();
    ASSERT_FALSE((*entry)->Listen(tunnel));
    const std::string address = (*entry)->Address();
    const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    // Both requests carry the same upgrade headers, so the path alone decides between 101 and 404.
    for (auto [path, status] : {std::pair<std::string, std::string>{"/front", "HTTP/1.1 101"},
                                {"/elsewhere", "HTTP/1.1 404"}}) {
      auto c = torvane::testing::Connect(port);
      c->Write(Bytes("GET " + path + " HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n"));
      std::string pending;
      // Twelve characters cover the version, a space and the three-digit status, as in "HTTP/1.1
      // 101"; the reason phrase is left out of the comparison. An empty answer gives an empty
      // string and fails the check without throwing.
      EXPECT_EQ(torvane::testing::ReadUntil(*c, "\r\n", pending).substr(0, 12), status) << path;
      c->Close();
    }
    EXPECT_FALSE((*entry)->Close());
  }
}

// Our VMess, Trojan and VLESS adapters with network: ws to our servers' fronts, plain and over TLS,
// with early data in the header and in the path, and the HTTP-upgrade variant.
TEST(HttpFront, OurClientsToOurServers) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto vm_plain = vmess::New(VmessSettings(false), tunnel);
  auto vm_tls = vmess::New(VmessSettings(true), tunnel);
  auto tj_tls = trojan::New(TrojanSettings(), tunnel);
  ASSERT_TRUE(vm_plain.ok() && vm_tls.ok() && tj_tls.ok());
  struct Case {
    std::string name;
    bool tls;
    std::string path;
    int max_early = 0;  // set without a header name: the early data rides on the path
    bool upgrade = false;
  };
  // Early data is asked for in two ways: "ed" in the path's query, or max_early without a header
  // name. In the second form up to 30 bytes become 40 Base64 digits behind "/ws", which the server
  // must split off again. The rows' number fixes where the Trojan and VLESS records are found
  // below.
  const std::vector<Case> cases = {
      {"ws", false, "/ws"},
      {"ws over TLS", true, "/ws"},
      {"early data in the header", true, "/ws?ed=2048"},
      {"early data in the path", false, "/ws", 30},
      {"HTTP upgrade", false, "/ws", 0, true},
      {"HTTP upgrade with early data, over TLS", true, "/ws?ed=256", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("vmess " + c.name);
    // The server is picked by the same flag that sets the client's TLS, since each of the two
    // servers speaks only one of the forms.
    auto o = torvane::testing::LoopbackVmess("vmess-ws", PortOf(c.tls ? *vm_tls : *vm_plain), kUUID,
                                             c.tls);
    o.Network = "ws";
    o.WSOpts.Path = c.path;
    o.WSOpts.MaxEarlyData = c.max_early;
    o.WSOpts.V2rayHttpUpgrade = c.upgrade;
    auto client = outbound::NewVmess(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto conn = (*client)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ExpectEcho(**conn);
    (*conn)->Close();
  }
  {
    SCOPED_TRACE("trojan over TLS");
    auto o = torvane::testing::LoopbackTrojan("trojan-ws", PortOf(*tj_tls), "alice-pass");
    o.Network = "ws";
    o.WSOpts.Path = "/tj/sub?ed=512";  // a path under the server's subtree
    auto client = outbound::NewTrojan(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto conn = (*client)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ExpectEcho(**conn);
    (*conn)->Close();
  }
  // VLESS: our adapter over ws and TLS to our server's front.
  config::VlessServer vs;
  vs.Enable = true;
  vs.Listen = "127.0.0.1:0";
  vs.Users = {{"vless-user", kUUID, ""}};
  vs.WsPath = "/vl";
  vs.Certificate = Leaf().cert;
  vs.PrivateKey = Leaf().key;
  auto vl_tls = vless::New(vs, tunnel);
  ASSERT_TRUE(vl_tls.ok()) << vl_tls.error().Text();
  {
    SCOPED_TRACE("vless over ws and TLS");
    auto o = torvane::testing::LoopbackVless("vless-ws", PortOf(*vl_tls), kUUID, true);
    o.Network = "ws";
    o.WSOpts.Path = "/vl?ed=2048";
    auto client = outbound::NewVless(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto conn = (*client)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ExpectEcho(**conn);
    (*conn)->Close();
  }
  // Six VMess rows, then one Trojan and one VLESS stream make eight records. The streams ran one
  // after another, so index 6 is Trojan and the last, index 7, is VLESS. A stream added above
  // shifts these positions.
  auto records = tunnel->WaitRecords(cases.size() + 2);
  ASSERT_EQ(records.size(), cases.size() + 2);
  EXPECT_EQ(records.front().InUser, "aead-user");
  EXPECT_EQ(records.front().InName, "DEFAULT-VMESS");
  EXPECT_EQ(records[cases.size()].InUser, "alice");
  EXPECT_EQ(records[cases.size()].Type, constant::Type::TROJAN);
  EXPECT_EQ(records.back().InUser, "vless-user");
  EXPECT_EQ(records.back().Type, constant::Type::VLESS);
  EXPECT_FALSE((*vl_tls)->Close());
  EXPECT_FALSE((*vm_plain)->Close());
  EXPECT_FALSE((*vm_tls)->Close());
  EXPECT_FALSE((*tj_tls)->Close());
}

// v2ray's VMess outbound with network ws, plain and over TLS, to our VMess server's front, and
// its Trojan outbound over WebSocket and TLS to our Trojan server's front.
TEST(HttpFront, FromV2rayOutbound) {
  if (!torvane::testing::HaveProgram("v2ray"))
    TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto plain = vmess::New(VmessSettings(false), tunnel);
  auto secured = vmess::New(VmessSettings(true), tunnel);
  ASSERT_TRUE(plain.ok() && secured.ok());
  struct Case {
    bool tls;
    int alter_id;
    std::string security;
  };
  for (const Case& c : {Case{false, 0, "aes-128-gcm"}, Case{true, 0, "chacha20-poly1305"},
                        Case{true, 16, "aes-128-cfb"}}) {
    SCOPED_TRACE((c.tls ? "tls " : "plain ") + c.security);
    // v2ray is configured with a UUID, while the server's legacy user is plain text. Mapping the
    // text here gives v2ray the id that the server must derive for itself, so the case fails if
    // the two derivations differ.
    const std::string id = c.alter_id ? utils::UUIDMap("legacy word").String() : kUUID;
    // The first piece leaves the "streamSettings" object open so that the TLS keys can be added
    // inside it; the final "}" closes it in both cases.
    const std::string stream =
        std::string(R"("streamSettings":{"network":"ws","wsSettings":{"path":"/ws"})") +
        (c.tls
             ? R"(,"security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true})"
             : "") +
        "}";
    torvane::testing::Peer peer("v2ray");
    // The config is written inside the callback because the port for v2ray's SOCKS inbound is
    // known only there. Test traffic enters at that port and leaves through the VMess outbound
    // towards our server.
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) +
              R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"protocol":"vmess","settings":)"
              R"({"vnext":[{"address":"127.0.0.1","port":)" +
              std::to_string(PortOf(c.tls ? *secured : *plain)) + R"(,"users":[{"id":")" + id +
              R"(","alterId":)" + std::to_string(c.alter_id) + R"(,"security":")" + c.security +
              R"("}]}]},)" + stream + "}]}");
      return std::vector<std::string>{"v2ray", "-config", config};
    })) << peer.Output();
    auto conn = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer.Port()));
    ASSERT_TRUE(conn.ok());
    (*conn)->SetDeadline(After(std::chrono::seconds(10)));
    auto target = transport::socks5::ParseAddr(echo.Address());
    // The ten-second deadline covers this handshake only. It is lifted afterwards so that it
    // cannot cut the echo short.
    ASSERT_TRUE(
        transport::socks5::ClientHandshake(**conn, target, transport::socks5::kCmdConnect, nullptr)
            .ok());
    (*conn)->SetDeadline(kNoDeadline);
    ExpectEcho(**conn);
    (*conn)->Close();
    // HasFailure looks at the whole test so far, so once one case has failed, later cases print
    // their v2ray output as well.
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
  {  // its Trojan outbound over WebSocket and TLS to our Trojan server's front
    // Uses the same tunnel as the VMess cases, so this stream becomes the fourth record, index 3.
    auto tj = trojan::New(TrojanSettings(), tunnel);
    ASSERT_TRUE(tj.ok());
    torvane::testing::Peer peer("v2ray");
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) +
              R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"protocol":"trojan",)"
              R"("settings":{"servers":[{"address":"127.0.0.1","port":)" +
              std::to_string(PortOf(*tj)) +
              R"(,"password":"alice-pass"}]},"streamSettings":{"network":"ws","wsSettings":)"
              R"({"path":"/tj/v2"},"security":"tls","tlsSettings":{"serverName":"localhost",)"
              R"("allowInsecure":true}}}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    })) << peer.Output();
    auto conn = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer.Port()));
    ASSERT_TRUE(conn.ok());
    (*conn)->SetDeadline(After(std::chrono::seconds(10)));
    ASSERT_TRUE(transport::socks5::ClientHandshake(**conn,
                                                   transport::socks5::ParseAddr(echo.Address()),
                                                   transport::socks5::kCmdConnect, nullptr)
                    .ok());
    (*conn)->SetDeadline(kNoDeadline);
    ExpectEcho(**conn);
    (*conn)->Close();
    if (HasFailure()) ADD_FAILURE() << peer.Output();
    (*tj)->Close();
  }
  // Three VMess cases and one Trojan stream. Index 2 is the case with alter id 16, which must be
  // credited to "legacy-user" and not to the first user.
  auto records = tunnel->WaitRecords(4);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].InUser, "aead-user");
  EXPECT_EQ(records[2].InUser, "legacy-user");
  EXPECT_EQ(records[3].InUser, "alice");
  (*plain)->Close();
  (*secured)->Close();
}

// Hostile clients of the front: requests it does not serve get an HTTP answer and nothing
// reaches the tunnel; an unmasked frame after the upgrade is refused with close 1002; a
// thousand idle connections (silent, or stopping in the middle of a request head) are closed
// once the handshake time has passed, while a real client is served meanwhile.
TEST(HttpFront, HostileClients) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = vmess::New(VmessSettings(false), tunnel);
  ASSERT_TRUE(l.ok());
  const uint16_t port = PortOf(*l);
  struct {
    std::string name, request, status;
  } cases[] = {
      // (The server closes after an answer to a request that asks for it.)
      {"another path", "GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
      {"a trailing slash",
       "GET /ws/ HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
      {"a path behind the path", "GET /ws/aGk HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
      {"bad escape", "GET /w%zz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400"},
      {"no Host", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 400"},
      // No end of head: the server reads every byte before it answers.
      {"huge head", "GET /ws HTTP/1.1\r\nHost: a\r\nX: " + std::string(65600, 'x'), "HTTP/1.1 431"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = torvane::testing::Connect(port);
    c->Write(Bytes(tc.request));
    // Reads until the server closes, so a row whose connection stayed open after the answer would
    // hold the test here. This is why the 404 rows ask for "Connection: close".
    EXPECT_EQ(torvane::testing::ReadAll(*c).substr(0, 12), tc.status);
    c->Close();
  }
  {  // an upgraded client that sends an unmasked frame
    auto c = torvane::testing::Connect(port);
    c->Write(
        Bytes("GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    std::string pending;
    // Bytes that arrived behind the response head stay in pending; they are put in front of the
    // later reads so that no part of a frame is lost.
    EXPECT_EQ(torvane::testing::ReadUntil(*c, "\r\n\r\n", pending).substr(0, 12), "HTTP/1.1 101");
    // 0x82 is a final binary frame and 0x02 a length of two with the mask bit, 0x80, clear.
    // WebSocket requires clients to mask their frames, so the server must refuse this one.
    c->Write(std::vector<uint8_t>{0x82, 0x02, 'h', 'i'});
    std::string answer = pending + torvane::testing::ReadAll(*c);
    // A close frame needs two header bytes and two for the code; with fewer, the indexing and
    // substr below would run past the end.
    ASSERT_GE(answer.size(), 4u);
    // 0x88 is the final-frame bit with opcode 8, close. Server frames are unmasked and a close
    // payload is short, so the code starts at offset 2: 0x03ea is 3 * 256 + 234 = 1002.
    EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x88);
    EXPECT_EQ(answer.substr(2, 2), "\x03\xea");  // 1002, with the reason behind it
    c->Close();
  }

  // The time is read as each connection is accepted.
  local::SetInboundHandshakeTimeout(std::chrono::seconds(2));
  // The handshake time is shared by the whole process. Restoring it in a destructor also works
  // when a failed ASSERT leaves the test early; otherwise later tests would run with two seconds.
  struct Restore {
    ~Restore() { local::SetInboundHandshakeTimeout(local::kInboundHandshakeTimeout); }
  } restore;
  auto shortened = vmess::New(VmessSettings(false), tunnel);
  ASSERT_TRUE(shortened.ok());
  const uint16_t idle_port = PortOf(*shortened);
  std::vector<net::ConnPtr> idle;
  for (int i = 0; i < 1000; ++i) {
    auto c = torvane::testing::Connect(idle_port);
    ASSERT_TRUE(c) << i;
    // Odd connections stop inside a header name, even ones send nothing, which gives 500 of each
    // kind.
    if (i % 2) c->Write(Bytes("GET /ws HTTP/1.1\r\nHost: a\r\nUpgr"));
    // Keeping the connections in the vector holds them open from this side, so the end seen later
    // is the server's doing.
    idle.push_back(std::move(c));
  }
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto o = torvane::testing::LoopbackVmess("vmess-ws", idle_port, kUUID, false);
  o.Cipher = "none";
  o.Network = "ws";
  o.WSOpts.Path = "/ws";
  auto client = outbound::NewVmess(o);
  ASSERT_TRUE(client.ok());
  auto conn = (*client)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ExpectEcho(**conn);
  // The handshake time does not reach into the relay of an upgraded stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The 2.5 s pause is longer than the two-second handshake time, so a deadline left on the stream
  // after the upgrade would break this second echo.
  ExpectEcho(**conn);
  // The server ends each of them (a cut request head is answered 400 first).
  for (auto& c : idle) {
    // The limit is far above the handshake time and serves only to tell a closed connection from
    // one left open.
    c->SetReadDeadline(After(std::chrono::seconds(20)));
    Error err;
    // Drains whatever the server sent, such as the 400 for a cut head, until a read fails. A clean
    // end and a reset are both accepted; only a timeout counts as a failure.
    while (!err) {
      uint8_t b[256];
      err = c->Read(b).err;
    }
    ASSERT_FALSE(err.Timeout()) << "an idle client was not closed";
    c->Close();
  }
  (*conn)->Close();
  // Both servers share this tunnel, and both echoes used one stream, so exactly one record shows
  // that no refused request or idle connection got through.
  EXPECT_EQ(tunnel->WaitRecords(1).size(), 1u);
  (*l)->Close();
  (*shortened)->Close();
}

}  // namespace
}  // namespace torvane::listener::httpfront::httpfront_test
