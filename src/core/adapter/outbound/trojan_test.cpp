#include "core/adapter/outbound/trojan.h"

#include <gtest/gtest.h>

#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/component/tls/testpki_test.h"

namespace torvane::adapter::outbound {
namespace {

using testing::Bytes;

constexpr const char* kPassword = "trojan-test-pass";

TrojanOption Option(uint16_t port, std::string password = kPassword) {
  TrojanOption o;
  o.Name = "trojan-node";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::move(password);
  o.SNI = "localhost";
  o.SkipCertVerify = true;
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

// Debian's trojan server on loopback with a fresh certificate; `fallback` is where it sends
// connections whose key it does not know.
struct TrojanServer {
  explicit TrojanServer(uint16_t fallback) {
    static const tls::testpki::PKI pki;
    const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
    ok = peer.Start([&](uint16_t port) {
      const std::string cert = peer.Dir().Write("cert.pem", leaf.cert);
      const std::string key = peer.Dir().Write("key.pem", leaf.key);
      const std::string config = peer.Dir().Write(
          "config.json", R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" +
                             std::to_string(port) + R"(,"remote_addr":"127.0.0.1","remote_port":)" +
                             std::to_string(fallback) + R"(,"password":[")" + kPassword +
                             R"("],"log_level":1,"ssl":{"cert":")" + cert + R"(","key":")" + key +
                             R"(","alpn":["http/1.1"]}})");
      return std::vector<std::string>{"trojan", "-c", config};
    });
  }
  testing::Peer peer{"trojan"};
  bool ok = false;
};

TEST(TrojanAdapter, ConstructionTexts) {
  auto o = Option(443);
  o.SSOpts.Enabled = true;
  EXPECT_EQ(NewTrojan(o).error().Text(), "empty password");
  o.SSOpts.Password = "x";
  EXPECT_TRUE(NewTrojan(o).ok());  // AES-128-GCM when no method is named
  o.SSOpts = {false, "no-such-method", ""};
  EXPECT_TRUE(NewTrojan(o).ok());  // a layer that is off is not checked

  struct Case {
    std::string yaml;
    std::string error;  // empty: builds
  } cases[] = {
      {"network: grpc", "trojan 127.0.0.1:443: network grpc is not available in this build"},
      {"reality-opts: {public-key: abc}",
       "trojan 127.0.0.1:443: reality-opts is not available in this build"},
      {"ech-opts: {enable: true}", "trojan 127.0.0.1:443: ech-opts is not available in this build"},
      {"network: ws, ws-opts: {v2ray-http-upgrade: true}",
       "trojan 127.0.0.1:443: ws-opts v2ray-http-upgrade is not available in this build"},
      {"ech-opts: {enable: false}, network: h2", ""},
      {"fingerprint: chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
       "fingerprint, use `client-fingerprint`"},
      {"client-fingerprint: chrome, network: ws", ""},
  };
  for (const auto& tc : cases) {
    const std::string text =
        "{name: t, type: trojan, server: 127.0.0.1, port: 443, password: p, " + tc.yaml + "}";
    auto node = yaml::Parse(text);
    ASSERT_TRUE(node.ok()) << text;
    auto p = ParseProxy(*node);
    if (tc.error.empty()) {
      ASSERT_TRUE(p.ok()) << tc.yaml << ": " << p.error().Text();
      EXPECT_EQ((*p)->Type(), constant::AdapterType::Trojan);
      EXPECT_TRUE((*p)->SupportUOT());
    } else {
      ASSERT_FALSE(p.ok()) << tc.yaml;
      EXPECT_EQ(p.error().Text(), tc.error) << tc.yaml;
    }
  }
  auto missing = yaml::Parse("{name: t, type: trojan, server: 127.0.0.1, port: 443}");
  EXPECT_FALSE(ParseProxy(*missing).ok());
}

TEST(TrojanAdapter, DialFailureKeepsItsCause) {
  const uint16_t closed = testing::ReservePort();
  auto t = NewTrojan(Option(closed));
  ASSERT_TRUE(t.ok());
  auto c = (*t)->DialContext(Background(), Target("127.0.0.1:80"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text().rfind("127.0.0.1:" + std::to_string(closed) + " connect error: ", 0),
            0u)
      << c.error().Text();
}

// Debian's trojan server: streams to an echo and an HTTP server, datagrams to a UDP echo, and
// a wrong password that reaches neither.
TEST(TrojanAdapter, AgainstTrojanServer) {
  if (!testing::HaveProgram("trojan")) GTEST_SKIP() << "trojan is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::Server http(testing::ServeStatus("204 No Content"));
  testing::Server fallback([](net::ConnPtr c) { c->Close(); });
  testing::UdpEcho udp;
  TrojanServer server(fallback.Port());
  ASSERT_TRUE(server.ok) << server.peer.Output();

  auto t = NewTrojan(Option(server.peer.Port()));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto c = (*t)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(*c, "through trojan");
  ExpectEcho(*c, std::string(1 << 20, 't'));
  (*c)->Close();

  // By name: the server resolves it.
  c = (*t)->DialContext(Background(), Target("localhost:" + std::to_string(http.Port())));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(Bytes("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")).err);
  EXPECT_EQ(testing::ReadUntil(**c, "\r\n\r\n").substr(0, 24), "HTTP/1.1 204 No Content\r");
  (*c)->Close();

  auto pc = (*t)->ListenPacketContext(Background(),
                                      Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(After(seconds(5)));
  std::vector<uint8_t> buf(65536);
  for (size_t n : {size_t{5}, size_t{1400}, size_t{8192}}) {
    std::string text(n, static_cast<char>('a' + n % 26));
    ASSERT_FALSE((*pc)->WriteTo(Bytes(text), net::Addr::UDP(udp.Address())).err);
    net::Addr from;
    auto r = (*pc)->ReadFrom(buf, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(testing::Text(std::span(buf.data(), r.n)), text);
    EXPECT_EQ(from.AddrPort(), udp.Address());
  }
  (*pc)->Close();

  // A wrong password: the server hands the stream to its fallback, which says nothing, and
  // the target never sees a connection.
  const int before = echo.Accepted();
  auto wrong = NewTrojan(Option(server.peer.Port(), "not-the-password"));
  c = (*wrong)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->Write(Bytes("hello?"));
  EXPECT_EQ(testing::ReadAll(**c, seconds(3)), "");
  (*c)->Close();
  EXPECT_EQ(echo.Accepted(), before);
  if (HasFailure()) ADD_FAILURE() << server.peer.Output();
}

}  // namespace
}  // namespace torvane::adapter::outbound
