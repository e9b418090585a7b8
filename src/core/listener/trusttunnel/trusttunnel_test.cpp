// The TrustTunnel server and adapter (no packaged peer speaks the protocol): our adapter to our
// server with streams, datagrams, health checks and a wrong password; curl through a mixed port
// over HTTP/2 and HTTP/3 (a large body by hash) and dig to dnsmasq through the adapter; then
// third-party HTTP on each side: curl as an HTTPS-proxy client (HTTP/1.1 CONNECT over TLS),
// nghttpx as an HTTP/2 proxy between our client and our server, python3-h2 as a raw client for
// the service's answers.
#include "core/listener/trusttunnel/trusttunnel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <thread>

#include "core/adapter/outbound/trusttunnel.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/listener.h"
#include "core/listener/mixed/mixed.h"
#include "core/log/log.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/dnsmasq.h"
#include "testing/echo.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/tls/echo_server.h"
#include "testing/udp_echo.h"
#include "testing/wait.h"

namespace torvane::listener::trusttunnel::trusttunnel_test {
namespace {

namespace outbound = adapter::outbound;
using namespace std::chrono_literals;
using torvane::testing::Bytes;
using torvane::testing::Target;

// One certificate and key, in PEM form, serve the tests' TLS servers, so the clients skip
// verification instead of loading a root.
const tls::testpki::Issued& Leaf() { return tls::testpki::SharedLeaf(); }

// Port 0 lets the system choose a free port, which PortOf reads back after New. Network stays
// empty, which New takes as TCP; tests for HTTP/3 set it to "udp". Of the two users Client logs in
// as alice, so a test that sees "alice" in the tunnel's records knows that the name came from the
// login.
config::TrustTunnelServer Settings() {
  config::TrustTunnelServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "alice-pass"}, {"bob", "bob-pass"}};
  s.Certificate = Leaf().cert;
  s.PrivateKey = Leaf().key;
  return s;
}

// Needs a server with at least one address. The first one is a TCP socket when TCP is served,
// since TCP addresses are listed before UDP ones, and the HTTP/3 socket on a server with UDP only.
uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

// Builds an adapter that logs in as alice. The password is not checked here: a wrong one still
// gives a client, and the refusal shows at the first read of a stream. If the options are refused,
// the test is marked failed and null is returned, so a caller has to check before it uses the
// pointer.
std::shared_ptr<outbound::TrustTunnel> Client(uint16_t port, std::string password,
                                              bool health_check = false, bool quic = false) {
  outbound::TrustTunnelOption o;
  o.Name = "tt-client";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = "alice";
  o.Password = std::move(password);
  // The name sent in the TLS handshake; the nginx test routes on it, so it must stay equal to the
  // name given to NginxPrereadCommand.
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  o.UDP = true;
  o.HealthCheck = health_check;
  o.Quic = quic;
  auto c = outbound::NewTrustTunnel(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

TEST(TrustTunnelServer, ConstructionAndText) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  config::TrustTunnelServer s = Settings();
  // The certificate stays in place: one missing half of the pair is enough for the refusal, which
  // comes before a socket is opened.
  s.PrivateKey.clear();
  EXPECT_EQ(New(s, tunnel).error().Text(),
            "disallow using TrustTunnel without certificates config");
  s = Settings();
  s.Network = {"UDP"};  // lowered: HTTP/3 only
  auto udp_only = New(s, tunnel);
  ASSERT_TRUE(udp_only.ok()) << udp_only.error().Text();
  ASSERT_EQ((*udp_only)->AddrList().size(), 1u);
  EXPECT_EQ((*udp_only)->AddrList().front().Network(), "udp");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on Close asks for a
  // shutdown without errors, here and in the tests below.
  EXPECT_FALSE((*udp_only)->Close());
  // Two addresses with two transports give four sockets. They are listed by transport and not by
  // address: tcp, tcp, udp, udp. The equal strings do not collide, as each port 0 is resolved on
  // its own.
  s.Listen = "127.0.0.1:0,127.0.0.1:0";
  s.Network = {"tcp", "udp6"};  // both, read by prefix: TCP addresses first, then UDP
  auto both = New(s, tunnel);
  ASSERT_TRUE(both.ok()) << both.error().Text();
  std::vector<std::string> networks;
  for (const auto& a : (*both)->AddrList()) networks.push_back(a.Network());
  EXPECT_EQ(networks, (std::vector<std::string>{"tcp", "tcp", "udp", "udp"}));
  EXPECT_FALSE((*both)->Close());
  s = Settings();
  s.Network = {"sctp"};
  auto none = New(s, tunnel);  // valid, serves nothing, says so
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->AddrList().empty());
  EXPECT_FALSE((*none)->Close());

  s = Settings();
  s.Listen = "127.0.0.1:0,127.0.0.1:0";
  s.Network = {"TCP4"};
  auto two = New(s, tunnel);
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_EQ((*two)->AddrList().size(), 2u);
  EXPECT_FALSE((*two)->Close());  // no closed-socket error for sockets closed once

  // A second address that cannot be opened leaves nothing of the first one open.
  auto taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  // The first address opens, the second meets the port that taken still holds, so New fails in its
  // second round and goes through its cleanup. The socket in taken must stay open until New has
  // returned, or the port would be free and the test would pass for no reason or fail.
  s.Listen = "127.0.0.1:0," + (*taken)->Address().String();
  s.Network.clear();
  EXPECT_FALSE(New(s, tunnel).ok());
  (*taken)->Close();

  config::TrustTunnelServer t;
  t.Enable = true;
  t.Listen = "127.0.0.1:1";
  t.Users = {{"z", "<&>"}};
  t.Network = {"tcp"};
  EXPECT_EQ(t.String(),
            R"({"enable":true,"listen":"127.0.0.1:1","users":{"z":"\u003c\u0026\u003e"},)"
            R"("certificate":"","private-key":"","ech-key":"","network":["tcp"]})");
}

// Streams, datagrams and health checks of our adapter at our server; the tunnel sees the user
// and the default inbound name; a wrong password fails at the first read.
TEST(TrustTunnelServer, OurClientToOurServer) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = Client(PortOf(*l), "alice-pass", true);
  ASSERT_TRUE(client);

  std::vector<constant::ConnPtr> open;
  // The streams stay open side by side because the pool count below depends on how many are held
  // at once. With five to a client, 12 streams need 5 + 5 + 2, which is three clients.
  for (int i = 0; i < 12; ++i) {
    auto c = client->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    open.push_back(*c);
  }
  std::vector<std::future<void>> done;
  for (size_t i = 0; i < open.size(); ++i)
    done.push_back(std::async(std::launch::async, [&, i] {
      // Each stream carries a different amount, from 200000 for the first to 277000 for the last,
      // and its own number from 1 to 12. All run at once, so the server has to keep the streams of
      // one connection apart under load.
      torvane::testing::ExpectEcho(*open[i], 200000 + i * 7000, static_cast<uint8_t>(i + 1));
    }));
  // Waits for each echo before the streams are closed; the tasks hold open by reference, so it
  // must also outlive them.
  for (auto& d : done) d.get();
  // Five streams per client before the pool grows: 12 streams on 3 clients.
  EXPECT_EQ(client->Pool().Clients().size(), 3u);
  for (auto& c : open) c->Close();

  auto pc = client->ListenPacketContext(Background(),
                                        Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(After(20s));
  std::vector<uint8_t> buf(20000);
  // A tiny datagram, one near a usual packet size and one far above it. The letter follows from
  // the size: 1 gives 'b', 1400 gives 'w' (1400 % 26 = 22) and 8000 gives 's' (8000 % 26 = 18), so
  // an answer left over from an earlier round cannot pass for the current one. The 20000-byte
  // buffer has room for the largest.
  for (size_t n : {1, 1400, 8000}) {
    std::string text(n, static_cast<char>('a' + n % 26));
    auto sent = (*pc)->WriteTo(Bytes(text), net::Addr::UDP(udp.Address()));
    ASSERT_FALSE(sent.err) << sent.err.Text();
    net::Addr from;
    auto r = (*pc)->ReadFrom(buf, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(torvane::testing::Text(std::span(buf.data(), r.n)), text);
    EXPECT_EQ(from.AddrPort(), udp.Address());
  }
  (*pc)->Close();
  // Closing the streams did not shorten open, so this waits for 13 records: 12 streams and one
  // packet flow. The name checked below is the default one, as New got no additions.
  auto seen = tunnel->WaitRecords(open.size() + 1);
  ASSERT_GE(seen.size(), open.size() + 1);
  EXPECT_EQ(seen.front().InUser, "alice");
  EXPECT_EQ(seen.front().InName, "DEFAULT-TRUSTTUNNEL");
  EXPECT_EQ(seen.front().Type, constant::Type::TRUSTTUNNEL);

  // The health check runs 7 s after the last opening and is answered by the server.
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] { return (*l)->Services().front()->HealthChecks() >= 1; }, 60s));

  // A client of its own, so that no connection already accepted with the right password is reused.
  // Dialling succeeds all the same: the answer to CONNECT is only looked at when the stream is
  // read, which is where the 407 comes out.
  auto wrong = Client(PortOf(*l), "not-the-password");
  auto c = wrong->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok());
  uint8_t b[16];
  EXPECT_EQ((*c)->Read(b).err.Text(), "unexpected status code: 407");
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(wrong->Close());
  EXPECT_FALSE((*l)->Close());
}

// The HTTP/3 form: our adapter with "quic" to a server listening on UDP, streams and datagrams,
// both ends running the congestion controller their settings name.
TEST(TrustTunnelServer, OurClientToOurServerOverHTTP3) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  config::TrustTunnelServer s = Settings();
  s.Network = {"udp"};
  // The three values differ from those of the client below (cubic, 20, conservative), so settings
  // that reached the wrong end would be noticed.
  s.CongestionController = "bbr";
  s.CWND = 16;
  s.BBRProfile = "aggressive";
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // New fills ServiceOptions by position, so these checks would catch a changed field order that
  // still compiles, such as the controller and the profile swapped, both being strings.
  const auto& so = (*l)->Services().front()->Options();
  EXPECT_EQ(so.QUICCongestionControl, "bbr");
  EXPECT_EQ(so.QUICCwnd, 16);
  EXPECT_EQ(so.QUICBBRProfile, "aggressive");
  outbound::TrustTunnelOption o;
  o.Name = "tt-h3";
  o.Server = "127.0.0.1";
  o.Port = PortOf(*l);
  o.UserName = "alice";
  o.Password = "alice-pass";
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  o.UDP = true;
  o.Quic = true;
  o.CongestionController = "cubic";
  o.CWND = 20;
  o.BBRProfile = "conservative";
  auto client = outbound::NewTrustTunnel(o);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // The pool hands its options to the clients it makes; here they must be the adapter's own and
  // not the server's.
  const auto& co = (*client)->Pool().Options();
  EXPECT_EQ(co.QUICCongestionControl, "cubic");
  EXPECT_EQ(co.QUICCwnd, 20);
  EXPECT_EQ(co.QUICBBRProfile, "conservative");
  std::vector<constant::ConnPtr> open;
  for (int i = 0; i < 4; ++i) {
    auto c = (*client)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    open.push_back(*c);
  }
  for (size_t i = 0; i < open.size(); ++i)
    torvane::testing::ExpectEcho(*open[i], 300000, static_cast<uint8_t>(i + 3));
  for (auto& c : open) c->Close();
  auto pc = (*client)->ListenPacketContext(Background(),
                                           Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(After(20s));
  ASSERT_FALSE((*pc)->WriteTo(Bytes("over quic"), net::Addr::UDP(udp.Address())).err);
  std::vector<uint8_t> buf(2048);
  net::Addr from;
  auto r = (*pc)->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(torvane::testing::Text(std::span(buf.data(), r.n)), "over quic");
  (*pc)->Close();
  // Four streams and one packet flow make the five records.
  EXPECT_EQ(tunnel->WaitRecords(5).size(), 5u);
  EXPECT_FALSE((*client)->Close());
  EXPECT_FALSE((*l)->Close());
}

// A body served in 1 MiB blocks of one pattern, and its SHA-256.
struct BigBody {
  // Kept once in memory however large the body is: Origin and Hash both go over this one block as
  // often as blocks says, so 256 MiB cost 1 MiB.
  std::string block;
  size_t blocks;
  // Returns the digest as 64 lower-case hex digits, the form sha256sum prints, so that the two can
  // be compared as text. Feeding the block repeatedly gives the same digest as hashing the whole
  // body in one piece.
  std::string Hash() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (size_t i = 0; i < blocks; ++i) EVP_DigestUpdate(ctx, block.data(), block.size());
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char x : d) {
      // High half first, then the low half: the byte 0xa3 becomes "a3".
      out += hex[x >> 4];
      out += hex[x & 15];
    }
    return out;
  }
};

// Fills the block from a linear congruential generator with a fixed seed, so each run sends the
// same bytes. Bits 16 to 23 are used because the lowest eight bits of such a generator repeat
// after 256 steps, whereas these repeat only after 2^24, well beyond the 2^20 bytes of a block.
// The first step gives x = 3554416254; shifted by 16 that is 54236, whose low byte is 0xDC.
BigBody MakeBody(size_t mib) {
  BigBody b{std::string(1 << 20, '\0'), mib};
  uint32_t x = 12345;
  for (auto& ch : b.block) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 16);
  }
  return b;
}

// An HTTP origin that sends body to every request.
std::unique_ptr<torvane::testing::Server> Origin(std::shared_ptr<const BigBody> body) {
  // The handler owns a share of the body, so it stays valid for as long as the server can still
  // take a connection.
  return std::make_unique<torvane::testing::Server>([body](net::ConnPtr c) {
    // The request is read up to its blank line and otherwise ignored: the path makes no difference
    // to the answer.
    torvane::testing::ReadUntil(*c, "\r\n\r\n");
    // The length is announced before the first block, 268435456 for 256 blocks, so curl can tell a
    // body cut short from one that ended. Each connection serves one request.
    c->Write(Bytes(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->block.size() * body->blocks) +
        "\r\nConnection: close\r\n\r\n"));
    // A write error means that the reader is gone, so the remaining blocks are not tried.
    for (size_t i = 0; i < body->blocks; ++i)
      if (c->Write(Bytes(body->block)).err) break;
    c->Close();
  });
}

// Pipes the body straight into sha256sum, so it is never stored. The result is the bare digest
// with a newline at the end, which is why callers compare with Hash() + "\n". A failed curl is not
// reported on its own: the bytes that did arrive hash to something else and the comparison fails.
std::string CurlHash(const std::string& args, const std::string& url) {
  return torvane::testing::RunOutput("curl -sS --max-time 600 " + args + " " + url +
                                     " | sha256sum | cut -d' ' -f1");
}

// dnsmasq on loopback answering one name, for dig through the adapter.
bool StartDnsmasq(torvane::testing::Peer& dnsmasq) {
  // Start hands over the port to use. The name and the address must match what ExpectDigThrough
  // asks for and expects.
  return dnsmasq.Start([](uint16_t port) {
    return torvane::testing::DnsmasqCommand(port, "through.trusttunnel.test", "10.20.30.42");
  });
}

// dig asks a local socket whose query the adapter's packet flow ("_udp2") carries to dnsmasq.
void ExpectDigThrough(outbound::TrustTunnel& client, uint16_t dns_port) {
  // Gives dig a plain UDP socket and carries one exchange by hand: dig to local, through the
  // packet flow to dnsmasq, and the answer back the same way. dig is told to try once, so there is
  // just one query to relay.
  auto pc = client.ListenPacketContext(
      Background(), Target("127.0.0.1:" + std::to_string(dns_port), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto local = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(local.ok());
  auto dns = net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(dns_port)));
  // Runs beside dig because RunOutput blocks until dig exits. The deadlines of 30 s lie above
  // dig's 20 s, so the relay does not give up first, and they make sure that the join below ends
  // even when nothing arrives.
  std::thread relay([&] {
    std::vector<uint8_t> buf(4096);
    (*local)->SetReadDeadline(After(30s));
    net::Addr asker;
    auto q = (*local)->ReadFrom(buf, asker);
    // Without a query or a working flow the relay just stops. dig then runs into its timeout and
    // the comparison of its output fails, so the error needs no report from this thread.
    if (q.err || (*pc)->WriteTo({buf.data(), q.n}, dns).err) return;
    (*pc)->SetReadDeadline(After(30s));
    net::Addr from;
    auto a = (*pc)->ReadFrom(buf, from);
    if (!a.err) (*local)->WriteTo({buf.data(), a.n}, asker);
  });
  EXPECT_EQ(torvane::testing::RunOutput("dig +short +time=20 +tries=1 @127.0.0.1 -p " +
                                        std::to_string((*local)->LocalAddr().AddrPort().Port()) +
                                        " through.trusttunnel.test A"),
            "10.20.30.42\n");
  // The thread uses both sockets by reference, so it has to finish before they are closed.
  relay.join();
  (*local)->Close();
  (*pc)->Close();
}

// curl through a mixed port whose tunnel sends every connection through the adapter: a large
// body arrives whole (by hash); dig's query to dnsmasq through the adapter's "_udp2" stream.
TEST(TrustTunnelServer, CurlAndDigThroughTheAdapter) {
  if (!torvane::testing::HaveProgram("dnsmasq") || !torvane::testing::HaveProgram("dig") ||
      !torvane::testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq, dig or curl is not installed";
  torvane::testing::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(StartDnsmasq(dnsmasq)) << dnsmasq.Output();
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = Client(PortOf(*l), "alice-pass");

  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  auto body = std::make_shared<const BigBody>(MakeBody(256));
  // The way of a request: curl speaks SOCKS5 to the mixed port, AdapterTunnel passes the
  // connection to the client, the client opens a stream at the TrustTunnel server, and that
  // server's DirectTunnel dials this origin.
  auto origin = Origin(body);
  auto mixed =
      mixed::New("127.0.0.1:0", std::make_shared<torvane::testing::AdapterTunnel>(client, false));
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(CurlHash("--socks5-hostname " + (*mixed)->Address(), "http://" + origin->Address()),
            body->Hash() + "\n");
  ExpectDigThrough(*client, dnsmasq.Port());
  (*mixed)->Close();
  client->Close();
  (*l)->Close();
}

// The same over HTTP/3: curl's CONNECT to the mixed port, the adapter's streams over QUIC to a
// server listening on UDP only; a large body arrives whole (by hash), dig's query reaches
// dnsmasq, and the server answers the health check.
TEST(TrustTunnelServer, CurlAndDigThroughTheAdapterOverHTTP3) {
  if (!torvane::testing::HaveProgram("dnsmasq") || !torvane::testing::HaveProgram("dig") ||
      !torvane::testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq, dig or curl is not installed";
  torvane::testing::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(StartDnsmasq(dnsmasq)) << dnsmasq.Output();
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  config::TrustTunnelServer s = Settings();
  // With UDP as the only transport there is no TCP socket to fall back on, so a body that arrives
  // has crossed QUIC.
  s.Network = {"udp"};
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = Client(PortOf(*l), "alice-pass", false, true);
  ASSERT_TRUE(client);
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  auto body = std::make_shared<const BigBody>(MakeBody(256));
  auto origin = Origin(body);
  auto mixed =
      mixed::New("127.0.0.1:0", std::make_shared<torvane::testing::AdapterTunnel>(client, false));
  ASSERT_TRUE(mixed.ok());
  // --proxytunnel makes curl send CONNECT although the URL is plain http, where it would otherwise
  // send an ordinary proxy request.
  EXPECT_EQ(
      CurlHash("--proxytunnel -x http://" + (*mixed)->Address(), "http://" + origin->Address()),
      body->Hash() + "\n");
  ExpectDigThrough(*client, dnsmasq.Port());
  // This client was built without periodic health checks, so the one counted on the server is the
  // one asked for here.
  EXPECT_FALSE(client->Pool().Clients().front()->HealthCheck(Background()));
  EXPECT_GE((*l)->Services().front()->HealthChecks(), 1u);
  (*mixed)->Close();
  client->Close();
  (*l)->Close();
}

// curl 7.88 as an HTTPS-proxy client: HTTP/1.1 CONNECT over TLS with Proxy-Authorization; the
// connection is the tunnel after the 200. A bad password gets 407.
TEST(TrustTunnelServer, CurlAsHttpsProxyClient) {
  if (!torvane::testing::HaveProgram("curl")) TORVANE_SKIP_WITHOUT_PEER() << "curl is missing";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto body = std::make_shared<const BigBody>(MakeBody(4));
  auto origin = Origin(body);
  // --proxy-insecure accepts the test certificate on the connection to the proxy, and
  // --proxytunnel asks for a CONNECT although the target is plain http.
  const std::string proxy =
      "--proxytunnel --proxy-insecure --proxy https://127.0.0.1:" + std::to_string(PortOf(*l));
  EXPECT_EQ(CurlHash(proxy + " --proxy-user alice:alice-pass", "http://" + origin->Address()),
            body->Hash() + "\n");
  EXPECT_EQ(tunnel->WaitRecords(1).front().InUser, "alice");
  // http_connect is the status of the proxy's answer to CONNECT. It is read in place of the usual
  // status because a refused tunnel never reaches the origin.
  auto refused =
      torvane::testing::Run("curl -sS --max-time 30 -o /dev/null -w '%{http_connect}' " + proxy +
                            " --proxy-user alice:wrong http://" + origin->Address());
  EXPECT_EQ(refused.out, "407");
  (*l)->Close();
}

std::string WriteFile(const torvane::testing::TempDir& d, const std::string& name,
                      const std::string& text) {
  return d.Write(name, text);
}

// nghttpx in HTTP/2 proxy mode between our client and our server: it passes the classic
// CONNECT, Proxy-Authorization and the "_udp2" authority on to its h2 backend, so TCP, UDP and
// health checks cross a third-party HTTP/2 stack on both hops.
TEST(TrustTunnelServer, ThroughNghttpx) {
  if (!torvane::testing::HaveProgram("nghttpx"))
    TORVANE_SKIP_WITHOUT_PEER() << "nghttpx (nghttp2-proxy) is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  torvane::testing::Peer nghttpx("nghttpx");
  const std::string cert = WriteFile(nghttpx.Dir(), "cert.pem", Leaf().cert);
  const std::string key = WriteFile(nghttpx.Dir(), "key.pem", Leaf().key);
  // Our server must be up first: its port, chosen by the system, goes into the backend option.
  const uint16_t backend = PortOf(*l);
  // The empty config file keeps settings of the machine out of the test, -s selects proxy mode,
  // and --insecure lets nghttpx accept our test certificate on the backend side. The empty pattern
  // between the two semicolons of the backend makes it take all requests. The key and the
  // certificate are positional, in that order.
  ASSERT_TRUE(nghttpx.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "nghttpx",
        "--conf=/dev/null",
        "-s",
        "--workers=1",
        "--insecure",
        "--no-ocsp",
        "--frontend=127.0.0.1," + std::to_string(port),
        "--backend=127.0.0.1," + std::to_string(backend) + ";;proto=h2;tls",
        "--errorlog-file=" + nghttpx.Dir() / "error.log",
        key,
        cert};
  })) << nghttpx.Output("error.log");

  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  auto client = Client(nghttpx.Port(), "alice-pass");
  ASSERT_TRUE(client);
  auto c = client->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok());
  // 3 MiB, far more than HTTP/2's default window of 65535 bytes, so flow control is exercised on
  // both sides of the proxy.
  torvane::testing::ExpectEcho(**c, 3 << 20, 7);
  (*c)->Close();

  auto pc = client->ListenPacketContext(Background(),
                                        Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(After(20s));
  std::vector<uint8_t> buf(2048);
  ASSERT_FALSE((*pc)->WriteTo(Bytes("through nghttpx"), net::Addr::UDP(udp.Address())).err);
  net::Addr from;
  auto r = (*pc)->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text() << nghttpx.Output("error.log");
  EXPECT_EQ(torvane::testing::Text(std::span(buf.data(), r.n)), "through nghttpx");
  (*pc)->Close();

  // Asked for directly, as this client runs no periodic checks. The answer alone could come from
  // the proxy, so the server's own counter is read as well.
  auto first = client->Pool().Clients().front();
  EXPECT_FALSE(first->HealthCheck(Background())) << nghttpx.Output("error.log");
  EXPECT_GE((*l)->Services().front()->HealthChecks(), 1u);

  // The refusal has to come back through the proxy unchanged: the client reports the same 407 as
  // it does without nghttpx.
  auto wrong = Client(nghttpx.Port(), "wrong");
  auto w = wrong->DialContext(Background(), Target(echo.Address()));
  uint8_t b[4];
  EXPECT_EQ((*w)->Read(b).err.Text(), "unexpected status code: 407");
  wrong->Close();
  client->Close();
  (*l)->Close();
}

// nginx's stream module in front at layer 4 (its HTTP module refuses CONNECT): ssl_preread
// sends our name to our server and another name to a local TLS site on one port.
TEST(TrustTunnelServer, BehindNginxStreamPreread) {
  if (!torvane::testing::HaveNginxStream())
    TORVANE_SKIP_WITHOUT_PEER() << "nginx or libnginx-mod-stream is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // The other site uses the same certificate, so the two cannot be told apart by it; what shows
  // the route is the echo and the recorded handshake.
  tls::ServerConfig other_cfg;
  other_cfg.chain = {torvane::testing::CertDer(Leaf().cert)};
  other_cfg.key = torvane::testing::PrivateKeyOf(Leaf().key);
  torvane::testing::TlsEchoServer other(std::move(other_cfg));
  torvane::testing::Peer nginx("nginx-stream");
  const uint16_t ours = PortOf(*l);
  // nginx reads the server name from the first TLS message and passes the bytes on without ending
  // TLS, so the handshake is still between our client and our server. Connections for "localhost",
  // the name Client sends, go to ours.
  ASSERT_TRUE(nginx.Start([&](uint16_t port) {
    return torvane::testing::NginxPrereadCommand(nginx, port, "localhost", ours, other.Port());
  })) << nginx.Output("error.log");

  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto client = Client(nginx.Port(), "alice-pass");
  auto c = client->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok());
  torvane::testing::ExpectEcho(**c, 1 << 20, 9);
  (*c)->Close();
  EXPECT_EQ(tunnel->WaitRecords(1).front().InUser, "alice");

  // Another name on the same port reaches the other site.
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(nginx.Port()));
  // Made by hand, because Client would send "localhost" and end up at our server.
  ASSERT_TRUE(raw.ok());
  tls::TLSClientOptions o;
  o.ServerName = "site.test";
  o.InsecureSkipVerify = true;
  auto t = tls::TLSClientHandshake(Background(), *raw, *tls::NewTLSClientConfig(o));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  (*t)->Write(Bytes("to the site"));
  uint8_t b[64];
  (*t)->SetReadDeadline(After(20s));
  auto r = (*t)->Read(b);
  EXPECT_EQ(torvane::testing::Text(std::span(b, r.n)), "to the site");
  // A version was recorded only if a handshake ended at this server, which confirms where nginx
  // sent the connection.
  EXPECT_NE(other.LastState().version, 0);
  client->Close();
  (*l)->Close();
}

// python3-h2 as a raw client: the service's answers to requests our client never sends.
const char* kH2Script = R"PY(
import socket, ssl, sys, base64
import h2.config, h2.connection, h2.events
port = int(sys.argv[1])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
conn.initiate_connection()
sock.sendall(conn.data_to_send())
good = "Basic " + base64.b64encode(b"alice:alice-pass").decode()
bad = "Basic " + base64.b64encode(b"alice:nope").decode()
def req(headers, body=None, wait_end=True):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers, end_stream=False)
    if body is not None:
        conn.send_data(sid, body)
    sock.sendall(conn.data_to_send())
    status, ended = None, False
    while not ended:
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                status = dict(ev.headers)[b":status"].decode()
                if not wait_end:
                    ended = True
            if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and ev.stream_id == sid:
                ended = True
        sock.sendall(conn.data_to_send())
    return status
def connect(authority, auth):
    h = [(":method", "CONNECT"), (":authority", authority)]
    if auth:
        h.append(("proxy-authorization", auth))
    return h
print("get", req([(":method", "GET"), (":scheme", "https"), (":authority", "x"), (":path", "/"),
                  ("proxy-authorization", good)]))
print("noauth", req(connect("example.com:80", None)))
print("badpass", req(connect("example.com:80", bad)))
print("icmp", req(connect("_icmp", good)))
print("check", req(connect("_check", good)))
print("udp", req(connect("_udp2", good), body=b"\x00\x00\x00\x0a" + b"\x00" * 37))
print("CHECK", req(connect("_CHECK", good)))
print("UDP2", req(connect("_UDP2:" + sys.argv[2], good), wait_end=False))
)PY";

TEST(TrustTunnelServer, RawAnswersToPythonH2) {
  // Asks the same interpreter that runs the script below; another python3 in the path may have a
  // different set of modules.
  if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0)
    TORVANE_SKIP_WITHOUT_PEER() << "python3-h2 is not installed";
  // Subscribed before the server starts, so the message looked for at the end cannot slip by
  // before anyone listens.
  auto sub = *log::Subscribe();
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  torvane::testing::TempDir dir("tt-h2");
  const std::string script = dir.Write("raw.py", kH2Script);
  // The script gets the server's port and the echo server's port. The time limit keeps a stream
  // that never ends from hanging the test, and a Python traceback lands in the compared text
  // through 2>&1.
  auto out = torvane::testing::Run("timeout 60 /usr/bin/python3 " + script + " " +
                                   std::to_string(PortOf(*l)) + " " + std::to_string(echo.Port()) +
                                   " 2>&1");
  // Anything but CONNECT gets 405, a missing or wrong login 407, and "_icmp" 501. Pseudo-hosts are
  // matched by exact case: "_check" is answered with 200, but "_CHECK" is a plain target without a
  // port and gets 400. The "_udp2" request gets its 200 although its first packet is malformed;
  // that error shows only in the log.
  EXPECT_EQ(
      out.out,
      "get 405\nnoauth 407\nbadpass 407\nicmp 501\ncheck 200\nudp 200\nCHECK 400\nUDP2 200\n");
  // The capitalised pseudo-host with a port is an ordinary target, dialled by the tunnel.
  auto seen = tunnel->WaitRecords(1);
  // Of the eight requests only the last reaches the tunnel; the "_udp2" stream ends at its bad
  // packet before it is handed over.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().Host, "_UDP2");
  bool logged = false;
  // The end time is fixed once, so unrelated messages do not extend the wait beyond 20 s.
  for (TimePoint until = After(20s); !logged && Now() < until;) {
    auto ev = sub->RecvUntil(until);
    if (!ev) break;
    // Two searches in one message, because the client's port between them is not known. The script
    // sent the length bytes 00 00 00 0a, hence the 10.
    logged = ev->Payload.find("read first packet of 127.0.0.1:") != std::string::npos &&
             ev->Payload.find(": invalid udp length: 10") != std::string::npos;
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(logged);
  (*l)->Close();
}

// The "trusttunnel" kind of the "listeners" list: users as a map (a later name wins), the
// record's text, Listen.
TEST(TrustTunnelServer, ListenerKind) {
  auto parse = [](std::string text) { return ParseListener(*yaml::Parse(text)); };
  // Writes a PEM text as a YAML literal block, which keeps its line breaks as long as every line
  // is indented. "A\nB" becomes the key line, then "  A" and "  B"; a last line without a newline
  // is taken up to the end of the text, and a final newline adds no empty line.
  auto block = [](const std::string& key, const std::string& pem) {
    std::string out = key + ": |\n";
    size_t start = 0;
    while (start < pem.size()) {
      size_t nl = pem.find('\n', start);
      if (nl == std::string::npos) nl = pem.size();
      out += "  " + pem.substr(start, nl - start) + "\n";
      start = nl + 1;
    }
    return out;
  };
  EXPECT_FALSE(parse("{type: trusttunnel, name: t, port: 0}").ok());  // certificate required
  // The user u is listed twice. The client below logs in with "two", so it gets through only if
  // the later entry has replaced the first.
  auto a = parse("type: trusttunnel\nname: t\nlisten: 127.0.0.1\nport: 0\n" +
                 block("certificate", Leaf().cert) + block("private-key", Leaf().key) +
                 "users: [{username: u, password: one}, {username: u, password: two}]\n");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // Parsing only builds the record; the socket is opened here, and the address read next then
  // holds the real port.
  Error listened = (*a)->Listen(tunnel);
  ASSERT_FALSE(listened) << listened.Text();
  const std::string addr = (*a)->Address();
  auto port = net::AddrPort::Parse(addr);
  ASSERT_TRUE(port.ok()) << addr;
  // The proxy side from its mapping, as a configuration gives it.
  auto tt = adapter::ParseProxy(*yaml::Parse(
      "{name: k, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port->Port()) +
      ", username: u, password: two, skip-cert-verify: true, alpn: [h2], health-check: true, "
      "max-connections: 2, min-streams: 1}"));
  ASSERT_TRUE(tt.ok()) << tt.error().Text();
  EXPECT_FALSE(adapter::ParseProxy(*yaml::Parse("{name: k, type: trusttunnel, server: h, port: "
                                                "1, alpn: [http/1.1]}"))
                   .ok());  // "require alpn h2"
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto c = (*tt)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok());
  // The echo is what proves the login: dialling alone would also succeed with a wrong password.
  torvane::testing::ExpectEcho(**c, 1000, 1);
  (*tt)->Close();
  EXPECT_FALSE((*a)->Close());
}

}  // namespace
}  // namespace torvane::listener::trusttunnel::trusttunnel_test
