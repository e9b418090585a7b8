// network: h2 and network: http of the VMess adapter against v2ray 4.34's VMess inbound: its
// "http" transport (HTTP/2 over TLS) and its TCP transport with the HTTP header.
#include "core/adapter/outbound/carriers.h"

#include <gtest/gtest.h>

#include <future>

#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/component/tls/testpki_test.h"
#include "testing/echo.h"
#include "testing/proxy/target.h"
#include "testing/skip.h"

namespace torvane::adapter::outbound::carriers_test {
namespace {

using testing::Bytes;

// The same id goes into the server's client list and into the adapter's UUID option; VMess accepts
// a user by this id, so both sides have to read it from here.
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

using torvane::testing::Target;

void ExpectEcho(net::Conn& c, size_t n) { torvane::testing::ExpectEcho(c, n, 11); }

// v2ray's VMess inbound with the given stream settings (JSON), on a self-signed certificate.
struct V2rayInbound {
  // Builds the server in three steps: it writes a fresh certificate and key into the peer's
  // directory, puts their paths into the stream settings, then starts the program with a config
  // made for the port it is given. A constructor returns nothing, so the outcome is left in ok.
  explicit V2rayInbound(const std::string& stream) : peer("v2ray") {
    tls::testpki::PKI pki;
    // The certificate covers both the name the client sends, localhost, and the address it dials,
    // 127.0.0.1.
    auto leaf =
        pki.Leaf(tls::testpki::KeyType::ECDSA256, "DNS:localhost,IP:127.0.0.1", -3600, 86400, true);
    std::string s = stream;
    // Replaces every occurrence of each placeholder. The search starts again from the front after
    // each replacement, so it ends only because the inserted path does not itself contain the
    // placeholder. Settings without TLS hold neither placeholder and pass through unchanged.
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"@CERT@", peer.Dir().Write("cert.pem", leaf.cert)},
          {"@KEY@", peer.Dir().Write("key.pem", leaf.key)}})
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    // The port is known only inside this callback, so the config has to be written here; the
    // returned list is the command line to run.
    ok = peer.Start([&](uint16_t port) {
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) + R"(,"protocol":"vmess","settings":{"clients":[{"id":")" +
              kUser + R"(","alterId":0}]},"streamSettings":)" + s +
              R"(}],"outbounds":[{"protocol":"freedom"}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    });
  }
  testing::Peer peer;
  // Stays false unless Start succeeds; a test has to check it before it uses the port.
  bool ok = false;
};

TEST(Carriers, OptionBlocks) {
  // An empty node takes the place of a missing block: decoding still succeeds and yields the one
  // placeholder host.
  auto h2 = DecodeHTTP2Options(yaml::Node());
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h2->Host, std::vector<std::string>{kH2PlaceholderHost});
  auto grpc = DecodeGrpcOptions(*yaml::Parse(
      "{grpc-service-name: s, grpc-user-agent: u, ping-interval: 5, max-connections: 2, "
      "min-streams: 3, max-streams: 4}"));
  ASSERT_TRUE(grpc.ok()) << grpc.error().Text();
  EXPECT_EQ(grpc->GrpcServiceName, "s");
  EXPECT_EQ(grpc->GrpcUserAgent, "u");
  EXPECT_EQ(grpc->PingInterval, 5);
  EXPECT_EQ(grpc->MaxConnections, 2);
  EXPECT_EQ(grpc->MinStreams, 3);
  EXPECT_EQ(grpc->MaxStreams, 4);
  // The header value is written as the bare number 1 and has to arrive as the string "1".
  auto http = DecodeHTTPOptions(*yaml::Parse("{method: PUT, path: [/a, /b], headers: {X: [1]}}"));
  ASSERT_TRUE(http.ok()) << http.error().Text();
  EXPECT_EQ(http->Path, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(http->Headers.at("X"), std::vector<std::string>{"1"});
}

// Each case starts its own server and builds one adapter for it, then relays echo traffic through
// both, so the client's framing is checked against an independent implementation.
TEST(Carriers, VmessAgainstV2ray) {
  if (!testing::HaveProgram("v2ray")) TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  testing::Server echo(testing::ServeEcho);
  struct Case {
    std::string name, stream, network;
    bool tls;
    std::string opts;  // the carrier's option block (YAML)
  };
  // The two halves of a case have to agree: the h2 case names host localhost and path /h2 in the
  // server's JSON and again in the client's YAML. The last case gives an empty block, so the
  // disguise runs on its defaults.
  const std::vector<Case> cases = {
      {"h2 over TLS",
       R"({"network":"http","httpSettings":{"host":["localhost"],"path":"/h2"},"security":"tls",)"
       R"("tlsSettings":{"certificates":[{"certificateFile":"@CERT@","keyFile":"@KEY@"}]}})",
       "h2", true, "{host: [localhost], path: /h2}"},
      {"http disguise",
       R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/a","/b"]},)"
       R"("response":{"status":"404","reason":"Not Found"}}}})",
       "http", false, "{method: POST, path: [/a, /b], headers: {Host: [cdn.test, img.test]}}"},
      {"http disguise over TLS",
       R"({"network":"tcp","tcpSettings":{"header":{"type":"http"}},"security":"tls",)"
       R"("tlsSettings":{"certificates":[{"certificateFile":"@CERT@","keyFile":"@KEY@"}]}})",
       "http", true, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V2rayInbound server(c.stream);
    ASSERT_TRUE(server.ok) << server.peer.Output();
    VmessOption o;
    o.Name = "vmess-" + c.network;
    o.Server = "127.0.0.1";
    o.Port = server.peer.Port();
    o.UUID = kUser;
    o.Cipher = "aes-128-gcm";
    o.Network = c.network;
    o.TLS = c.tls;
    // The certificate is self-signed, so verification against the system roots would fail.
    o.SkipCertVerify = true;
    o.ServerName = "localhost";
    (c.network == "h2" ? o.HTTP2Opts : o.HTTPOpts) = *yaml::Parse(c.opts);
    auto v = NewVmess(o);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    // The second round dials again through the same adapter after the first connection was closed,
    // so state the adapter keeps between dials is covered too.
    for (int round = 0; round < 2; ++round) {
      auto conn = (*v)->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      ExpectEcho(**conn, 5);
      // 300000 bytes is well above HTTP/2's default flow-control window of 65535, so a tunnel left
      // at that default passes only if window updates work.
      ExpectEcho(**conn, 300000);
      (*conn)->Close();
    }
    // The first failing case ends the test, with the server's output beside the failure. An ASSERT
    // above returns from the test at once and does not get here.
    if (HasFailure()) {
      ADD_FAILURE() << server.peer.Output();
      return;
    }
  }
}

}  // namespace
}  // namespace torvane::adapter::outbound::carriers_test
