/*
 * Checks the adapter from construction to real traffic, mostly over loopback. Option supplies a
 * working configuration that each test changes where needed. The peers are of three kinds:
 * ss-server for interoperability, a plain capture server for the exact bytes, and an in-process
 * test server that decodes the layers and records what it saw. Those records are shared with the
 * server and are read under its mutex. The tests with external programs name them first through
 * TORVANE_REQUIRE_PROGRAMS.
 */
#include "core/adapter/outbound/shadowsocksr.h"

#include <gtest/gtest.h>

#include <future>

#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/outbound/util.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/dns/dnsmasq_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/transport/ssr/protocol/server_test.h"
#include "testing/command.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/proxy/udp_front.h"
#include "testing/require.h"

namespace torvane::adapter::outbound::shadowsocksr_test {
namespace {

using torvane::testing::Target;
namespace ssrt = transport::ssr::testing;

ShadowSocksROption Option(uint16_t port, std::string cipher, std::string obfs = "plain",
                          std::string protocol = "origin", std::string password = "ssr-test-pass") {
  ShadowSocksROption o;
  o.Name = "ssr-node";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = std::move(cipher);
  o.Password = std::move(password);
  o.Obfs = std::move(obfs);
  o.Protocol = std::move(protocol);
  o.UDP = true;
  return o;
}

// NewShadowSocksR does not dial, so nothing has to listen on port 1. An empty error text marks a
// configuration that must be accepted; any other text must match in full.
TEST(ShadowsocksRAdapter, ConstructionTexts) {
  struct Case {
    std::string cipher, obfs, protocol, error;
  };
  for (const Case& c : {
           Case{"none", "plain", "origin", ""},
           Case{"AES-128-CFB", "plain", "origin", ""},
           Case{"xchacha20", "http_post", "auth_chain_b", ""},
           Case{"aes-128-gcm", "plain", "origin",
                "aes-128-gcm is not none or a supported stream cipher in ssr"},
           Case{"DUMMY", "plain", "origin",
                "DUMMY is not none or a supported stream cipher in ssr"},
           Case{"rot13", "plain", "origin",
                "ssr 127.0.0.1:1 cipher: rot13 initialize error: cipher not supported"},
           Case{"aes-256-cfb", "tls1.3", "origin",
                "ssr 127.0.0.1:1 initialize obfs error: Obfs tls1.3 not supported"},
           Case{"aes-256-cfb", "plain", "auth_sha1_v2",
                "ssr 127.0.0.1:1 initialize protocol error: protocol auth_sha1_v2 not supported"},
       }) {
    SCOPED_TRACE(c.cipher + " " + c.obfs + " " + c.protocol);
    auto a = NewShadowSocksR(Option(1, c.cipher, c.obfs, c.protocol));
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << a.error().Text();
      EXPECT_EQ((*a)->Type(), constant::AdapterType::ShadowsocksR);
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().Text(), c.error);
    }
  }
  // The same construction reached from configuration text, which also covers the keys listed in
  // Fields, among them both optional parameters.
  auto node = yaml::Parse(
      "{name: a, type: ssr, server: 127.0.0.1, port: 1, cipher: none, password: p, obfs: plain, "
      "protocol: origin, obfs-param: x.test, protocol-param: '1:k', udp: true}");
  ASSERT_TRUE(node.ok());
  auto p = ParseProxy(*node);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::ShadowsocksR);
  EXPECT_TRUE((*p)->SupportUDP());
  auto missing = yaml::Parse(
      "{name: a, type: ssr, server: 127.0.0.1, port: 1, cipher: none, "
      "password: p, protocol: origin}");
  auto m = ParseProxy(*missing);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Text().find("unset fields: obfs"), std::string::npos) << m.error().Text();
}

// shadowsocks-libev's ss-server speaks the stream ciphers with obfs "plain" and protocol
// "origin": TCP and UDP for each of them.
TEST(ShadowsocksRAdapter, AgainstSsServer) {
  TORVANE_REQUIRE_PROGRAMS("ss-server");
  testing::Server echo(testing::ServeEcho);
  testing::UdpEcho udp;
  for (std::string cipher : {"rc4-md5", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr",
                             "aes-192-ctr", "aes-256-ctr", "chacha20", "chacha20-ietf"}) {
    SCOPED_TRACE(cipher);
    testing::Peer peer("ss-server");
    // Start passes in the port for the command line, and Option reads it back through peer.Port().
    // The -u flag makes ss-server relay UDP beside TCP, which the datagram check below depends on.
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      return std::vector<std::string>{
          "ss-server",     "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
          "ssr-test-pass", "-m", cipher,      "-u"};
    })) << peer.Output();
    auto s = NewShadowSocksR(Option(peer.Port(), cipher));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    testing::ExpectTcpEchoThrough(**s, echo.Address(), 200000, 3);
    // The sizes run from a single byte to 1400, near a usual Ethernet packet once the address, IV
    // and headers are added.
    testing::ExpectUdpEchoThrough(**s, udp, testing::Datagrams({1, 900, 1400}));
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
}

// "none": the destination and the payload go on the wire as they are; a host name that the
// one-byte length cannot carry is refused before anything is sent.
TEST(ShadowsocksRAdapter, NoneCipherOnTheWire) {
  std::promise<std::string> first;
  // A promise accepts one value and throws on a second, so just the first connection may set it.
  std::atomic<bool> once{false};
  testing::Server capture([&](net::ConnPtr c) {
    c->SetReadDeadline(After(std::chrono::seconds(3)));
    std::string got = testing::ReadAll(*c, std::chrono::seconds(3));
    if (!once.exchange(true)) first.set_value(got);
  });
  auto s = NewShadowSocksR(Option(capture.Port(), "none"));
  ASSERT_TRUE(s.ok());
  auto c = (*s)->DialContext(Background(), Target("example.com:80"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(testing::Bytes("hello")).err);
  (*c)->Close();
  // Traced: type 3 for a name, length 0x0b = 11, the 11 letters, port 0x0050 = 80, then "hello",
  // which makes 1 + 1 + 11 + 2 + 5 = 20 bytes. The length is given because the zero byte in the
  // port would otherwise end the string. The literal is split after \x0b because the "e" that
  // follows would be read as another hex digit.
  EXPECT_EQ(first.get_future().get(), std::string("\x03\x0b"
                                                  "example.com\x00\x50"
                                                  "hello",
                                                  20));

  // 300 + 5 = 305 bytes, well past the 255 that a one-byte length can hold.
  const std::string long_host = std::string(300, 'a') + ".test";
  auto long_name = (*s)->DialContext(Background(), Target(long_host + ":80"));
  ASSERT_FALSE(long_name.ok());
  EXPECT_TRUE(Is(long_name.error(), ErrHostTooLong)) << long_name.error().Text();
  // Not even a connection was opened for it.
  EXPECT_EQ(capture.Accepted(), 1);

  // A datagram to such a name is refused before it is sent.
  testing::UdpEcho udp;
  // The socket is opened for an ordinary address, so that the long name is met only in WriteTo.
  auto pc = (*s)->ListenPacketContext(Background(),
                                      Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  // The name has no SOCKS form, so SSRPacketConn returns its error with a count of 0 before
  // touching the inner socket.
  auto w = (*pc)->WriteTo(testing::Bytes("x"), net::Addr("udp", long_host + ":53"));
  EXPECT_TRUE(w.err);
  EXPECT_EQ(w.n, 0u);
  (*pc)->Close();
}

// curl through a mixed port whose every connection goes through "ssr" to ss-server, and dig's
// query through the adapter's datagrams (ss-server -u) to dnsmasq.
TEST(ShadowsocksRAdapter, CurlAndDigThroughSsServer) {
  TORVANE_REQUIRE_PROGRAMS("ss-server", "curl", "dig", "dnsmasq");
  testing::Peer dns("ssr-dnsmasq");
  ASSERT_TRUE(dns.Start(torvane::dns::testing::Dnsmasq(dns))) << dns.Output();
  // Large enough that the answer cannot fit in one read of a stream layer with 16-bit lengths, and
  // easy to check by its size.
  const std::string body(300000, 'r');
  testing::Server web([&body](net::ConnPtr c) {
    // The request is read up to its blank line before the answer is written, so that closing does
    // not meet unread request bytes.
    testing::ReadUntil(*c, "\r\n\r\n");
    c->Write(testing::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body));
    c->Close();
  });
  // curl connects from loopback, which this prefix covers; it is set before the mixed port is
  // opened.
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  for (std::string cipher : {"aes-256-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(cipher);
    testing::Peer peer("ss-server");
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      return std::vector<std::string>{
          "ss-server",     "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
          "ssr-test-pass", "-m", cipher,      "-u"};
    })) << peer.Output();
    auto s = NewShadowSocksR(Option(peer.Port(), cipher));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    std::shared_ptr<constant::ProxyConnector> ssr = *s;
    auto mixed =
        torvane::listener::mixed::New("127.0.0.1:0", std::make_shared<testing::AdapterTunnel>(ssr));
    ASSERT_TRUE(mixed.ok()) << mixed.error().Text();
    // The second run shows that the same listener and adapter serve a further connection after the
    // first has ended.
    for (int i = 0; i < 2; ++i) {
      // With socks5h curl leaves host names to the proxy. The body is thrown away and -w prints
      // status and size, so the expected output is "200 300000".
      auto r = testing::Run("curl -s -m 30 -x socks5h://" + (*mixed)->Address() +
                            " -o /dev/null -w '%{http_code} %{size_download}' http://" +
                            web.Address() + "/");
      EXPECT_EQ(r.out, "200 " + std::to_string(body.size()));
    }
    (*mixed)->Close();
    {
      // dig knows nothing of the adapter: it queries the front's local port, and the front carries
      // the datagrams through ssr to dnsmasq. The block ends the front's life before the peer's
      // output is examined.
      testing::UdpFront front(ssr, net::AddrPort(net::IP::V4(127, 0, 0, 1), dns.Port()));
      EXPECT_EQ(testing::RunOutput("dig +time=10 +tries=2 +short @127.0.0.1 -p " +
                                   std::to_string(front.Port()) + " a.test A"),
                "1.2.3.4\n");
    }
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
}

// The test server decodes what the full adapter sends, for every obfuscation and protocol over
// a stream cipher and over none: a mebibyte each way comes back whole.
TEST(ShadowsocksRAdapter, EveryObfsAndProtocol) {
  for (std::string cipher : {"aes-256-cfb", "dummy"}) {
    for (std::string obfs : {"plain", "http_simple", "http_post", "random_head",
                             "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"}) {
      for (std::string proto : {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                "auth_chain_a", "auth_chain_b"}) {
        SCOPED_TRACE(cipher + " " + obfs + " " + proto);
        ssrt::ServerOptions so;
        so.cipher = cipher;
        so.obfs = obfs;
        so.protocol = proto;
        // Two of the protocols run with a user parameter and the others with the default one, so
        // both forms are covered. The adapter gets the same value below, since both ends must
        // agree.
        if (proto == "auth_aes128_sha1" || proto == "auth_chain_b")
          so.protocol_param = "1234:secret";
        ssrt::Server server(so);
        // The server is told "dummy" while the adapter gets "none", which also exercises the
        // renaming in NewShadowSocksR.
        auto o = Option(server.Port(), cipher == "dummy" ? "none" : cipher, obfs, proto);
        o.ProtocolParam = so.protocol_param;
        // rfind with position 0 tests for a prefix, so http_simple and http_post get a host
        // parameter and the rest an empty one.
        o.ObfsParam = obfs.rfind("http", 0) == 0 ? "cdn.example.test" : "";
        auto s = NewShadowSocksR(o);
        ASSERT_TRUE(s.ok()) << s.error().Text();
        // The name is never looked up for a connection to the real host: the adapter sends it as
        // text and the test server plays the target. 1 << 20 is 1048576 bytes.
        testing::ExpectTcpEchoThrough(**s, "example.com:443", 1 << 20, 5, std::chrono::seconds(60));
        std::lock_guard lock(server.Saw().mu);
        EXPECT_TRUE(server.Saw().error.empty()) << server.Saw().error;
        ASSERT_EQ(server.Saw().targets.size(), 1u);
        // Type 3, length 11, the name and port 0x01bb = 443 give 1 + 1 + 11 + 2 = 15 bytes. This
        // shows that the destination survived all layers unchanged.
        EXPECT_EQ(testing::Text(server.Saw().targets[0]), std::string("\x03\x0b"
                                                                      "example.com\x01\xbb",
                                                                      15));
        // The colon after the host is part of the match: the parameter replaces the server's name,
        // and a port still follows it.
        if (obfs.rfind("http", 0) == 0)
          EXPECT_NE(server.Saw().http_request.find("Host: cdn.example.test:"), std::string::npos);
        if (obfs.rfind("tls", 0) == 0) EXPECT_FALSE(server.Saw().client_hello.empty());
      }
    }
  }
}

// The obfuscation is given the configured server text, not the address it resolves to.
TEST(ShadowsocksRAdapter, ObfsSeesTheConfiguredServer) {
  ssrt::ServerOptions so;
  so.obfs = "http_simple";
  ssrt::Server server(so);
  auto o = Option(server.Port(), "aes-256-cfb", "http_simple");
  // No ObfsParam is set, so the Host line falls back to the server text. Had the resolved address
  // been handed over, the line would show an IP address instead of "localhost".
  o.Server = "localhost";
  auto s = NewShadowSocksR(o);
  ASSERT_TRUE(s.ok());
  // Nothing needs to listen on port 9, because the test server answers in the target's place.
  testing::ExpectTcpEchoThrough(**s, "127.0.0.1:9", 1000, 1);
  std::lock_guard lock(server.Saw().mu);
  EXPECT_NE(server.Saw().http_request.find("Host: localhost:" + std::to_string(server.Port())),
            std::string::npos)
      << server.Saw().http_request;
}

TEST(ShadowsocksRAdapter, Datagrams) {
  testing::UdpEcho named;  // only its address: the test server answers as the target
  for (std::string proto : {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                            "auth_chain_a", "auth_chain_b"}) {
    for (bool tamper : {false, true}) {
      // The tampered runs expect a checksum error, and the expectations below exist for the
      // auth_aes128 and auth_chain protocols alone.
      if (tamper && (proto == "origin" || proto == "auth_sha1_v4")) continue;
      SCOPED_TRACE(proto + (tamper ? " tampered" : ""));
      ssrt::ServerOptions so;
      so.protocol = proto;
      so.tamper = tamper;
      if (proto == "auth_chain_a") so.protocol_param = "77:chain";
      ssrt::Server server(so);
      auto o = Option(server.Port(), "aes-256-cfb", "tls1.2_ticket_auth", proto);
      o.ProtocolParam = so.protocol_param;
      // Option was filled with the stream port; the test server takes datagrams on a separate one.
      o.Port = server.UDPPort();
      auto s = NewShadowSocksR(o);
      ASSERT_TRUE(s.ok());
      if (!tamper) {
        testing::ExpectUdpEchoThrough(**s, named, testing::Datagrams({1, 500, 1400}));
        std::lock_guard lock(server.Saw().mu);
        EXPECT_TRUE(server.Saw().error.empty()) << server.Saw().error;
        continue;
      }
      auto pc = (*s)->ListenPacketContext(Background(),
                                          Target(named.Address().String(), constant::NetWork::UDP));
      ASSERT_TRUE(pc.ok());
      // The write succeeds even in a tampered run, since the damage shows only when the answer is
      // read.
      ASSERT_FALSE((*pc)->WriteTo(testing::Bytes("x"), net::Addr::UDP(named.Address())).err);
      (*pc)->SetReadDeadline(After(std::chrono::seconds(5)));
      uint8_t buf[2048];
      net::Addr from;
      // The protocol layer rejects the answer, and SSRPacketConn passes that error on without
      // looking for an address.
      auto r = (*pc)->ReadFrom(buf, from);
      const Error want = proto.rfind("auth_chain", 0) == 0
                             ? transport::ssr::protocol::ErrAuthChainChecksum
                             : transport::ssr::protocol::ErrAuthAES128Checksum;
      EXPECT_TRUE(Is(r.err, want)) << r.err.Text();
      (*pc)->Close();
      std::lock_guard lock(server.Saw().mu);
      // The server must have decoded the request cleanly, which places the checksum failure in the
      // answer.
      EXPECT_TRUE(server.Saw().error.empty()) << server.Saw().error;
    }
  }
}

// An answer whose source is a name is not a datagram the adapter can hand on.
TEST(ShadowsocksRAdapter, DatagramFromANameIsRefused) {
  ssrt::Server server({});
  auto o = Option(server.UDPPort(), "aes-256-cfb");
  auto s = NewShadowSocksR(o);
  ASSERT_TRUE(s.ok());
  auto pc = (*s)->ListenPacketContext(Background(), Target("127.0.0.1:53", constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok());
  // The test server answers as the target it was asked for. Asking for a name therefore brings
  // back an answer that starts with the name type, which Parse does not accept.
  ASSERT_FALSE(
      (*pc)->WriteTo(testing::Bytes("q"), net::Addr("udp", std::string("dns.test:53"))).err);
  (*pc)->SetReadDeadline(After(std::chrono::seconds(5)));
  uint8_t buf[64];
  net::Addr from;
  auto r = (*pc)->ReadFrom(buf, from);
  // The text is compared because the error object is local to Parse and cannot be named from here.
  EXPECT_EQ(r.err.Text(), "parse addr error");
  (*pc)->Close();
}

}  // namespace
}  // namespace torvane::adapter::outbound::shadowsocksr_test
