// The GOST relay codec on its byte examples and edge cases, and the adapter against a relay
// server written for the tests (Go, Debian's smux, crypto/tls): curl and dig through it in the
// clear, under TLS and inside smux, forward mode, credentials and every refusal status.
#include <future>
#include <thread>

#include "core/adapter/outbound/gost_relay.h"
#include "core/adapter/outbound/gost_relay_peer_test.h"
#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/dns/dnsmasq_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/echo.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/proxy/udp_front.h"
#include "testing/require.h"
#include "testing/server.h"
#include "testing/stub_conn.h"
#include "testing/udp_echo.h"

namespace torvane::adapter::outbound::gost_relay_test {
namespace {

namespace t = torvane::testing;
namespace gost = transport::gost;
using Bytes = std::vector<uint8_t>;

// A connection that records what is written and reads from a fixed input.
using Recorder = torvane::testing::BytesConn;

// Joins byte runs in order, so that an expected message can mix literal bytes, a name's text and a
// run of zeros.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Compares whole requests byte for byte, which also fixes the feature order: credentials if there
// are any, then the address if there is one, then the network.
TEST(GostRelayCodec, RequestsAsOnTheWire) {
  const std::string name = "example.com";  // 11 bytes
  struct Case {
    uint8_t command;
    std::string target, user, password;
    uint16_t network;
    Bytes want;
  };
  // The lengths nest. For example.com:443 the address payload is 1 type byte, 1 length byte, 11
  // name bytes and 2 port bytes, so 15 or 0x0f. With its 3-byte feature header that is 18, and the
  // 5-byte network feature makes 23, the 0x17 in the request header. An empty target drops the
  // address feature and leaves 5. A user with an empty password still sends the password's zero
  // length byte.
  const Case cases[] = {
      {gost::kRelayConnect, name + ":443", "", "", gost::kNetworkTCP,
       Cat({{1, 1, 0, 0x17, 2, 0, 0x0f, 3, 0x0b},
            Bytes(name.begin(), name.end()),
            {1, 0xbb},
            {4, 0, 2, 0, 0}})},
      {gost::kRelayConnect, "", "", "", gost::kNetworkTCP, {1, 1, 0, 5, 4, 0, 2, 0, 0}},
      {gost::kRelayConnectUDP,
       "1.2.3.4:53",
       "u",
       "",
       gost::kNetworkUDP,
       {1, 0x81, 0, 0x15, 1, 0, 3, 1, 0x75, 0, 2, 0, 7, 1, 1, 2, 3, 4, 0, 0x35, 4, 0, 2, 0, 1}},
      // An IPv4-mapped address goes as IPv4; IPv6 with its 16 bytes.
      {gost::kRelayConnect,
       "[::ffff:10.0.0.1]:80",
       "",
       "",
       gost::kNetworkTCP,
       {1, 1, 0, 0x0f, 2, 0, 7, 1, 10, 0, 0, 1, 0, 80, 4, 0, 2, 0, 0}},
      {gost::kRelayConnect, "[2001:db8::1]:1", "", "", gost::kNetworkTCP,
       Cat({{1, 1, 0, 0x1b, 2, 0, 0x13, 4, 0x20, 0x01, 0x0d, 0xb8},
            Bytes(11, 0),
            {1, 0, 1},
            {4, 0, 2, 0, 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w;
    ASSERT_FALSE(gost::WriteRelayRequest(w, c.command, c.target, c.network, c.user, c.password));
    EXPECT_EQ(w.written, c.want);
  }
  // Refused lengths and addresses: nothing is written.
  struct Bad {
    std::string target, user, text;
  };
  // A name or user length travels in one byte, so 256 is the first size that does not fit;
  // likewise 65536 is the first port beyond two bytes.
  const Bad bad[] = {
      {"a:1", std::string(256, 'u'), "gost relay username or password too long"},
      {std::string(256, 'h') + ":1", "", "relay target host too long"},
      {"host:65536", "", "invalid relay target port in \"host:65536\""},
      {"host:x", "", "invalid relay target port in \"host:x\""},
  };
  for (const auto& b : bad) {
    Recorder w;
    Error e = gost::WriteRelayRequest(w, gost::kRelayConnect, b.target, 0, b.user, "");
    EXPECT_EQ(e.Text(), b.text);
    EXPECT_TRUE(w.written.empty());
  }
  Recorder w;
  Error e = gost::WriteRelayRequest(w, gost::kRelayConnect, "no-port", 0, "", "");
  // Only the start of the text is compared, because what follows the colon is the detail of the
  // address parsing error.
  EXPECT_EQ(e.Text().rfind("invalid relay target address \"no-port\": ", 0), 0u) << e.Text();
  // A feature's length field has two bytes, so 65535 is the largest payload and 65536 is the first
  // one refused.
  EXPECT_EQ(gost::EncodeRelayFeature(1, Bytes(65536)).error().Text(),
            "gost relay feature payload too large");
}

TEST(GostRelayCodec, Responses) {
  struct Case {
    Bytes in;
    std::string text;  // empty: success
  };
  // A response header is version, status and a two-byte feature length. The third-last and
  // second-last failures are cut short in different places: one ends inside the header, the other
  // announces 5 feature bytes and brings 4. Status 9 shows the text used for a code without a
  // name.
  const Case cases[] = {
      {{1, 3, 0, 0}, "gost relay connect failed with status 0x03 (forbidden)"},
      {{1, 9, 0, 0}, "gost relay connect failed with status 0x09 (unknown)"},
      {{1, 8, 0, 0}, "gost relay connect failed with status 0x08 (internal server error)"},
      {{2, 0, 0, 0}, "gost relay bad version: 2"},
      {{1, 0, 0}, "unexpected EOF"},
      {{1, 0, 0, 5, 2, 0, 2, 0}, "unexpected EOF"},
      {{1, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    Recorder r(c.in);
    EXPECT_EQ(gost::ReadRelayConnectResponse(r).Text(), c.text);
  }
  // Exactly the announced features are taken: the stream goes on after them.
  Recorder r({1, 0, 0, 5, 9, 9, 9, 9, 9, 'n', 'e', 'x', 't'});
  // The five 9s are no well-formed feature: read as one, they would announce 0x0909 bytes. Success
  // here means that the features are skipped by the total length alone, without being parsed.
  ASSERT_FALSE(gost::ReadRelayConnectResponse(r));
  EXPECT_EQ(t::ReadAll(r), "next");
}

// Uses a real socket pair: pc frames datagrams on one end, and the test reads or writes the raw
// bytes on the other.
TEST(GostRelayCodec, PacketFrames) {
  auto [a, b] = t::TcpPair();
  ASSERT_TRUE(a && b);
  const net::AddrPort remote(net::IP::V4(1, 2, 3, 4), 53);
  gost::RelayPacketConn pc(a, remote);
  // Too large, and another address: refused, the session stays.
  auto big = pc.WriteTo(Bytes(65536), net::Addr::UDP(remote));
  EXPECT_EQ(big.err.Text(), "gost relay udp packet too large: 65536");
  // Both refusals must happen before any byte is sent. The raw read below expects the next two
  // bytes on the stream to be the header of the 65535-byte datagram.
  auto other = pc.WriteTo(Bytes(3), net::Addr::UDP(net::AddrPort(net::IP::V4(1, 2, 3, 5), 53)));
  EXPECT_EQ(other.err.Text(), "gost relay udp association is bound to 1.2.3.4:53, got 1.2.3.5:53");
  // The write runs on another thread because 65537 bytes may exceed what the socket buffers hold;
  // on this thread it could block before the read below begins. An empty address is accepted as
  // the destination, and the returned count covers the payload without the 2 header bytes.
  auto full = std::async(std::launch::async, [&] { return pc.WriteTo(Bytes(65535, 7), {}); });
  Bytes got(2 + 65535);
  b->SetReadDeadline(After(seconds(5)));
  ASSERT_FALSE(net::ReadFull(*b, got).err);
  EXPECT_EQ(full.get().n, 65535u);
  EXPECT_EQ(got[0], 0xff);
  EXPECT_EQ(got[1], 0xff);
  // A 1500-byte datagram read into 1000 bytes: its start, then the next datagram.
  Bytes frames{0x05, 0xdc};
  // The header 0x05dc is 1500. The payload counts up and wraps at 256, so the byte at index 999 is
  // 999 - 768 = 231, which shows that the start of the datagram was kept.
  for (int i = 0; i < 1500; ++i) frames.push_back(static_cast<uint8_t>(i));
  frames.insert(frames.end(), {0, 2, 'o', 'k'});
  ASSERT_FALSE(b->Write(frames).err);
  Bytes buf(1000);
  net::Addr from;
  // Set on the connection under pc, so a framing mistake ends the reads below with an error rather
  // than a hang.
  a->SetReadDeadline(After(seconds(5)));
  auto r1 = pc.ReadFrom(buf, from);
  ASSERT_FALSE(r1.err);
  EXPECT_EQ(r1.n, 1000u);
  EXPECT_EQ(buf[999], static_cast<uint8_t>(999));
  EXPECT_EQ(from.AddrPort(), remote);
  // The 500 bytes that did not fit must be dropped first. If they stayed on the stream, the next
  // two, 0xe8 and 0xe9, would be taken for a length of 59625.
  auto r2 = pc.ReadFrom(buf, from);
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(t::Text(std::span(buf.data(), r2.n)), "ok");
}

// The base settings for the tests: loopback server, UDP on, and no TLS, mux, forward mode or
// credentials unless a test adds them.
GostRelayOption Option(uint16_t port) {
  GostRelayOption o;
  o.Name = "relay-node";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return o;
}

TEST(GostRelayAdapter, ConstructionAndInfo) {
  // The port stays an int so that 70000 reaches the check whole; cut to 16 bits it would be 4464,
  // a valid port.
  for (auto [server, port] : std::vector<std::pair<std::string, int>>{
           {"127.0.0.1", 0}, {"127.0.0.1", 70000}, {"", 443}}) {
    GostRelayOption o = Option(0);
    o.Server = server;
    o.Port = port;
    auto g = NewGostRelay(o);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().Text(), "gost-relay relay-node requires a valid server and port");
  }
  GostRelayOption o = Option(8443);
  o.Mux = true;
  o.Basic.DialerProxy = "front";
  auto g = NewGostRelay(o);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE((*g)->ProxyInfo().SMUX);
  EXPECT_EQ((*g)->ProxyInfo().DialerProxy, "front");
  EXPECT_EQ((*g)->Addr(), "127.0.0.1:8443");
  // Bad TLS settings have to fail when the adapter is built, not at the first dial; nothing is
  // dialed in this test.
  o.TLS = true;
  o.Certificate = "not a certificate";
  EXPECT_FALSE(NewGostRelay(o).ok());
}

// The relay server for the tests, with a certificate for "localhost".
class GostRelayPeer : public ::testing::Test {
 protected:
  // The needed programs are checked before openssl is run, and the certificate is made anew for
  // each test, as the later steps read its files.
  void SetUp() override {
    bin_ = t::BuildGostRelayPeer(dir_);
    TORVANE_REQUIRE_PEER(!bin_.empty(),
                         "go with golang-github-xtaci-smux-dev is needed for the relay server");
    TORVANE_REQUIRE_PEER(t::HaveProgram("curl") && t::HaveProgram("dig") &&
                             t::HaveProgram("dnsmasq") && t::HaveProgram("openssl"),
                         "curl, dig, dnsmasq and openssl are needed");
    ASSERT_EQ(t::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 -keyout " +
                     (dir_ / "key.pem") + " -out " + (dir_ / "cert.pem") + " >/dev/null 2>&1")
                  .status,
              0);
    // Keeps what follows the equals sign and removes the colons and the line end, so AB:CD becomes
    // ABCD. The result is the SHA-256 pin given to the adapter.
    fingerprint_ = t::RunOutput("openssl x509 -in " + (dir_ / "cert.pem") +
                                " -noout -fingerprint -sha256 | cut -d= -f2 | tr -d ':\\n'");
    adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  }
  // The relay server with these flags (each "-name value" or "-flag").
  bool Start(t::Peer& peer, std::vector<std::string> flags) {
    // The peer supplies the port when it builds the command line, and tests read it back with
    // Port(). A flag with a value takes two elements, such as "-status" and "3".
    return peer.Start([this, flags](uint16_t port) {
      std::vector<std::string> argv{bin_, "-listen", "127.0.0.1:" + std::to_string(port)};
      argv.insert(argv.end(), flags.begin(), flags.end());
      return argv;
    });
  }
  std::vector<std::string> TlsFlags() const {
    return {"-cert", dir_ / "cert.pem", "-key", dir_ / "key.pem"};
  }

  t::TempDir dir_{"gost-relay"};
  std::string bin_, fingerprint_;
};

// curl through the mixed port and dig through a UDP front, both by way of the adapter.
void CurlAndDig(const std::shared_ptr<GostRelay>& relay, uint16_t dns_port) {
  const std::string body(200000, 'r');
  // The request is read up to its blank line before the answer goes out. The 200000-byte body is
  // far larger than one relay read, so the reported size also checks that nothing is lost on the
  // way.
  t::Server web([&](net::ConnPtr c) {
    t::ReadUntil(*c, "\r\n\r\n");
    c->Write(t::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body));
    c->Close();
  });
  auto mixed = listener::mixed::New("127.0.0.1:0", std::make_shared<t::AdapterTunnel>(relay));
  ASSERT_TRUE(mixed.ok());
  auto r = t::Run("curl -s -m 20 -x socks5h://" + (*mixed)->Address() + " -o /dev/null -w " +
                  "'%{http_code} %{size_download}' http://" + web.Address() + "/");
  EXPECT_EQ(r.out, "200 " + std::to_string(body.size()));
  (*mixed)->Close();
  // dig talks to the front's port, not to dnsmasq: the front passes each datagram through the
  // adapter to dns_port, and the answer returns the same way.
  t::UdpFront front(relay, net::AddrPort(net::IP::V4(127, 0, 0, 1), dns_port));
  auto dig = t::RunOutput("dig +time=3 +tries=2 +short @127.0.0.1 -p " +
                          std::to_string(front.Port()) + " a.test A");
  EXPECT_EQ(dig, "1.2.3.4\n");
}

// One dnsmasq serves all the cases, but each case starts its own relay server, so the log examined
// at the end holds that case's requests alone.
TEST_F(GostRelayPeer, CurlAndDigInEachCarrier) {
  t::Peer dns("gost-dnsmasq");
  ASSERT_TRUE(dns.Start(dns::testing::Dnsmasq(dns))) << dns.Output();
  struct Case {
    bool tls, mux;
    std::string client_fingerprint;
  };
  const Case cases[] = {
      {false, false, ""}, {true, false, ""}, {false, true, ""}, {true, true, "chrome"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("tls %v mux %v %s", c.tls, c.mux, c.client_fingerprint));
    t::Peer peer("gost-relay-server");
    std::vector<std::string> flags;
    if (c.tls) flags = TlsFlags();
    if (c.mux) flags.push_back("-mux");
    ASSERT_TRUE(Start(peer, flags)) << peer.Output();
    GostRelayOption o = Option(peer.Port());
    o.TLS = c.tls;
    o.Mux = c.mux;
    o.Server = "localhost";  // no "sni": the server name is "server"
    o.Fingerprint = fingerprint_;
    o.SkipCertVerify = true;  // the pin checks the certificate
    o.ClientFingerprint = c.client_fingerprint;
    auto relay = NewGostRelay(o);
    ASSERT_TRUE(relay.ok()) << relay.error().Text();
    CurlAndDig(*relay, dns.Port());
    const std::string log = peer.Output();
    // The command is logged in hexadecimal: 01 is curl's TCP request, 81 is dig's UDP one. The web
    // server's port is local to CurlAndDig, so the first search stops at the colon.
    EXPECT_NE(log.find("request cmd=01 network=0 addr=127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("request cmd=81 network=1 addr=127.0.0.1:" + std::to_string(dns.Port())),
              std::string::npos)
        << log;
    if (c.tls) EXPECT_NE(log.find("sni=localhost"), std::string::npos) << log;
  }
}

// The server falls back to -forward only when a request carries no address, so an echo proves that
// the destination was left out.
TEST_F(GostRelayPeer, ForwardModeAndCredentials) {
  t::Server echo(t::ServeEcho);
  t::UdpEcho udp;
  t::Peer tcp_forward("gost-relay-forward");
  ASSERT_TRUE(Start(tcp_forward,
                    {"-forward", echo.Address(), "-user", "relay-user", "-pass", "relay-pass"}))
      << tcp_forward.Output();
  GostRelayOption o = Option(tcp_forward.Port());
  o.Forward = true;
  o.UserName = "relay-user";
  o.Password = "wrong";
  // The password is checked by the server, so building the adapter succeeds and the refusal
  // appears at the dial, with the server's address in front.
  auto refused = (*NewGostRelay(o))->DialContext(Background(), t::Target("10.9.9.9:1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "127.0.0.1:" + std::to_string(tcp_forward.Port()) +
                " connect error: gost relay connect failed with status 0x02 (unauthorized)");
  o.Password = "relay-pass";
  auto relay = *NewGostRelay(o);
  // Whatever the destination, the server's own target answers; no address goes out.
  t::ExpectTcpEchoThrough(*relay, "10.9.9.9:1", 100000, 3);
  EXPECT_NE(tcp_forward.Output().find("request cmd=01 network=0 addr= user=relay-user"),
            std::string::npos)
      << tcp_forward.Output();

  t::Peer udp_forward("gost-relay-forward-udp");
  ASSERT_TRUE(Start(udp_forward, {"-forward", udp.Address().String()})) << udp_forward.Output();
  GostRelayOption u = Option(udp_forward.Port());
  u.Forward = true;
  t::ExpectUdpEchoThrough(**NewGostRelay(u), udp, t::Datagrams({1, 1200, 4000}), false);
  // This adapter has no credentials and sends no target, so both fields of the log line are empty.
  EXPECT_NE(udp_forward.Output().find("request cmd=81 network=1 addr= user="), std::string::npos)
      << udp_forward.Output();
}

// The server refuses before it dials, so nothing needs to listen on the target port 9.
TEST_F(GostRelayPeer, EveryRefusalStatus) {
  t::Peer peer("gost-relay-refusing");
  for (int status = 1; status <= 9; ++status) {
    ASSERT_TRUE(Start(peer, {"-status", std::to_string(status)})) << peer.Output();
    // The server is restarted for each status, so the adapter is rebuilt with the port of the
    // current run.
    auto relay = *NewGostRelay(Option(peer.Port()));
    auto c = relay->DialContext(Background(), t::Target("127.0.0.1:9"));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(
        c.error().Text(),
        Format("127.0.0.1:%d connect error: gost relay connect failed with status 0x%02x (%s)",
               peer.Port(), status, gost::RelayStatusText(static_cast<uint8_t>(status))));
    auto pc =
        relay->ListenPacketContext(Background(), t::Target("127.0.0.1:9", constant::NetWork::UDP));
    ASSERT_FALSE(pc.ok());
    EXPECT_NE(pc.error().Text().find(" udp connect error: gost relay connect failed"),
              std::string::npos)
        << pc.error().Text();
  }
}

}  // namespace
}  // namespace torvane::adapter::outbound::gost_relay_test
