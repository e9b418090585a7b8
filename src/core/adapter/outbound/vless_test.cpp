/*
 * Tests the VLESS adapter at three levels: which configurations construct and with what error
 * text, how a destination is encoded, and whether traffic passes a real v2ray server or a local
 * WebSocket server. V2rayVless writes a server configuration for a Carrier and starts the program,
 * while Option builds the matching client settings from the same Carrier, so both ends agree on
 * TLS, network and path. The tests that need v2ray are skipped when it is not installed; the rest
 * run on loopback alone.
 */
#include "core/adapter/outbound/vless.h"

#include <gtest/gtest.h>

#include <future>

#include "core/adapter/outbound/construction_cases_test.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/websocket/ws_server_test.h"
#include "testing/echo.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/skip.h"

namespace torvane::adapter::outbound::vless_test {
namespace {

using testing::Bytes;

// The default user of Option, and the id that the version check below sends in its handwritten
// request.
constexpr const char* kUser = "5a1f3c2e-8b4d-4e6f-9a0b-1c2d3e4f5a6b";

using torvane::testing::Target;

// The carriers v2ray's inbound is started with, and the matching adapter settings.
struct Carrier {
  // Used only in traces and in the echoed text; the settings come from the other fields. The tests
  // fill this struct by position, so the field order matters.
  std::string name;
  bool tls = false;
  std::string network;  // "" or "ws"
  std::string path;
};

// v2ray's VLESS inbound on loopback with one carrier.
struct V2rayVless {
  V2rayVless(const Carrier& carrier, const std::string& user) : peer("v2ray") {
    // The certificate comes from a PKI made for this one server, which no client trusts by
    // default; Option therefore skips verification whenever TLS is on.
    tls::testpki::PKI pki;
    auto leaf =
        pki.Leaf(tls::testpki::KeyType::ECDSA256, "DNS:localhost,IP:127.0.0.1", -3600, 86400, true);
    const std::string cert = peer.Dir().Write("cert.pem", leaf.cert);
    const std::string key = peer.Dir().Write("key.pem", leaf.key);
    // The JSON object is left open here so that the WebSocket and TLS sections can be appended,
    // and it is closed once they are in. An empty network has to be spelled "tcp" for the server.
    std::string stream =
        R"({"network":")" + std::string(carrier.network.empty() ? "tcp" : carrier.network) + R"(")";
    if (carrier.network == "ws") stream += R"(,"wsSettings":{"path":")" + carrier.path + R"("})";
    if (carrier.tls)
      stream += R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
                R"(","keyFile":")" + key + R"("}]})";
    stream += "}";
    // The configuration is written inside the callback because the port is known only when Peer
    // passes it in.
    ok = peer.Start([&](uint16_t port) {
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" +
              user + R"("}],"decryption":"none"},"streamSettings":)" + stream +
              R"(}],"outbounds":[{"protocol":"freedom"}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    });
  }
  testing::Peer peer;
  // The outcome is kept in a field because the ASSERT macros cannot be used in a constructor; each
  // test has to check it before using the port.
  bool ok = false;
};

VlessOption Option(uint16_t port, const Carrier& carrier, std::string user = kUser) {
  VlessOption o;
  o.Name = "vless-node";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = std::move(user);
  o.UDP = true;
  o.TLS = carrier.tls;
  // Follows the TLS switch, so plain carriers keep the option's strict setting.
  o.SkipCertVerify = carrier.tls;
  o.Network = carrier.network;
  o.WSOpts.Path = carrier.path;
  return o;
}

void ExpectEcho(const constant::ConnPtr& c, std::string_view text) {
  testing::ExpectTextEcho(*c, text);
}

void ExpectUdpEcho(Vless& v, const testing::UdpEcho& udp) {
  // The sizes are 14, 1400 and 1 bytes. 1400 is 0x0578 and needs both bytes of a two-byte length,
  // while the others leave the high byte zero.
  testing::ExpectUdpEchoThrough(v, udp, {"first datagram", std::string(1400, 'd'), "1"});
}

// A GET through the adapter to a local HTTP server, read to the end as curl would.
void ExpectHttpFetch(Vless& v) { testing::ExpectHttpFetchThrough(v); }

TEST(VlessAdapter, ConstructionTexts) {
  const std::string base =
      "name: a, type: vless, server: 127.0.0.1, port: 1, uuid: " + std::string(kUser);
  // Each fragment is added to the base configuration, and an empty expected text means that
  // construction succeeds. The flow rows show the cut at 16 characters: "xtls-rprx-splice-x" is
  // reported as "xtls-rprx-splice", and "none" is too short to count as a flow. The bad REALITY
  // key and the bad ECH config are refused although the base has no "tls", while a disabled ECH
  // block is not decoded at all.
  ExpectConstructionCases(
      base, constant::AdapterType::Vless,
      {
          {"flow: xtls-rprx-direct", "unsupported xtls flow type: xtls-rprx-direct"},
          {"flow: xtls-rprx-splice-x", "unsupported xtls flow type: xtls-rprx-splice"},
          {"flow: none", ""},
          {"flow: xtls-rprx-vision", ""},
          {"flow: xtls-rprx-vision-udp443", ""},
          {"encryption: none", ""},
          {"encryption: ''", ""},
          {"encryption: mlkem768x25519plus.native.0rtt.abc",
           "failed to use encryption: empty nfsPKeysBytes"},
          {"encryption: mlkem768x25519plus.native.5rtt.abc",
           "invaild vless encryption value: mlkem768x25519plus.native.5rtt.abc"},
          {"encryption: "
           "mlkem768x25519plus.native.0rtt.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
           ""},
          {"network: ws", ""},
          {"network: tcp", ""},
          {"network: anything", ""},
          {"network: grpc", ""},
          {"network: h2", ""},
          {"network: http, http-opts: {path: /single}", "path"},
          {"network: xhttp", ""},
          {"network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {server: b}}",
           "xhttp mode \"stream-one\" cannot be used with download-settings"},
          {"network: xhttp, xhttp-opts: {mode: auto, download-settings: {server: b}}", ""},
          {"network: xhttp, xhttp-opts: {mode: Packet-Up}",
           "xhttp mode Packet-Up is not implemented yet"},
          {"network: xhttp, xhttp-opts: {sc-max-each-post-bytes: '0'}",
           "invalid sc-max-each-post-bytes: must be greater than zero"},
          {"network: xhttp, xhttp-opts: {uplink-data-placement: sideways}",
           "invalid uplink-data-placement: sideways"},
          {"network: xhttp, xhttp-opts: {reuse-settings: {max-concurrency: 5-1}}",
           "invalid max-concurrency: invalid range: 5-1"},
          {"packet-encoding: other", ""},
          {"reality-opts: {public-key: x}", "invalid REALITY public key"},
          {"tls: true, reality-opts: {public-key: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA}",
           ""},
          {"ech-opts: {enable: true}", ""},
          {"ech-opts: {enable: true, config: '***='}",
           "base64 decode ech config string failed: illegal base64 data at input byte 0"},
          {"ech-opts: {enable: false, config: '***='}", ""},
          {"ech-opts: {enable: false}, ws-headers: {Host: x}", ""},
          {"tls: true, fingerprint: zz", "fingerprint"},
      });
  // The UDP encoding: XUDP unless the packet-address encoding is chosen; XUDP wins over it.
  ExpectXUDPCases(base, {
                            {"udp: true", true},
                            {"xudp: true", true},
                            {"packet-encoding: packetaddr", false},
                            {"packet-encoding: packet, xudp: true", false},
                            {"packet-addr: true", false},
                            {"packet-addr: true, xudp: true", true},
                            {"packet-encoding: other", true},
                        });
  // The user id is a required key, and the parser's error has to name it.
  auto missing = yaml::Parse("{name: a, type: vless, server: 127.0.0.1, port: 1}");
  ASSERT_TRUE(missing.ok());
  auto p = ParseProxy(*missing);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text().find("uuid"), std::string::npos) << p.error().Text();
}

TEST(VlessAdapter, Destinations) {
  struct Case {
    std::string host, ip;
    uint8_t type;
    size_t addr_len;
  };
  // "example.com" has 11 characters, and its length byte makes 12. The second row carries an
  // address too and shows that the host name wins.
  for (const Case& c : std::vector<Case>{
           {"example.com", "", transport::vless::kAtypDomain, 12},
           {"example.com", "1.2.3.4", transport::vless::kAtypDomain, 12},
           {"", "1.2.3.4", transport::vless::kAtypIPv4, 4},
           {"", "2001:db8::1", transport::vless::kAtypIPv6, 16},
           {"", "", transport::vless::kAtypDomain, 1},  // no address: an empty name
       }) {
    SCOPED_TRACE(c.host + "/" + c.ip);
    constant::Metadata m;
    m.Host = c.host;
    // Left unset, DstIP is invalid, which leads the last row to the empty name of one zero byte.
    if (!c.ip.empty()) m.DstIP = *net::IP::Parse(c.ip);
    m.DstPort = 8080;
    auto d = VlessDestination(m);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->AddrType, c.type);
    EXPECT_EQ(d->Addr.size(), c.addr_len);
    EXPECT_EQ(d->Port, 8080);
  }
  constant::Metadata m;
  // 256 is the first length that no longer fits the length byte.
  m.Host = std::string(256, 'n');
  EXPECT_FALSE(VlessDestination(m).ok());
  // Over the adapter, such a name fails the dial with the connect error.
  testing::Server sink([](net::ConnPtr c) { testing::ReadAll(*c); });
  // The sink accepts the connection and only reads, so the dial below can fail only after
  // connecting, when the request is built.
  auto v = NewVless(Option(sink.Port(), {}));
  ASSERT_TRUE(v.ok());
  auto target = std::make_shared<constant::Metadata>();
  target->Host = std::string(300, 'n');
  target->DstPort = 80;
  auto c = (*v)->DialContext(Background(), target);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("connect error: vless: invalid destination address"),
            std::string::npos)
      << c.error().Text();
}

// Every carrier v2ray 4.34 offers for VLESS (it has no WebSocket early data): TCP echo with a large
// write, an HTTP fetch and a UDP round trip, each with a user id given as a UUID and one given as
// free text.
TEST(VlessAdapter, AgainstV2rayInbound) {
  if (!testing::HaveProgram("v2ray")) TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::UdpEcho udp;
  for (const Carrier& carrier : std::vector<Carrier>{{"tcp", false, "", ""},
                                                     {"tls", true, "", ""},
                                                     {"ws", false, "ws", "/vl"},
                                                     {"ws+tls", true, "ws", "/vl"}}) {
    SCOPED_TRACE(carrier.name);
    // The free text checks that both ends reach the same id: the server is given the mapped UUID,
    // while the adapter gets the text and maps it itself in NewVless.
    for (std::string user : {std::string(kUser), std::string("a user name")}) {
      V2rayVless server(carrier, utils::UUIDMap(user).String());
      ASSERT_TRUE(server.ok) << server.peer.Output();
      auto v = NewVless(Option(server.peer.Port(), carrier, user));
      ASSERT_TRUE(v.ok()) << v.error().Text();
      auto c = (*v)->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(c.ok()) << c.error().Text();
      ExpectEcho(*c, "through v2ray over " + carrier.name);
      // At no more than 16384 bytes of plaintext per TLS record, this write takes at least 19
      // records, so splitting and reassembly are exercised on the TLS carriers.
      ExpectEcho(*c, std::string(300000, 'v'));
      (*c)->Close();
      ExpectHttpFetch(**v);
      ExpectUdpEcho(**v, udp);
      // A failed expectation inside the helpers does not end this test, so it stops here at the
      // first broken carrier, with the server's output attached.
      if (HasFailure()) {
        ADD_FAILURE() << server.peer.Output();
        return;
      }
    }
  }
}

// A user or version the server does not know gets no byte back.
TEST(VlessAdapter, WrongUserGetsNothing) {
  if (!testing::HaveProgram("v2ray")) TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  testing::Server echo(testing::ServeEcho);
  // The server knows only this id, while Option below uses kUser.
  V2rayVless server({"tcp", false, "", ""}, "00000000-1111-2222-3333-444444444444");
  ASSERT_TRUE(server.ok) << server.peer.Output();
  auto v = NewVless(Option(server.peer.Port(), {}));
  ASSERT_TRUE(v.ok());
  auto c = (*v)->DialContext(Background(), Target(echo.Address()));
  // The dial succeeds even for an unknown user: the request header leaves with the first payload
  // and no answer is awaited, so a refusal can only show in the read.
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(Bytes("hello")).err);
  uint8_t buf[64];
  (*c)->SetReadDeadline(After(seconds(3)));
  // The deadline bounds the wait. A closed connection and a timeout both give an error and no
  // bytes, and either one passes.
  auto r = (*c)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err) << "a read succeeded";
  (*c)->Close();

  // The right user with version 1: nothing either.
  V2rayVless right({"tcp", false, "", ""}, kUser);
  ASSERT_TRUE(right.ok) << right.peer.Output();
  auto raw = testing::Connect(right.peer.Port());
  ASSERT_TRUE(raw);
  auto id = utils::UUIDMap(kUser);
  // The request is written by hand because the version is the one thing meant to be wrong in it;
  // the 16 id bytes that follow belong to a user the server knows.
  std::vector<uint8_t> req = {1};
  req.insert(req.end(), id.bytes.begin(), id.bytes.end());
  const uint16_t port = static_cast<uint16_t>(echo.Port());
  for (uint8_t b : {uint8_t{0}, uint8_t{1}, uint8_t(port >> 8), uint8_t(port), uint8_t{1},
                    uint8_t{127}, uint8_t{0}, uint8_t{0}, uint8_t{1}, uint8_t{'x'}})
    req.push_back(b);
  ASSERT_FALSE(raw->Write(req).err);
  raw->SetReadDeadline(After(seconds(3)));
  auto got = raw->Read(buf);
  EXPECT_EQ(got.n, 0u);
  raw->Close();
}

// Without TLS the WebSocket request carries a made-up host and a browser's user agent, unless
// "ws-opts" names a host; "ws-headers" is not used.
TEST(VlessAdapter, WebsocketRequestHeaders) {
  for (bool with_host : {false, true}) {
    SCOPED_TRACE(with_host);
    // A new promise for each round, since a promise can be set only once. It is declared before
    // the server, whose handler refers to it, and so is destroyed after it.
    std::promise<std::string> head;
    testing::Server ws([&](net::ConnPtr c) {
      std::string h;
      auto s = transport::websocket::testing::AcceptUpgrade(c, &h);
      // Handed over before the stream is checked, so the test gets the request head even when the
      // upgrade fails.
      head.set_value(h);
      if (s) testing::ReadAll(*s);
    });
    auto o = Option(ws.Port(), {"ws", false, "ws", "/p"});
    o.WSHeaders["X-Unused"] = "1";
    // The key is in lower case on purpose: the adapter looks for "Host", so this also covers the
    // normalizing of header names.
    if (with_host) o.WSOpts.Headers["host"] = "cdn.example";
    auto v = NewVless(o);
    ASSERT_TRUE(v.ok());
    // This target is not contacted, because the local server only drains the stream.
    auto c = (*v)->DialContext(Background(), Target("127.0.0.1:80"));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto f = head.get_future();
    // Bounded, so that a request that does not arrive fails the test instead of blocking it in
    // get().
    ASSERT_EQ(f.wait_for(seconds(5)), std::future_status::ready);
    const std::string h = f.get();
    const std::string host = transport::websocket::testing::HeaderValue(h, "Host");
    if (with_host) {
      EXPECT_EQ(host, "cdn.example");
    } else {
      EXPECT_FALSE(host.empty());
      // The made-up host must not fall back to the address being dialed.
      EXPECT_NE(host, "127.0.0.1:" + std::to_string(ws.Port()));
      EXPECT_NE(transport::websocket::testing::HeaderValue(h, "User-Agent").find("Mozilla"),
                std::string::npos)
          << h;
    }
    EXPECT_EQ(h.find("X-Unused"), std::string::npos);
    (*c)->Close();
  }
}

}  // namespace
}  // namespace torvane::adapter::outbound::vless_test
