/*
 * Tests the VMess adapter from option parsing up to live traffic. The construction and
 * connect-error tests need no peer; the others start a v2ray inbound on loopback through
 * V2rayVmess, dial local targets through it and are skipped when v2ray isn't installed. Option
 * builds the client side to match that inbound, and the Expect helpers send traffic through the
 * adapter. Helper assertions end only the helper, so the long loops check HasFailure themselves
 * and then print the server's output.
 */
#include "core/adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include <future>

#include "core/adapter/outbound/construction_cases_test.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/component/tls/testpki_test.h"
#include "testing/echo.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/skip.h"

namespace torvane::adapter::outbound::vmess_test {
namespace {

using testing::Bytes;

// The ID both ends use by default: Option puts it in the client, V2rayVmess in the inbound's
// client list.
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Certificate checks are off exactly when TLS is on, because the inbound's certificate comes from
// a PKI made for that one server, which the client has no root for.
VmessOption Option(uint16_t port, std::string cipher, int alter_id = 0, bool tls = false) {
  VmessOption o;
  o.Name = "vmess-node";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kUser;
  o.AlterID = alter_id;
  o.Cipher = std::move(cipher);
  o.UDP = true;
  o.TLS = tls;
  o.SkipCertVerify = tls;
  return o;
}

using torvane::testing::Target;

void ExpectEcho(const constant::ConnPtr& c, std::string_view text) {
  testing::ExpectTextEcho(*c, text);
}

void ExpectUdpEcho(Vmess& v, const testing::UdpEcho& udp) {
  // Three lengths, 14, 1400 and 1 bytes, so that datagram borders show if a session merges or
  // splits them.
  auto pc = testing::UdpEchoThrough(v, udp, {"first datagram", std::string(1400, 'd'), "1"});
  ASSERT_TRUE(pc);
  // Another destination on this session is refused.
  auto other = net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:9"));
  EXPECT_EQ(pc->WriteTo(Bytes("x"), other).err.Text(),
            "udp packet dropped due to mismatched remote address");
  pc->Close();
}

// A HEAD-less GET through the adapter to a local HTTP server, read to the end as curl would.
void ExpectHttpFetch(Vmess& v) { testing::ExpectHttpFetchThrough(v); }

// v2ray's VMess inbound on loopback, its user with 64 alter IDs so that both header forms pass.
struct V2rayVmess {
  explicit V2rayVmess(bool tls, const std::string& user = kUser, std::string ws_path = "")
      : peer("v2ray") {
    tls::testpki::PKI pki;
    auto leaf =
        pki.Leaf(tls::testpki::KeyType::ECDSA256, "DNS:localhost,IP:127.0.0.1", -3600, 86400, true);
    const std::string cert = peer.Dir().Write("cert.pem", leaf.cert);
    const std::string key = peer.Dir().Write("key.pem", leaf.key);
    ok = peer.Start([&](uint16_t port) {
      // An empty path selects plain TCP. With "/vm-ws" the fragment becomes "network":"ws" plus
      // wsSettings holding that path, and the TLS form below reuses the same fragment.
      const std::string network =
          ws_path.empty() ? R"("network":"tcp")"
                          : R"("network":"ws","wsSettings":{"path":")" + ws_path + R"("})";
      std::string stream = "{" + network + "}";
      if (tls)
        stream = "{" + network +
                 R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
                 R"(","keyFile":")" + key + R"("}]}})";
      // Written inside the callback because the port is known only once the peer calls it. The
      // returned list is the command line, program name first.
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) + R"(,"protocol":"vmess","settings":{"clients":[{"id":")" +
              user + R"(","alterId":64}]},"streamSettings":)" + stream +
              R"(}],"outbounds":[{"protocol":"freedom"}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    });
  }
  testing::Peer peer;
  // Stays false when the peer didn't start; each test asserts it before dialling and shows the
  // peer's output.
  bool ok = false;
};

TEST(VmessAdapter, ConstructionTexts) {
  // An empty cipher is refused like an unknown one and isn't taken as "auto", while "auto" itself
  // is accepted in upper case.
  EXPECT_EQ(NewVmess(Option(1, "rc4")).error().Text(), "vmess: unsupported security type: rc4");
  EXPECT_EQ(NewVmess(Option(1, "")).error().Text(), "vmess: unsupported security type: ");
  EXPECT_TRUE(NewVmess(Option(1, "AUTO")).ok());
  const std::string base =
      "name: a, type: vmess, server: 127.0.0.1, port: 1, uuid: " + std::string(kUser) +
      ", alterId: 0, cipher: auto";
  // Each pair is a piece of options added to the base and the error text expected, where an empty
  // text means that construction succeeds. Unknown network and packet-encoding values are among
  // the accepted ones, and a bad ECH or REALITY block fails even without tls.
  ExpectConstructionCases(
      base, constant::AdapterType::Vmess,
      {
          {"network: ws", ""},
          {"network: grpc", ""},
          {"network: h2, h2-opts: {host: [a.test], path: /h}", ""},
          {"network: http, http-opts: {method: PUT, path: [/a], headers: {X: [1, 2]}}", ""},
          {"network: grpc, grpc-opts: {ping-interval: soon}", "ping-interval"},
          {"network: tcp", ""},
          {"network: anything", ""},
          {"xudp: true", ""},
          {"packet-encoding: packetaddr", ""},
          {"packet-encoding: other", ""},
          {"smux: {enabled: true}", ""},  // the multiplexer wraps the adapter
          {"smux: {enabled: false}", ""},
          {"tls: true, ech-opts: {enable: true, query-server-name: ech.test}", ""},
          {"ech-opts: {enable: true, config: '-'}",
           "base64 decode ech config string failed: illegal base64 data at input byte 0"},
          {"reality-opts: {public-key: x}", "invalid REALITY public key"},
      });
  // The UDP encoding: none unless asked for; XUDP wins over the packet-address encoding.
  ExpectXUDPCases(base, {
                            {"udp: true", false},
                            {"xudp: true", true},
                            {"packet-encoding: xudp", true},
                            {"packet-encoding: packet, xudp: true", true},
                            {"packet-encoding: xudp, packet-addr: true", true},
                            {"packet-addr: true", false},
                        });
  // The required keys.
  auto missing =
      yaml::Parse("{name: a, type: vmess, server: 127.0.0.1, port: 1, uuid: x, cipher: auto}");
  // The text itself is valid YAML, so the failure has to come from ParseProxy, and its message
  // must name the absent key.
  ASSERT_TRUE(missing.ok());
  auto p = ParseProxy(*missing);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text().find("alterId"), std::string::npos) << p.error().Text();
}

TEST(VmessAdapter, ConnectErrorKeepsOnlyTheText) {
  // A port with nothing listening on it, so that the dial ends in a connect error whose text
  // starts with the server address.
  const uint16_t port = testing::ReservePort();
  auto v = NewVmess(Option(port, "auto"));
  ASSERT_TRUE(v.ok());
  auto c = (*v)->DialContext(Background(), Target("127.0.0.1:80"));
  ASSERT_FALSE(c.ok());
  const std::string prefix = "127.0.0.1:" + std::to_string(port) + " connect error: ";
  EXPECT_EQ(c.error().Text().substr(0, prefix.size()), prefix);
  EXPECT_FALSE(c.error().Unwrap());  // "%s": the cause is not kept
}

// Each body security, with the AEAD header (alterId 0) and the legacy one (alterId 64), over
// plain TCP and TLS: TCP echo with a large write, an HTTP fetch and a UDP round trip.
TEST(VmessAdapter, AgainstV2rayInbound) {
  if (!testing::HaveProgram("v2ray")) TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::UdpEcho udp;
  // Two transports, two header forms and six ciphers give 24 combinations on two server processes,
  // since one inbound accepts both header forms.
  for (bool tls : {false, true}) {
    V2rayVmess server(tls);
    ASSERT_TRUE(server.ok) << server.peer.Output();
    for (int alter_id : {64, 0}) {
      for (std::string cipher :
           {"aes-128-cfb", "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305"}) {
        SCOPED_TRACE(cipher + " alterId " + std::to_string(alter_id) + (tls ? " tls" : " tcp"));
        auto o = Option(server.peer.Port(), cipher, alter_id, tls);
        // Padding is switched on for one cipher only, so padded and unpadded bodies both get a
        // run.
        o.GlobalPadding = cipher == "chacha20-poly1305";
        auto v = NewVmess(o);
        ASSERT_TRUE(v.ok()) << v.error().Text();
        auto c = (*v)->DialContext(Background(), Target(echo.Address()));
        ASSERT_TRUE(c.ok()) << c.error().Text();
        ExpectEcho(*c, "through v2ray with " + cipher);
        // More than the 65535 bytes a two-byte chunk length can express, so a chunked body has to
        // be split and put together again.
        ExpectEcho(*c, std::string(200000, 'v'));
        (*c)->Close();
        // The fetch runs with the AEAD header only; echo and UDP cover both forms.
        if (alter_id == 0) ExpectHttpFetch(**v);
        ExpectUdpEcho(**v, udp);
        // Stops at the first failing combination, so the server output printed belongs to it.
        if (HasFailure()) {
          ADD_FAILURE() << server.peer.Output();
          return;
        }
      }
    }
  }
}

// network: ws against v2ray's VMess inbound over WebSocket, plain and with TLS, both header
// forms: streams, an HTTP fetch and datagrams; a wrong path is refused by the upgrade.
TEST(VmessAdapter, OverWebSocketAgainstV2ray) {
  if (!testing::HaveProgram("v2ray")) TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::UdpEcho udp;
  for (bool tls : {false, true}) {
    // The path must equal the one set in the client's options below, or the upgrade is refused.
    V2rayVmess server(tls, kUser, "/vm-ws");
    ASSERT_TRUE(server.ok) << server.peer.Output();
    for (int alter_id : {0, 64}) {
      SCOPED_TRACE(std::string(tls ? "wss" : "ws") + " alterId " + std::to_string(alter_id));
      auto o = Option(server.peer.Port(), "aes-128-gcm", alter_id, tls);
      o.Network = "ws";
      o.WSOpts.Path = "/vm-ws";
      // The key is in lower case on purpose of the lookup: the adapter has to find the host header
      // in this spelling too. With TLS and no servername, its value also becomes the TLS server
      // name.
      o.WSOpts.Headers["host"] = "localhost";
      auto v = NewVmess(o);
      ASSERT_TRUE(v.ok()) << v.error().Text();
      auto c = (*v)->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(c.ok()) << c.error().Text();
      ExpectEcho(*c, "through v2ray's websocket");
      ExpectEcho(*c, std::string(200000, 'w'));
      (*c)->Close();
      ExpectHttpFetch(**v);
      ExpectUdpEcho(**v, udp);
      // Only the path differs. Construction still succeeds because it contacts nobody; the upgrade
      // runs inside DialContext, so that is where the refusal must appear.
      o.WSOpts.Path = "/elsewhere";
      auto wrong = NewVmess(o);
      ASSERT_TRUE(wrong.ok());
      EXPECT_FALSE((*wrong)->DialContext(Background(), Target(echo.Address())).ok());
      if (HasFailure()) {
        ADD_FAILURE() << server.peer.Output();
        return;
      }
    }
  }
}

// CloseWrite sends the end marker: the target reads everything, then the end; and the end of
// the target's answer reaches the client as the end of its stream.
TEST(VmessAdapter, HalfCloseBothWays) {
  if (!testing::HaveProgram("v2ray")) TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  // A promise can be set once only, so the sink may be dialled a single time in the whole test.
  std::promise<std::string> received;
  testing::Server sink([&](net::ConnPtr c) {
    // Returns only when the end of the stream arrives, which makes the received value proof that
    // the end marker came through.
    received.set_value(testing::ReadAll(*c));
    c->Close();
  });
  testing::Server talker([](net::ConnPtr c) {
    c->Write(Bytes("answer then end"));
    c->CloseWrite();
    // Keeps reading after its own half close, so the connection isn't torn down before the client
    // has seen the answer and its end.
    testing::ReadAll(*c);
    c->Close();
  });
  V2rayVmess server(false);
  ASSERT_TRUE(server.ok) << server.peer.Output();
  for (std::string cipher : {"aes-128-gcm", "aes-128-cfb", "zero"}) {
    SCOPED_TRACE(cipher);
    auto v = NewVmess(Option(server.peer.Port(), cipher));
    ASSERT_TRUE(v.ok());
    // Limited to one cipher because of the single-use promise behind the sink; the direction from
    // the target is tested for all three.
    if (cipher == "aes-128-gcm") {
      auto c = (*v)->DialContext(Background(), Target(sink.Address()));
      ASSERT_TRUE(c.ok()) << c.error().Text();
      const std::string big(100000, 'e');
      ASSERT_FALSE((*c)->Write(Bytes(big)).err);
      ASSERT_FALSE(net::CloseWrite(*c));
      auto got = received.get_future();
      // The bounded wait turns a lost end marker into a failure instead of a hang.
      ASSERT_EQ(got.wait_for(seconds(5)), std::future_status::ready);
      EXPECT_EQ(got.get(), big);
      (*c)->Close();
    }
    auto c = (*v)->DialContext(Background(), Target(talker.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // The client sends nothing and doesn't close first: the read can finish only through the end
    // that the talker sent.
    EXPECT_EQ(testing::ReadAll(**c), "answer then end");
    (*c)->Close();
  }
}

// A user the server does not know gets no byte back: the server reads on and closes.
TEST(VmessAdapter, WrongUserGetsNothing) {
  if (!testing::HaveProgram("v2ray")) TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  testing::Server echo(testing::ServeEcho);
  // The inbound knows another ID than the one Option puts in the client.
  V2rayVmess server(false, "00000000-1111-2222-3333-444444444444");
  ASSERT_TRUE(server.ok) << server.peer.Output();
  for (int alter_id : {0, 64}) {
    SCOPED_TRACE(alter_id);
    auto v = NewVmess(Option(server.peer.Port(), "aes-128-gcm", alter_id));
    ASSERT_TRUE(v.ok());
    auto c = (*v)->DialContext(Background(), Target(echo.Address()));
    // The dial succeeds even for an unknown user, since the request is written without waiting for
    // an answer. The refusal shows only in the read below.
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_FALSE((*c)->Write(Bytes("hello")).err);
    uint8_t buf[64];
    (*c)->SetReadDeadline(After(seconds(3)));
    auto r = (*c)->Read(buf);
    // Either a close by the server or the three-second deadline satisfies the test; what counts is
    // that no byte arrived.
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err) << "a read succeeded";
    (*c)->Close();
  }
}

}  // namespace
}  // namespace torvane::adapter::outbound::vmess_test
