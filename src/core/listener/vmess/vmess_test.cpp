#include "core/listener/vmess/vmess.h"

#include <gtest/gtest.h>

#include <future>

#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/json.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/listener.h"
#include "core/listener/vmess/v2ray_mux_test.h"
#include "core/transport/socks5/socks5.h"
#include "testing/bytes.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/udp_echo.h"

namespace torvane::listener::vmess::vmess_test {
namespace {

using torvane::testing::Bytes;
namespace outbound = adapter::outbound;

constexpr const char* kUUID = "5a1b0c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";

config::VmessServer Settings(bool tls = false) {
  config::VmessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"aead-user", kUUID, 0}, {"legacy-user", "legacy word", 16}};
  if (tls) {
    static const tls::testpki::PKI pki;
    static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
    s.Certificate = leaf.cert;
    s.PrivateKey = leaf.key;
  }
  return s;
}

uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

using torvane::testing::Target;

struct ClientCase {
  std::string uuid;
  int alter_id;
  std::string cipher;
  bool tls = false;
  bool padding = false;
  bool auth_length = false;
};

std::shared_ptr<outbound::Vmess> Client(uint16_t port, const ClientCase& c) {
  outbound::VmessOption o;
  o.Name = "vmess-client";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = c.uuid;
  o.AlterID = c.alter_id;
  o.Cipher = c.cipher;
  o.UDP = true;
  o.TLS = c.tls;
  o.SkipCertVerify = true;
  o.ServerName = "localhost";
  o.GlobalPadding = c.padding;
  o.AuthenticatedLength = c.auth_length;
  auto v = outbound::NewVmess(o);
  EXPECT_TRUE(v.ok()) << v.error().Text();
  return v.ok() ? *v : nullptr;
}

void ExpectTcpEcho(outbound::Vmess& client, const torvane::testing::Server& echo) {
  torvane::testing::ExpectTcpEchoThrough(client, echo.Address(), 150000, 11);
}

void ExpectUdpEcho(outbound::Vmess& client, const torvane::testing::UdpEcho& udp) {
  torvane::testing::ExpectUdpEchoThrough(client, udp, torvane::testing::Datagrams({1, 1200, 3000}),
                                         false);
}

// Our adapter to our server: AEAD and legacy headers, every body security, padding and
// authenticated length, plain and over TLS; the user's name reaches the metadata.
TEST(VmessServer, OurClientToOurServer) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  auto plain = New(Settings(), tunnel);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  auto secured = New(Settings(true), tunnel);
  ASSERT_TRUE(secured.ok()) << secured.error().Text();
  const std::vector<ClientCase> cases = {
      {kUUID, 0, "aes-128-gcm"},
      {kUUID, 0, "chacha20-poly1305", false, true, true},
      {kUUID, 0, "none"},
      {kUUID, 0, "zero"},
      {kUUID, 0, "auto", true},
      {"legacy word", 16, "aes-128-cfb"},
      {"legacy word", 16, "aes-128-gcm", true, true},
      {"legacy word", 0, "chacha20-poly1305"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " alterId " + std::to_string(c.alter_id) + (c.tls ? " tls" : ""));
    auto client = Client(PortOf(c.tls ? *secured : *plain), c);
    ExpectTcpEcho(*client, echo);
    ExpectUdpEcho(*client, udp);
  }
  auto records = tunnel->WaitRecords(2);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front().InName, "DEFAULT-VMESS");
  EXPECT_EQ(records.front().InUser, "aead-user");
  EXPECT_EQ(records.front().Type, constant::Type::VMESS);
  EXPECT_EQ(records.back().InUser, "legacy-user");
  (*plain)->Close();
  (*secured)->Close();
}

// The top-level "vmess-config" server: a URL gives a one-user server (alter ID 1) that the
// adapter reaches; the same text keeps it, an empty text closes it.
TEST(VmessServer, TopLevelConfigServer) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  const uint16_t port = torvane::testing::ReservePort();
  const std::string text =
      std::string("vmess://top:") + kUUID + "@127.0.0.1:" + std::to_string(port);
  ReCreateVmess(text, tunnel);
  ASSERT_EQ(GetPorts().VmessConfig, text);
  ExpectTcpEcho(*Client(port, {kUUID, 1, "aes-128-gcm"}), echo);
  ReCreateVmess(text, tunnel);  // unchanged settings: the running server stays
  ExpectTcpEcho(*Client(port, {kUUID, 0, "chacha20-poly1305"}), echo);
  auto records = tunnel->WaitRecords(2);
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records.front().InName, "DEFAULT-VMESS");
  EXPECT_EQ(records.front().InUser, "top");
  ReCreateVmess("", tunnel);
  EXPECT_EQ(GetPorts().VmessConfig, "");
  EXPECT_FALSE(net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port)).ok());
}

// A wrong UUID, garbage and a silent client get no byte back; nothing reaches the tunnel.
TEST(VmessServer, StrangersGetNothing) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok());
  for (const ClientCase& c : {ClientCase{"0a1b0c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d", 0, "aes-128-gcm"},
                              ClientCase{"another word", 16, "aes-128-gcm"}}) {
    auto client = Client(PortOf(*l), c);
    torvane::testing::ExpectRefusedThrough(*client, echo.Address());
  }
  for (size_t n : {1u, 16u, 200u, 3000u}) {
    auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(PortOf(*l)));
    ASSERT_TRUE(c.ok());
    (*c)->Write(std::vector<uint8_t>(n, 0x42));
    (*c)->CloseWrite();
    uint8_t b[16];
    (*c)->SetReadDeadline(After(seconds(5)));
    auto r = (*c)->Read(b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err && !r.err.Timeout());
  }
  EXPECT_TRUE(tunnel->WaitRecords(0).empty());
  (*l)->Close();
}

TEST(VmessServer, SettingsTextAndURL) {
  auto j = ParseJson(Settings().String());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["Users"][1]["AlterID"], 16);
  EXPECT_EQ((*j)["Users"][0]["UUID"], kUUID);
  EXPECT_TRUE((*j).contains("mux-option"));
  auto u = ParseVmessURL("vmess://me:" + std::string(kUUID) + "@127.0.0.1:1234,127.0.0.1:1235");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(std::get<0>(*u), "127.0.0.1:1234,127.0.0.1:1235");
  EXPECT_EQ(std::get<1>(*u), "me");
  EXPECT_EQ(std::get<2>(*u), kUUID);
  auto bare = ParseVmessURL("vmess://127.0.0.1:1234");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(std::get<1>(*bare), "");
  EXPECT_EQ(std::get<2>(*bare), "");
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  config::VmessServer bad = Settings();
  bad.Users[0].AlterID = 70000;
  EXPECT_FALSE(New(bad, tunnel).ok());
  config::VmessServer none = Settings();
  none.Users.clear();  // a server without users refuses every connection
  auto empty = New(none, tunnel);
  ASSERT_TRUE(empty.ok());
  (*empty)->Close();
}

// The "vmess" and "trojan" kinds of the "listeners" list: required keys, equality by record,
// and Listen starting the server on every port of the entry.
TEST(VmessServer, ListenerKinds) {
  auto parse = [](std::string text) { return ParseListener(*yaml::Parse(text)); };
  EXPECT_FALSE(parse("{type: vmess, name: v, port: 0}").ok());  // no users
  EXPECT_FALSE(parse("{type: vmess, name: v, port: 0, users: [{username: a}]}").ok());
  EXPECT_FALSE(parse("{type: trojan, name: t, port: 0}").ok());
  auto empty = parse("{type: vmess, name: v, listen: 127.0.0.1, port: 0, users: []}");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  const std::string users =
      "[{username: a, uuid: " + std::string(kUUID) + "}, {username: b, uuid: word, alterId: 4}]";
  auto v1 = parse("{type: vmess, name: v, listen: 127.0.0.1, port: 0, users: " + users + "}");
  auto v2 = parse("{users: " + users + ", port: 0, listen: 127.0.0.1, name: v, type: vmess}");
  ASSERT_TRUE(v1.ok() && v2.ok());
  EXPECT_TRUE((*v1)->Config()->Equal(*(*v2)->Config()));
  EXPECT_FALSE((*v1)->Config()->Equal(*(*empty)->Config()));
  EXPECT_EQ((*v1)->Address(), "");
  EXPECT_FALSE((*v1)->Close());  // never listened: nothing to do
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  ASSERT_FALSE((*v1)->Listen(tunnel));
  EXPECT_NE((*v1)->Address().find("127.0.0.1:"), std::string::npos);
  EXPECT_FALSE((*v1)->Close());

  auto plain = parse("{type: trojan, name: t, listen: 127.0.0.1, port: 0, users: [{password: p}]}");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ((*plain)->Listen(tunnel).Text(),
            "disallow using Trojan without both certificates/reality/ss/allow-insecure config");
  auto insecure = parse(
      "{type: trojan, name: t, listen: 127.0.0.1, port: 0, allow-insecure: true, users: "
      "[{password: p}]}");
  ASSERT_TRUE(insecure.ok());
  EXPECT_FALSE((*insecure)->Config()->Equal(*(*plain)->Config()));
  ASSERT_FALSE((*insecure)->Listen(tunnel));
  EXPECT_NE((*insecure)->Address().find("127.0.0.1:"), std::string::npos);
  EXPECT_FALSE((*insecure)->Close());
}

// v2ray's VMess outbound (its SOCKS inbound) to our server, AEAD and legacy, for each of the
// securities it offers.
TEST(VmessServer, FromV2rayOutbound) {
  if (!torvane::testing::HaveProgram("v2ray"))
    TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  struct Case {
    std::string id;
    int alter_id;
    std::string security;
  };
  const std::vector<Case> cases = {
      {kUUID, 0, "aes-128-gcm"},
      {kUUID, 0, "chacha20-poly1305"},
      {kUUID, 0, "none"},
      {kUUID, 0, "zero"},
      {kUUID, 0, "auto"},
      {"legacy word", 16, "aes-128-cfb"},
      {"legacy word", 16, "aes-128-gcm"},
      {"legacy word", 16, "chacha20-poly1305"},
      {"legacy word", 16, "none"},
  };
  // v2ray takes only UUID text: a word is given as its name-based UUID.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security + " alterId " + std::to_string(c.alter_id));
    const std::string id = c.id == kUUID ? c.id : utils::UUIDMap(c.id).String();
    torvane::testing::Peer peer("v2ray");
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) +
              R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"protocol":"vmess","settings":)"
              R"({"vnext":[{"address":"127.0.0.1","port":)" +
              std::to_string(PortOf(*l)) + R"(,"users":[{"id":")" + id + R"(","alterId":)" +
              std::to_string(c.alter_id) + R"(,"security":")" + c.security + R"("}]}]}}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    })) << peer.Output();
    torvane::testing::ExpectEchoViaSocks5(peer.Port(), echo.Address(), 90000, 'M');
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
  (*l)->Close();
}

// v2ray's VMess outbound with its multiplexing on, AEAD and legacy: TCP and UDP sub-streams.
TEST(VmessServer, FromV2rayOutboundWithMux) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  const size_t tasks_before = GetTaskStats().running;
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  for (const auto& [id, alter_id] : std::vector<std::pair<std::string, int>>{
           {kUUID, 0}, {utils::UUIDMap("legacy word").String(), 16}}) {
    SCOPED_TRACE("alterId " + std::to_string(alter_id));
    testing_mux::ExpectV2rayMux(
        R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
            std::to_string(PortOf(*l)) + R"(,"users":[{"id":")" + id + R"(","alterId":)" +
            std::to_string(alter_id) + R"(,"security":"aes-128-gcm"}]}]}})",
        tunnel);
    if (::testing::Test::IsSkipped()) return;  // a peer program is missing
    auto records = tunnel->WaitRecords(1);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().InUser, alter_id ? "legacy-user" : "aead-user");
  }
  (*l)->Close();
  testing_mux::WaitTasksBackTo(tasks_before, tunnel);
}

// XUDP and the packet-address encoding, our adapter to our server, plain, over TLS and over
// WebSocket with early data (the request leaves with the first datagram): one UDP session
// reaches several servers.
TEST(VmessServer, XudpAndPacketAddr) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  const size_t tasks_before = GetTaskStats().running;
  auto plain = New(Settings(), tunnel);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  auto secured = New(Settings(true), tunnel);
  ASSERT_TRUE(secured.ok()) << secured.error().Text();
  config::VmessServer ws_settings = Settings();
  ws_settings.WsPath = "/ws";
  auto ws = New(ws_settings, tunnel);
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  for (const char* encoding : {"xudp", "packetaddr"}) {
    for (const char* carrier : {"tcp", "tls", "ws"}) {
      SCOPED_TRACE(std::string(encoding) + " over " + carrier);
      const std::string_view c = carrier;
      auto o = torvane::testing::LoopbackVmess("vmess-udp",
                                               PortOf(c == "tls"  ? *secured
                                                      : c == "ws" ? *ws
                                                                  : *plain),
                                               kUUID, c == "tls");
      o.UDP = true;
      if (c == "ws") {
        o.Network = "ws";
        o.WSOpts.Path = "/ws?ed=2048";
      }
      o.PacketEncoding = encoding;
      auto client = outbound::NewVmess(o);
      ASSERT_TRUE(client.ok()) << client.error().Text();
      auto m = Target("127.0.0.1:9", constant::NetWork::UDP);
      m->SrcIP = *net::IP::Parse("192.0.2.7");
      m->SrcPort = 4000;
      auto pc = (*client)->ListenPacketContext(Background(), m);
      ASSERT_TRUE(pc.ok()) << pc.error().Text();
      testing_mux::ExpectUdpToSeveralServers(*pc);
    }
  }
  (*plain)->Close();
  (*secured)->Close();
  (*ws)->Close();
  testing_mux::WaitTasksBackTo(tasks_before, tunnel);
}

}  // namespace
}  // namespace torvane::listener::vmess::vmess_test
