#include "core/adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>

#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"

namespace torvane::adapter::outbound {
namespace {

using testing::Bytes;

ShadowSocksOption Option(uint16_t port, std::string cipher, std::string password = "ss-test-pass") {
  ShadowSocksOption o;
  o.Name = "ss-node";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = std::move(cipher);
  o.Password = std::move(password);
  o.UDP = true;
  return o;
}

constant::MetadataPtr Target(std::string_view hostport,
                             constant::NetWork network = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  EXPECT_FALSE(m->SetRemoteAddress(hostport));
  return m;
}

void ExpectEcho(const constant::ConnPtr& c, std::string_view text) {
  ASSERT_FALSE(c->Write(Bytes(text)).err);
  std::vector<uint8_t> buf(text.size());
  c->SetReadDeadline(After(seconds(5)));
  ASSERT_FALSE(net::ReadFull(*c, buf).err);
  EXPECT_EQ(testing::Text(buf), text);
}

void ExpectUdpEcho(ShadowSocks& s, const testing::UdpEcho& udp) {
  auto pc =
      s.ListenPacketContext(Background(), Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  uint8_t buf[2048];
  net::Addr from;
  (*pc)->SetReadDeadline(After(seconds(5)));
  for (std::string text : {std::string("first datagram"), std::string(1400, 'd')}) {
    ASSERT_FALSE((*pc)->WriteTo(Bytes(text), net::Addr::UDP(udp.Address())).err);
    auto r = (*pc)->ReadFrom(buf, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(testing::Text(std::span(buf, r.n)), text);
    EXPECT_EQ(from.AddrPort(), udp.Address());
  }
  (*pc)->Close();
}

TEST(ShadowsocksAdapter, ConstructionTexts) {
  EXPECT_EQ(NewShadowSocks(Option(8388, "AES-128-GCM")).error().Text(),
            "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM");
  auto o = Option(8388, "aes-128-gcm");
  o.UDPOverTCPVersion = 3;  // checked whether or not UDP over TCP is on
  EXPECT_EQ(NewShadowSocks(o).error().Text(),
            "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3");
  o = Option(8388, "aes-128-gcm");
  o.Plugin = "simple-obfs";  // not a plug-in name: no plug-in
  EXPECT_TRUE(NewShadowSocks(o).ok());
  o.Server = "::1";
  EXPECT_EQ((*NewShadowSocks(o))->Addr(), "[::1]:8388");

  // Through proxy parsing: required keys and the kind's type.
  auto node = yaml::Parse(
      "{name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm, password: p}");
  ASSERT_TRUE(node.ok());
  auto p = ParseProxy(*node);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Shadowsocks);
  auto missing =
      yaml::Parse("{name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm}");
  EXPECT_FALSE(ParseProxy(*missing).ok());
}

// shadowsocks-libev's ss-server on loopback, TCP and UDP, for each method it serves.
TEST(ShadowsocksAdapter, AgainstSsServer) {
  if (!testing::HaveProgram("ss-server")) GTEST_SKIP() << "ss-server is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::UdpEcho udp;
  for (std::string method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
        "xchacha20-ietf-poly1305", "rc4-md5", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
        "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20-ietf", "chacha20"}) {
    SCOPED_TRACE(method);
    testing::Peer peer("ss-server");
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      return std::vector<std::string>{
          "ss-server", "-s",   "127.0.0.1", "-p", std::to_string(port), "-k", "ss-test-pass",
          "-m",        method, "-u",        "-v"};
    })) << peer.Output();
    auto s = NewShadowSocks(Option(peer.Port(), method));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    auto c = (*s)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(*c, "through ss-server with " + method);
    std::string big(100000, 'b');
    ExpectEcho(*c, big);
    (*c)->Close();
    ExpectUdpEcho(**s, udp);
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
}

// v2ray's shadowsocks inbound, TCP and UDP, for the methods it serves.
TEST(ShadowsocksAdapter, AgainstV2rayInbound) {
  if (!testing::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::UdpEcho udp;
  for (std::string method : {"none", "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    testing::Peer peer("v2ray");
    const std::string v2method = method == "chacha20-ietf-poly1305" ? "chacha20-poly1305" : method;
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) + R"(,"protocol":"shadowsocks","settings":{"method":")" +
              v2method +
              R"(","password":"ss-test-pass","network":"tcp,udp"}}],"outbounds":[{"protocol":"freedom"}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    })) << peer.Output();
    auto s = NewShadowSocks(Option(peer.Port(), method));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    auto c = (*s)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(*c, "through v2ray with " + method);
    ExpectEcho(*c, std::string(100000, 'v'));
    (*c)->Close();
    ExpectUdpEcho(**s, udp);
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
}

// Through obfs-server (simple-obfs) in front of ss-server, in both modes.
TEST(ShadowsocksAdapter, ObfsPluginAgainstObfsServer) {
  if (!testing::HaveProgram("ss-server") || !testing::HaveProgram("obfs-server"))
    GTEST_SKIP() << "ss-server or obfs-server is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::Peer ss("ss-server");
  ASSERT_TRUE(ss.Start([&](uint16_t port) {
    return std::vector<std::string>{"ss-server",          "-s", "127.0.0.1",    "-p",
                                    std::to_string(port), "-k", "ss-test-pass", "-m",
                                    "aes-128-gcm"};
  })) << ss.Output();
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    testing::Peer obfs("obfs-server");
    ASSERT_TRUE(obfs.Start([&](uint16_t port) {
      return std::vector<std::string>{"obfs-server",
                                      "-s",
                                      "127.0.0.1",
                                      "-p",
                                      std::to_string(port),
                                      "--obfs",
                                      mode,
                                      "-r",
                                      "127.0.0.1:" + std::to_string(ss.Port())};
    })) << obfs.Output();
    auto o = Option(obfs.Port(), "aes-128-gcm");
    auto opts = yaml::Parse("{mode: " + mode + ", host: cdn.example.com}");
    ASSERT_TRUE(opts.ok());
    o.Plugin = "obfs";
    o.PluginOpts = *opts;
    auto s = NewShadowSocks(o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    for (int i = 0; i < 3; ++i) {
      auto c = (*s)->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(c.ok()) << c.error().Text();
      ExpectEcho(*c, "through obfs-server, " + mode);
      ExpectEcho(*c, std::string(70000, 'o'));
      (*c)->Close();
    }
    if (HasFailure()) ADD_FAILURE() << obfs.Output();
  }

  auto bad = Option(8388, "aes-128-gcm");
  bad.Plugin = "obfs";
  bad.PluginOpts = *yaml::Parse("{mode: websocket}");
  EXPECT_EQ(NewShadowSocks(bad).error().Text(), "ss 127.0.0.1:8388 obfs mode error: websocket");
}

}  // namespace
}  // namespace torvane::adapter::outbound
