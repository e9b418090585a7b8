/*
 * Checks the Shadowsocks adapter in two ways: by building it from options and comparing error
 * texts and decoded plug-in state, and by sending echoes through real server programs on loopback.
 * Option makes the base options, PluginAdapter and the build lambda add a plug-in to them, and the
 * Expect helpers dial through the finished adapter and compare what comes back. A traffic test
 * starts its backend before the program in front of it, because the front needs the backend's port
 * when it is launched. Tests that need an outside program are skipped when it is not installed;
 * the construction tests and the failed-handshake test need none.
 */
#include "core/adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/outbound/gost_peer_test.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/transport/restls/fixture_test.h"
#include "testing/command.h"
#include "testing/echo.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::adapter::outbound::shadowsocks_test {
namespace {

using testing::Bytes;

// The default password is the one StartSsServer and the v2ray config give their servers, so a test
// overrides it to be refused. Plugin stays empty here; callers set it and PluginOpts before they
// build the adapter.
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

using torvane::testing::Target;

// Dereferences the connection, so callers assert on the dial result first.
void ExpectEcho(const constant::ConnPtr& c, std::string_view text) {
  testing::ExpectTextEcho(*c, text);
}

// Two sizes go through, the 14 bytes of the text and a payload of 1400 bytes.
void ExpectUdpEcho(ShadowSocks& s, const testing::UdpEcho& udp) {
  testing::ExpectUdpEchoThrough(s, udp, {"first datagram", std::string(1400, 'd')});
}

// Starts shadowsocks-libev's ss-server on loopback with the tests' password, `method` and any
// further options.
bool StartSsServer(testing::Peer& peer, const std::string& method,
                   const std::vector<std::string>& extra = {}) {
  // The port arrives as the callback's argument, so the command line has to be built inside it;
  // callers read the port back with peer.Port().
  return peer.Start([&](uint16_t port) {
    std::vector<std::string> argv = {
        "ss-server", "-s",           "127.0.0.1", "-p",  std::to_string(port),
        "-k",        "ss-test-pass", "-m",        method};
    // Further options come last: {"-u", "-v"} with aes-128-gcm ends the line in -m aes-128-gcm -u
    // -v.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  });
}

// A stream with a short and a long echo, then datagrams, through the adapter.
void ExpectStreamAndDatagrams(ShadowSocks& s, const testing::Server& echo,
                              const testing::UdpEcho& udp, const std::string& text, char fill) {
  // A failed ASSERT leaves this helper but not the test that called it, which is why callers look
  // at HasFailure afterwards to print the server's output.
  auto c = s.DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(*c, text);
  // With the AEAD methods a chunk carries at most 16383 bytes, so 100000 bytes take at least seven
  // chunks and the echo also checks that they are joined in order.
  ExpectEcho(*c, std::string(100000, fill));
  (*c)->Close();
  // Option leaves UDPOverTCP off, so these travel as native datagrams to the server's port and do
  // not depend on the stream just closed.
  ExpectUdpEcho(s, udp);
}

// Building an adapter dials nothing, so port 8388 needs no listener here.
TEST(ShadowsocksAdapter, ConstructionTexts) {
  // Cipher names are matched with their case: the lower-case spelling of the same method is
  // accepted further down.
  EXPECT_EQ(NewShadowSocks(Option(8388, "AES-128-GCM")).error().Text(),
            "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM");
  auto o = Option(8388, "aes-128-gcm");
  o.UDPOverTCPVersion = 3;  // checked whether or not UDP over TCP is on
  EXPECT_EQ(NewShadowSocks(o).error().Text(),
            "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3");
  // Starts from fresh options, as the version 3 set above would make this construction fail too.
  o = Option(8388, "aes-128-gcm");
  o.Plugin = "simple-obfs";  // not a plug-in name: no plug-in
  EXPECT_TRUE(NewShadowSocks(o).ok());
  o.Server = "::1";
  // An IPv6 literal gets brackets, so that the colon before the port cannot be read as part of the
  // address.
  EXPECT_EQ((*NewShadowSocks(o))->Addr(), "[::1]:8388");

  // Through proxy parsing: required keys and the kind's type.
  auto node = yaml::Parse(
      "{name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm, password: p}");
  ASSERT_TRUE(node.ok());
  auto p = ParseProxy(*node);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Shadowsocks);
  // Differs from the mapping above by the absent password alone, so the failure comes from that
  // key.
  auto missing =
      yaml::Parse("{name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm}");
  EXPECT_FALSE(ParseProxy(*missing).ok());
}

// shadowsocks-libev's ss-server on loopback, TCP and UDP, for each method it serves.
TEST(ShadowsocksAdapter, AgainstSsServer) {
  if (!testing::HaveProgram("ss-server"))
    TORVANE_SKIP_WITHOUT_PEER() << "ss-server is not installed";
  // One pair of echo servers serves the whole loop, while ss-server is started anew for each
  // method because the method is fixed on its command line.
  testing::Server echo(testing::ServeEcho);
  testing::UdpEcho udp;
  for (std::string method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
        "xchacha20-ietf-poly1305", "rc4-md5", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
        "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20-ietf", "chacha20"}) {
    SCOPED_TRACE(method);
    testing::Peer peer("ss-server");
    // "-u" turns on the UDP relay, without which the datagram half would get no answer; "-v" makes
    // the log fuller for the output printed on failure.
    ASSERT_TRUE(StartSsServer(peer, method, {"-u", "-v"})) << peer.Output();
    auto s = NewShadowSocks(Option(peer.Port(), method));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ExpectStreamAndDatagrams(**s, echo, udp, "through ss-server with " + method, 'b');
    // HasFailure covers the whole test so far, so once one method has failed the output of the
    // later servers is printed as well.
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
}

// Debian's kcptun server in front of ss-server: the "kcptun" plug-in with its defaults
// (AES, compression, error correction) and with other ciphers and settings; a wrong key gets
// nothing back.
TEST(ShadowsocksAdapter, KcptunAgainstSsServer) {
  if (!testing::HaveProgram("ss-server") || !testing::HaveProgram("kcptun-server"))
    TORVANE_SKIP_WITHOUT_PEER() << "ss-server or kcptun-server is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::Peer ss("ss-server");
  ASSERT_TRUE(StartSsServer(ss, "aes-128-gcm")) << ss.Output();
  struct Case {
    std::vector<std::string> server;  // kcptun-server settings
    std::string client;               // the plug-in's options
  };
  // Both halves of a case describe one tunnel and have to agree on key, cipher and compression. A
  // zero on the client side stands for the tunnel's default, so the second case turns error
  // correction off with datashard: -1 where the server takes --ds 0 and --ps 0.
  const std::vector<Case> cases = {
      {{"--key", "plum kettle 42"}, "{}"},
      {{"--key", "k2", "--crypt", "salsa20", "--mode", "fast3", "--nocomp", "--ds", "0", "--ps",
        "0"},
       "{key: k2, crypt: salsa20, mode: fast3, nocomp: true, datashard: -1}"},
      {{"--key", "k3", "--crypt", "xor", "--mode", "normal", "--mtu", "1200"},
       "{key: k3, crypt: xor, mode: normal, mtu: 1200, acknodelay: true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    testing::Peer kcp("kcptun-server");
    // kcptun-server listens on UDP, so Start is told the protocol; ss-server behind it is still
    // reached over TCP.
    ASSERT_TRUE(kcp.Start(
        [&](uint16_t port) {
          std::vector<std::string> argv = {"kcptun-server",
                                           "-l",
                                           "127.0.0.1:" + std::to_string(port),
                                           "-t",
                                           "127.0.0.1:" + std::to_string(ss.Port()),
                                           "--quiet"};
          // The arguments go in as a list, so a key with spaces such as "plum kettle 42" stays a
          // single argument.
          argv.insert(argv.end(), c.server.begin(), c.server.end());
          return argv;
        },
        testing::Proto::UDP))
        << kcp.Output();
    // The port is the tunnel's, while the cipher and password are those of the ss-server behind
    // it.
    auto o = Option(kcp.Port(), "aes-128-gcm");
    o.Plugin = "kcptun";
    o.PluginOpts = *yaml::Parse(c.client);
    auto s = NewShadowSocks(o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // The dials share one adapter, so the KCP client kept in its plug-in state is used again after
    // an earlier connection has closed.
    for (int i = 0; i < 3; ++i) {
      auto conn = (*s)->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      ExpectEcho(*conn, "through kcptun-server and ss-server");
      // Far more than one packet holds: at the third case's MTU of 1200, 166 full packets would
      // carry only 199200 bytes.
      ExpectEcho(*conn, std::string(200000, 'k'));
      (*conn)->Close();
    }
    // The fault may lie at either hop, so the output of both servers is shown.
    if (HasFailure()) ADD_FAILURE() << kcp.Output() << ss.Output();
  }

  testing::Peer kcp("kcptun-server");
  ASSERT_TRUE(kcp.Start(
      [&](uint16_t port) {
        return std::vector<std::string>{"kcptun-server",
                                        "-l",
                                        "127.0.0.1:" + std::to_string(port),
                                        "-t",
                                        "127.0.0.1:" + std::to_string(ss.Port()),
                                        "--key",
                                        "right",
                                        "--quiet"};
      },
      testing::Proto::UDP))
      << kcp.Output();
  auto o = Option(kcp.Port(), "aes-128-gcm");
  o.Plugin = "kcptun";
  o.PluginOpts = *yaml::Parse("{key: wrong}");
  auto s = NewShadowSocks(o);
  ASSERT_TRUE(s.ok());
  // A wrong key does not fail the dial, since the dial does not wait for a valid answer from the
  // tunnel's far end. The mismatch shows in the read below.
  auto conn = (*s)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  (*conn)->Write(Bytes("no echo for this"));
  (*conn)->SetReadDeadline(After(seconds(1)));
  uint8_t buf[16];
  // No byte may arrive. The one-second deadline set above bounds the read, which could otherwise
  // wait without end for a server that stays silent.
  EXPECT_EQ((*conn)->Read(buf).n, 0u);
  (*conn)->Close();
}

// v2ray's shadowsocks inbound, TCP and UDP, for the methods it serves.
TEST(ShadowsocksAdapter, AgainstV2rayInbound) {
  if (!testing::HaveProgram("v2ray")) TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::UdpEcho udp;
  // "none" is tried here because it is not among the methods run against ss-server above.
  for (std::string method : {"none", "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    testing::Peer peer("v2ray");
    // v2ray has its own name for this one method. The adapter keeps "chacha20-ietf-poly1305" while
    // the config says "chacha20-poly1305"; the other names are the same on both sides.
    const std::string v2method = method == "chacha20-ietf-poly1305" ? "chacha20-poly1305" : method;
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      // The config names the port, so it is written inside the callback, before the program starts
      // and reads it. "tcp,udp" is needed for the datagram half, and the freedom outbound connects
      // straight to the requested target.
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
    ExpectStreamAndDatagrams(**s, echo, udp, "through v2ray with " + method, 'v');
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
}

// Through obfs-server (simple-obfs) in front of ss-server, in both modes.
TEST(ShadowsocksAdapter, ObfsPluginAgainstObfsServer) {
  if (!testing::HaveProgram("ss-server") || !testing::HaveProgram("obfs-server"))
    TORVANE_SKIP_WITHOUT_PEER() << "ss-server or obfs-server is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::Peer ss("ss-server");
  ASSERT_TRUE(StartSsServer(ss, "aes-128-gcm")) << ss.Output();
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    testing::Peer obfs("obfs-server");
    // "-r" names the ss-server to which obfs-server passes the stream once the disguise is
    // removed.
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
    // The host is a name shown in the imitated HTTP request or TLS hello. It need not resolve,
    // because the adapter connects to 127.0.0.1.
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
      // 70000 bytes is more than a 16-bit length can express, so in "tls" mode, where the data
      // travels in TLS records, it has to be split over several.
      ExpectEcho(*c, std::string(70000, 'o'));
      (*c)->Close();
    }
    if (HasFailure()) ADD_FAILURE() << obfs.Output();
  }

  // "websocket" is a mode of the other plug-ins. It is refused while the adapter is built, before
  // any connection is made.
  auto bad = Option(8388, "aes-128-gcm");
  bad.Plugin = "obfs";
  bad.PluginOpts = *yaml::Parse("{mode: websocket}");
  EXPECT_EQ(NewShadowSocks(bad).error().Text(), "ss 127.0.0.1:8388 obfs mode error: websocket");
}

// Covers both outcomes of construction: first the error texts, then the decoded state that
// Plugin() exposes.
TEST(ShadowsocksAdapter, PluginConstruction) {
  struct Case {
    std::string plugin;
    std::string opts;
    std::string error;  // empty: built
  };
  // A missing "mode" and an unknown one fail differently: "{}" for gost-plugin gives an
  // "initialize gost-plugin error", while "{mode: grpc}" gives "obfs mode error: grpc". The value
  // "nothex" appears twice to show that the same fingerprint fails with tls and passes without it.
  const std::vector<Case> cases = {
      {"obfs", "{mode: websocket}", "ss 127.0.0.1:8388 obfs mode error: websocket"},
      {"v2ray-plugin", "{mode: quic}", "ss 127.0.0.1:8388 obfs mode error: quic"},
      {"v2ray-plugin", "{host: a.example}",
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: "},  // mode is required
      {"gost-plugin", "{mode: grpc}", "ss 127.0.0.1:8388 obfs mode error: grpc"},
      {"gost-plugin", "{}", "ss 127.0.0.1:8388 initialize gost-plugin error: "},
      {"v2ray-plugin", "{mode: websocket, tls: true, fingerprint: nothex}",
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: "},
      // Without tls the TLS keys are not looked at.
      {"v2ray-plugin", "{mode: websocket, fingerprint: nothex}", ""},
      {"v2ray-plugin", "{mode: websocket, mux: false, v2ray-http-upgrade: true}", ""},
      {"gost-plugin", "{mode: websocket, tls: true, skip-cert-verify: true}", ""},
      {"shadow-tls", "{password: p}", "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: "},
      {"shadow-tls", "{host: cloud.example, version: 3}", ""},
      {"restls", "{host: h, password: p}", "ss 127.0.0.1:8388 initialize restls-plugin error: "},
      {"restls", "{host: h, password: p, version-hint: tls13}", ""},
      {"restls", "{host: h, password: p, version-hint: tls1.3}",
       R"(ss 127.0.0.1:8388 initialize restls-plugin error: restls: unknown version-hint "tls1.3" (tls12 or tls13))"},
      {"restls", "{host: h, password: p, version-hint: tls12, restls-script: '300~x'}",
       R"(ss 127.0.0.1:8388 initialize restls-plugin error: restls: bad script line "300~x")"},
      {"kcptun", "{}", ""},
      {"kcptun", "{mtu: many}", "ss 127.0.0.1:8388 initialize kcptun-plugin error: "},
      {"kcptun", "{smuxver: 2, crypt: tea}", ""},
      {"kcptun", "{crypt: aes-128-gcm}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.opts);
    auto o = Option(8388, "aes-128-gcm");
    o.Plugin = c.plugin;
    auto opts = yaml::Parse(c.opts);
    ASSERT_TRUE(opts.ok());
    o.PluginOpts = *opts;
    auto s = NewShadowSocks(o);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok());
      // Compares the start of the text. substr stops at the end of a shorter text, so that case is
      // a plain mismatch and throws nothing.
      EXPECT_EQ(s.error().Text().substr(0, c.error.size()), c.error);
      // An expected text ending in a space, such as "initialize gost-plugin error: ", is a prefix
      // that a cause must follow. One that ends in a word, such as "obfs mode error: quic", skips
      // this check.
      if (c.error.back() == ' ') EXPECT_GT(s.error().Text().size(), c.error.size());
    }
  }

  // What the decoded options become.
  auto build = [](std::string plugin, std::string opts) {
    auto o = Option(8388, "aes-128-gcm");
    o.Plugin = std::move(plugin);
    o.PluginOpts = *yaml::Parse(opts);
    // This is an option of the adapter and not a plug-in key; the shadow-tls check below expects
    // it to be carried into the plug-in's options.
    o.ClientFingerprint = "chrome";
    auto s = NewShadowSocks(o);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return *s;
  };
  // Gives TLS keys but no "tls", so the fingerprint must come out empty, skip-cert-verify false,
  // and no TLS config may be made.
  auto v = build("v2ray-plugin", "{mode: websocket, fingerprint: ab, skip-cert-verify: true}");
  ASSERT_TRUE(v->Plugin().V2ray);
  EXPECT_EQ(v->Plugin().ObfsMode, "websocket");
  EXPECT_TRUE(v->Plugin().V2ray->Mux);  // multiplexed unless "mux: false"
  EXPECT_FALSE(v->Plugin().V2ray->TLS);
  EXPECT_EQ(v->Plugin().V2ray->Fingerprint, "");
  EXPECT_FALSE(v->Plugin().V2ray->SkipCertVerify);
  EXPECT_FALSE(v->Plugin().WebsocketTLS);
  // The options name no host, so the default of GostObfsOption applies.
  EXPECT_EQ(v->Plugin().V2ray->Host, "bing.com");
  // "_" is not read as "-".
  v = build("v2ray-plugin", "{mode: websocket, tls: true, skip_cert_verify: true, mux: false}");
  EXPECT_TRUE(v->Plugin().V2ray->TLS);
  // The key with underscores is passed over without an error: the build succeeds and the field
  // keeps its default of false.
  EXPECT_FALSE(v->Plugin().V2ray->SkipCertVerify);
  EXPECT_FALSE(v->Plugin().V2ray->Mux);
  EXPECT_TRUE(v->Plugin().WebsocketTLS);
  auto g = build("gost-plugin", "{mode: websocket, host: g.example, path: /ws}");
  ASSERT_TRUE(g->Plugin().Gost);
  // The two WebSocket plug-ins use the same option type but separate fields, so gost-plugin must
  // leave V2ray unset.
  EXPECT_FALSE(g->Plugin().V2ray);
  EXPECT_EQ(g->Plugin().Gost->Path, "/ws");
  EXPECT_TRUE(g->Plugin().Gost->Mux);
  // Only the host is given, so version and ALPN show their defaults, and the client fingerprint
  // comes from the adapter's own options.
  auto t = build("shadow-tls", "{host: cloud.example}");
  ASSERT_TRUE(t->Plugin().ShadowTLS);
  EXPECT_EQ(t->Plugin().ShadowTLS->Version, 2);
  EXPECT_EQ(t->Plugin().ShadowTLS->ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(t->Plugin().ShadowTLS->ClientFingerprint, "chrome");
  // A given "alpn" replaces the default pair and is not added to it, and the quoted '1' is still
  // read as a number.
  t = build("shadow-tls", "{host: cloud.example, alpn: [h2], version: '1'}");
  EXPECT_EQ(t->Plugin().ShadowTLS->ALPN, std::vector<std::string>{"h2"});
  EXPECT_EQ(t->Plugin().ShadowTLS->Version, 1);
  auto k = build("kcptun", "{}");
  // SupportUOT returns UDPOverTCP, which Option leaves false, so a true here means that
  // construction switched it on for kcptun. UDP then goes inside the stream.
  EXPECT_TRUE(k->SupportUOT());
  ASSERT_TRUE(k->Plugin().Kcptun);
  // The keys land in the fields inherited from the tunnel's Config: "nc" in NoCongestion, "nocomp"
  // in NoComp, and the quoted '1350' in MTU as a number.
  k = build("kcptun", "{key: it, crypt: aes, mode: fast3, nc: 1, nocomp: true, mtu: '1350'}");
  EXPECT_EQ(k->Plugin().Kcptun->Key, "it");
  EXPECT_EQ(k->Plugin().Kcptun->NoCongestion, 1);
  EXPECT_TRUE(k->Plugin().Kcptun->NoComp);
  EXPECT_EQ(k->Plugin().Kcptun->MTU, 1350);
}

// A plug-in whose handshake fails (restls against a server that speaks no TLS) fails the dial
// with its address and the cause, and leaves nothing open.
TEST(ShadowsocksAdapter, FailedPluginHandshakeFailsTheDial) {
  // An echo server sends the client's own hello back, which is no valid answer from a TLS server,
  // so the handshake fails on a reply and not on silence.
  testing::Server sink(testing::ServeEcho);
  const uint16_t port =
      static_cast<uint16_t>(std::stoi(sink.Address().substr(sink.Address().rfind(':') + 1)));
  struct Case {
    std::string plugin, opts, error;
  };
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::vector<Case> cases = {
      {"restls", "{host: h, password: p, version-hint: tls13}", addr + " (restls) connect error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    auto o = Option(port, "aes-128-gcm");
    o.Plugin = c.plugin;
    o.PluginOpts = *yaml::Parse(c.opts);
    auto s = NewShadowSocks(o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // The target is never contacted, as the dial ends in the handshake with the echo server.
    auto d = (*s)->DialContext(Background(), Target("example.com:80"));
    ASSERT_FALSE(d.ok());
    // rfind from position 0 can match at the very start only, so a result of 0 means that the text
    // begins with the expected prefix.
    EXPECT_EQ(d.error().Text().rfind(c.error, 0), 0u) << d.error().Text();
  }
}

// A self-signed certificate for ws.example.test and its SHA-256 pin, made with openssl.
struct TestCert {
  // cert and key are file paths under the caller's directory; pin is the fingerprint itself, and
  // is empty if openssl gave none.
  std::string cert, key, pin;
};

TestCert MakeCert(const testing::TempDir& dir) {
  TestCert t{dir.Path() + "/cert.pem", dir.Path() + "/key.pem", ""};
  // The name is also put in subjectAltName, where TLS clients look for it, and "-nodes" leaves the
  // key unencrypted so that a server can load it without a passphrase.
  testing::Run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=ws.example.test -addext subjectAltName=DNS:ws.example.test -keyout " +
      t.key + " -out " + t.cert + " 2>/dev/null");
  std::string fp = testing::RunOutput("openssl x509 -noout -fingerprint -sha256 -in " + t.cert);
  // Keeps what follows the "=" in a line like "sha256 Fingerprint=AB:CD", colons included; the
  // loop below drops the line end. Without an "=" the pin stays empty.
  if (auto eq = fp.find('='); eq != std::string::npos) t.pin = fp.substr(eq + 1);
  while (!t.pin.empty() && (t.pin.back() == '\n' || t.pin.back() == '\r')) t.pin.pop_back();
  return t;
}

// Echo through the adapter, several connections, each beyond one multiplex frame.
void ExpectPluginEcho(ShadowSocks& s, const testing::Server& echo) {
  for (int i = 0; i < 3; ++i) {
    auto conn = s.DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ExpectEcho(*conn, "through the WebSocket plug-in");
    // A multiplex frame has a 16-bit length, so it carries at most 65535 bytes and 200000 bytes
    // take at least four.
    ExpectEcho(*conn, std::string(200000, 'w'));
    (*conn)->Close();
  }
}

// The cipher is fixed, so the ss-server behind the plug-in must be started with aes-256-gcm. A
// failed build is recorded with EXPECT and returned as null, because ASSERT cannot be used in a
// function that returns a value.
std::shared_ptr<ShadowSocks> PluginAdapter(uint16_t port, const std::string& plugin,
                                           const std::string& opts,
                                           const std::string& password = "ss-test-pass") {
  auto o = Option(port, "aes-256-gcm", password);
  o.Plugin = plugin;
  o.PluginOpts = *yaml::Parse(opts);
  auto s = NewShadowSocks(o);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : nullptr;
}

// Copies one way until the source ends, then half-closes the destination.
void Pipe(net::ConnPtr from, net::ConnPtr to) {
  uint8_t buf[16384];
  for (;;) {
    auto r = from->Read(buf);
    // A read may bring bytes together with the end of the stream, so they are written before r.err
    // is looked at. In the other order the last bytes would be lost.
    if (r.n && to->Write(std::span<const uint8_t>(buf, r.n)).err) break;
    if (r.err) break;
  }
  // Closing just the write side passes the end on while the opposite direction, run by another
  // Pipe, can still deliver its data.
  to->CloseWrite();
}

// The "restls" plug-in through the test Restls front, which relays the handshake to openssl
// s_server (TLS 1.3, and TLS 1.2 for version-hint tls12) and hands the stream to ss-server.
TEST(ShadowsocksAdapter, RestlsPluginThroughTheFrontToSsServer) {
  if (!testing::HaveProgram("ss-server") || !testing::HaveProgram("openssl"))
    TORVANE_SKIP_WITHOUT_PEER() << "ss-server or openssl is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::Peer ss("ss-server");
  ASSERT_TRUE(StartSsServer(ss, "aes-256-gcm")) << ss.Output();
  const uint16_t ss_port = ss.Port();
  for (const std::string hint : {"tls13", "tls12"}) {
    SCOPED_TRACE(hint);
    testing::Peer site("restls-site");
    // The certificate goes into the peer's own directory and must exist before Start, because
    // openssl reads it at launch.
    const TestCert cert = MakeCert(site.Dir());
    ASSERT_TRUE(site.Start([&](uint16_t port) {
      // The version flag holds the site to the one TLS version that the hint announces: "tls13"
      // goes with -tls1_3, "tls12" with -tls1_2.
      return std::vector<std::string>{"openssl", "s_server",
                                      "-accept", "127.0.0.1:" + std::to_string(port),
                                      "-cert",   cert.cert,
                                      "-key",    cert.key,
                                      "-www",    hint == "tls13" ? "-tls1_3" : "-tls1_2"};
    })) << site.Output();
    transport::restls::fixture::Front front("front pass", site.Port(), [ss_port](net::ConnPtr c) {
      auto server = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(ss_port));
      // With no backend the client's connection is closed at once, so that its read ends and the
      // test does not hang.
      if (!server.ok()) {
        c->Close();
        return;
      }
      // Each direction needs its own loop, since one side may send while the other is silent:
      // upward in a thread, downward here. The join comes before the closes, so neither connection
      // is closed while the upward copy still uses it.
      std::thread up(Pipe, c, *server);
      Pipe(*server, c);
      up.join();
      c->Close();
      (*server)->Close();
    });
    const uint16_t port = front.Port();
    // Two passwords are in play. "front pass" must match the one given to the Front, while
    // ss-server checks the Shadowsocks password that PluginAdapter uses by default.
    auto s = PluginAdapter(port, "restls",
                           "{host: ws.example.test, password: front pass, version-hint: " + hint +
                               ", restls-script: '250?100<1,400~100,350~100'}");
    ASSERT_TRUE(s);
    for (int i = 0; i < 3; ++i) {
      auto conn = s->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      ExpectEcho(*conn, "through the Restls front");
      ExpectEcho(*conn, std::string(200000, 'r'));
      (*conn)->Close();
    }
    // One hand-over for each of the three dials above, so none of them was left with the site.
    EXPECT_EQ(front.Switched(), 3);
    // A wrong front password meets the site unmarked: the dial fails after the handshake.
    auto wrong = PluginAdapter(
        port, "restls", "{host: ws.example.test, password: other, version-hint: " + hint + "}");
    auto d = wrong->DialContext(Background(), Target(echo.Address()));
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().Text().find("(restls) connect error: restls: the server did not prove"),
              std::string::npos)
        << d.error().Text();
  }
}

// Debian's ss-v2ray-plugin as ss-server's plug-in (server mode, WebSocket, which always
// expects the multiplex frames), plain and with TLS; a wrong password is refused by the
// server and nothing comes back.
TEST(ShadowsocksAdapter, V2rayPluginAgainstSsServer) {
  if (!testing::HaveProgram("ss-server") || !testing::HaveProgram("ss-v2ray-plugin"))
    TORVANE_SKIP_WITHOUT_PEER() << "ss-server or ss-v2ray-plugin is not installed";
  testing::Server echo(testing::ServeEcho);
  // Reads exactly the five bytes of the "hello" sent below before it answers. Closing a TCP
  // connection with input still unread can reset it, and the "bye" could be lost.
  testing::Server bye([](net::ConnPtr c) {
    uint8_t buf[5];
    net::ReadFull(*c, buf);
    c->Write(Bytes("bye"));
    c->Close();
  });
  testing::TempDir dir;
  const TestCert cert = MakeCert(dir);
  // Stops here if openssl gave no fingerprint, so that the cause is plain and not hidden behind a
  // later failure.
  ASSERT_FALSE(cert.pin.empty());
  struct Case {
    bool tls;
    std::string client_opts;
  };
  // The third case connects under a name that the certificate does not carry and has no pin, so it
  // needs skip-cert-verify. Its Host header puts back the name that the server is started with.
  const std::vector<Case> cases = {
      {false, "{mode: websocket, host: ws.example.test, path: /ss}"},
      {true, "{mode: websocket, tls: true, host: ws.example.test, path: /ss, fingerprint: '" +
                 cert.pin + "'}"},
      {true,
       "{mode: websocket, tls: true, host: other.example, path: /ss, "
       "skip-cert-verify: true, headers: {Host: ws.example.test, X-Extra: one}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_opts);
    testing::Peer peer("ss-server");
    // Semicolons part the plug-in's options. Host and path have to match what the client sends,
    // and with TLS the string goes on as ";tls;cert=...;key=...".
    std::string server_opts = "server;host=ws.example.test;path=/ss";
    if (c.tls) server_opts += ";tls;cert=" + cert.cert + ";key=" + cert.key;
    ASSERT_TRUE(StartSsServer(peer, "aes-256-gcm",
                              {"--plugin", "ss-v2ray-plugin", "--plugin-opts", server_opts}))
        << peer.Output();
    auto s = PluginAdapter(peer.Port(), "v2ray-plugin", c.client_opts);
    ASSERT_TRUE(s);
    ExpectPluginEcho(*s, echo);
    {
      // A target that answers and hangs up: the server's end frame ends our stream (the
      // WebSocket under it stays open), so the read sees the end rather than waiting.
      auto conn = s->DialContext(Background(), Target(bye.Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      (*conn)->Write(Bytes("hello"));
      (*conn)->SetReadDeadline(After(seconds(10)));
      std::string got;
      uint8_t buf[64];
      Error end;
      // The answer may come in pieces, so it is gathered until a read reports an error; bytes that
      // come with that error are still added.
      while (!end) {
        auto r = (*conn)->Read(buf);
        got.append(reinterpret_cast<const char*>(buf), r.n);
        end = r.err;
      }
      EXPECT_EQ(got, "bye");
      // Running into the ten-second deadline would end the loop too, so the error must be the end
      // of the stream itself.
      EXPECT_TRUE(Is(end, errors::EOF_)) << end.Text();
      (*conn)->Close();
    }
    if (HasFailure()) ADD_FAILURE() << peer.Output();
    if (c.tls) continue;  // one wrong-password check is enough

    auto bad = PluginAdapter(peer.Port(), "v2ray-plugin", c.client_opts, "not-the-password");
    ASSERT_TRUE(bad);
    // The dial succeeds with the wrong password: the WebSocket does not depend on it, and
    // Shadowsocks has no reply that confirms it. The refusal comes when the server fails to
    // decrypt the request.
    auto bc = bad->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(bc.ok()) << bc.error().Text();
    (*bc)->Write(Bytes("no echo for this"));
    uint8_t buf[16];
    (*bc)->SetReadDeadline(After(seconds(2)));
    // An error is expected whether the server closes the stream or the two-second deadline passes;
    // what matters is that no data comes with it.
    auto r = (*bc)->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err);
    (*bc)->Close();
    // The server's log arrives on its own time, so it is polled. The EXPECT after it records the
    // failure if the line never came.
    torvane::testing::Eventually(
        [&] { return peer.Output().find("authentication error") != std::string::npos; });
    EXPECT_NE(peer.Output().find("authentication error"), std::string::npos);
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }

  // A pin that does not match refuses the server.
  testing::Peer peer("ss-server");
  ASSERT_TRUE(
      StartSsServer(peer, "aes-256-gcm",
                    {"--plugin", "ss-v2ray-plugin", "--plugin-opts",
                     "server;tls;host=ws.example.test;cert=" + cert.cert + ";key=" + cert.key}))
      << peer.Output();
  // Sixty-four hex digits have the length of a SHA-256 value, so this pin passes construction,
  // unlike "nothex" above, and the mismatch appears when the server's certificate is seen.
  auto s = PluginAdapter(peer.Port(), "v2ray-plugin",
                         "{mode: websocket, tls: true, host: ws.example.test, fingerprint: '" +
                             std::string(64, 'a') + "'}");
  ASSERT_TRUE(s);
  auto conn = s->DialContext(Background(), Target(echo.Address()));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text().rfind(s->Addr() + " connect error: ", 0), 0u)
      << conn.error().Text();
}

// The WebSocket carrier without multiplex frames, for v2ray-plugin with "mux: false" and for
// gost-plugin with "mux: false": v2ray's WebSocket inbound (plain and TLS) forwarding to
// ss-server.
TEST(ShadowsocksAdapter, UnmultiplexedWebsocketAgainstV2ray) {
  if (!testing::HaveProgram("ss-server") || !testing::HaveProgram("v2ray"))
    TORVANE_SKIP_WITHOUT_PEER() << "ss-server or v2ray is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::TempDir dir;
  const TestCert cert = MakeCert(dir);
  testing::Peer ss("ss-server");
  ASSERT_TRUE(StartSsServer(ss, "aes-256-gcm")) << ss.Output();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    testing::Peer v2("v2ray");
    ASSERT_TRUE(v2.Start([&](uint16_t port) {
      // The fragment leaves the streamSettings object open, so that the TLS keys can be added in
      // one case; the "}" appended below closes it in both.
      std::string stream = R"("streamSettings":{"network":"ws","wsSettings":{"path":"/ws"})";
      if (tls)
        stream += R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                  cert.cert + R"(","keyFile":")" + cert.key + R"("}]})";
      stream += "}";
      // The dokodemo-door inbound passes each stream to a fixed address, here ss-server. v2ray
      // thus takes off the WebSocket and TLS layers and leaves the Shadowsocks bytes untouched.
      const std::string config = v2.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) +
              R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
              std::to_string(ss.Port()) + R"(,"network":"tcp"},)" + stream +
              R"(}],"outbounds":[{"protocol":"freedom"}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    })) << v2.Output();
    // Empty in the plain case, where the options read "{mode: websocket, path: /ws, mux: false}".
    const std::string tls_keys =
        tls ? ", tls: true, host: ws.example.test, fingerprint: '" + cert.pin + "'" : "";
    for (std::string plugin : {"v2ray-plugin", "gost-plugin"}) {
      SCOPED_TRACE(plugin);
      // "mux: false" is required with this inbound: it forwards bytes as they are, so multiplex
      // frames would reach ss-server as part of the Shadowsocks stream.
      auto s = PluginAdapter(v2.Port(), plugin,
                             "{mode: websocket, path: /ws, mux: false" + tls_keys + "}");
      ASSERT_TRUE(s);
      ExpectPluginEcho(*s, echo);
    }
    if (HasFailure()) ADD_FAILURE() << v2.Output();
  }
}

// gost-plugin with its smux session (the default) against the Go peer in front of ss-server,
// plain and with TLS.
TEST(ShadowsocksAdapter, GostPluginAgainstGoPeer) {
  if (!testing::HaveProgram("ss-server"))
    TORVANE_SKIP_WITHOUT_PEER() << "ss-server is not installed";
  testing::TempDir dir;
  // Built once, before the loop, and run for both cases; an empty path means that it could not be
  // built, and the test is skipped.
  const std::string peer_bin = testing::BuildGostPeer(dir);
  if (peer_bin.empty())
    TORVANE_SKIP_WITHOUT_PEER()
        << "go with golang-github-xtaci-smux-dev and golang-github-gorilla-websocket-dev "
           "is not installed";
  testing::Server echo(testing::ServeEcho);
  const TestCert cert = MakeCert(dir);
  testing::Peer ss("ss-server");
  ASSERT_TRUE(StartSsServer(ss, "aes-256-gcm")) << ss.Output();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    testing::Peer gost("gostpeer");
    ASSERT_TRUE(gost.Start([&](uint16_t port) {
      // The arguments go by position: where to listen, the ss-server to forward to, and the
      // WebSocket path, which must equal the client's. The TLS case adds the certificate and key
      // after them.
      std::vector<std::string> argv = {peer_bin, "127.0.0.1:" + std::to_string(port),
                                       "127.0.0.1:" + std::to_string(ss.Port()), "/gost"};
      if (tls) argv.insert(argv.end(), {cert.cert, cert.key});
      return argv;
    })) << gost.Output();
    // The closing brace is added only when the adapter is built, so that the TLS keys can still be
    // appended. With no "mux" given, the default of true applies.
    std::string opts = "{mode: websocket, path: /gost";
    if (tls) opts += ", tls: true, host: ws.example.test, fingerprint: '" + cert.pin + "'";
    auto s = PluginAdapter(gost.Port(), "gost-plugin", opts + "}");
    ASSERT_TRUE(s);
    ExpectPluginEcho(*s, echo);
    if (HasFailure()) ADD_FAILURE() << gost.Output();
  }
}

}  // namespace
}  // namespace torvane::adapter::outbound::shadowsocks_test
