// Our Hysteria2 adapter to our Hysteria2 server (no packaged peer speaks the protocol): streams
// to an echo, a 4000-byte UDP datagram (fragmented on the way) to a UDP echo, dig to dnsmasq and
// curl through a mixed port with a large body checked by hash, Salamander on both ends, the
// controllers the rates choose on each side named by their debug lines, a wrong password
// answered by the masquerade (files and a reverse proxy), and the refusals of construction.
#include "core/listener/hysteria2/hysteria2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/adapter/outbound/hysteria2.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/constant/path.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/hysteria2/masquerade.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/inner/inner.h"
#include "core/listener/listener.h"
#include "core/listener/mixed/mixed.h"
#include "core/log/log.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/dnsmasq.h"
#include "testing/echo.h"
#include "testing/peer.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/udp_echo.h"

namespace torvane::listener::hysteria2::hysteria2_test {
namespace {

namespace outbound = adapter::outbound;
using torvane::testing::Bytes;
using torvane::testing::Target;

// Function statics build the authority and its certificate once, on first use, and every later
// caller gets the same pair. The authority comes first because the leaf is issued from it.
const tls::testpki::Issued& Leaf() {
  static const tls::testpki::PKI pki;
  static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  return leaf;
}

// The baseline that the tests edit: port 0 lets the system choose a free port, so tests do not
// collide, and two users let the lookup by password be exercised with different names.
config::Hysteria2Server Settings() {
  config::Hysteria2Server s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "alice-pass"}, {"bob", "bob-pass"}};
  s.Certificate = Leaf().cert;
  s.PrivateKey = Leaf().key;
  return s;
}

// Reads the port actually bound, since the configured one is 0. The listener must have at least
// one address.
uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

std::shared_ptr<outbound::Hysteria2> Client(uint16_t port, std::string password,
                                            std::string obfs_password = "", std::string up = "") {
  outbound::Hysteria2Option o;
  o.Name = "hy2-client";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::move(password);
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  o.Up = std::move(up);
  if (!obfs_password.empty()) {
    o.Obfs = "salamander";
    o.ObfsPassword = std::move(obfs_password);
  }
  auto c = outbound::NewHysteria2(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Produces the 64 lower-case digits that sha256sum prints, high half of each byte first: 0xaf
// gives c >> 4 = 10, "a", then c & 15 = 15, "f".
std::string Sha256Hex(std::string_view s) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

TEST(Hysteria2Server, ConstructionRefusalsAndText) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // One broken setting on top of the baseline and the exact error text it must give. A null text
  // accepts any error, for messages that depend on the machine's paths.
  struct Case {
    void (*edit)(config::Hysteria2Server&);
    const char* error;
  };
  // The first case shows that the type is compared with its case. The gecko cases walk its checks
  // in order: 100 above 50 is inverted, 4096 exceeds the 2048 limit, and the default range of 512
  // to 1200 passes and reaches the refusal of the type itself.
  const Case cases[] = {
      {[](auto& s) { s.Obfs = "Salamander", s.ObfsPassword = "x"; },
       "unknown obfs type: Salamander"},
      {[](auto& s) { s.Obfs = "salamander"; }, "missing obfs password"},
      {[](auto& s) {
         s.Obfs = "gecko", s.ObfsPassword = "x", s.ObfsMinPacketSize = 100;
         s.ObfsMaxPacketSize = 50;
       },
       "gecko: invalid packet size range"},
      {[](auto& s) { s.Obfs = "gecko", s.ObfsPassword = "x", s.ObfsMaxPacketSize = 4096; },
       "gecko: invalid packet size range"},
      {[](auto& s) { s.Obfs = "gecko", s.ObfsPassword = "x"; },
       "gecko obfuscation is not supported"},
      {[](auto& s) { s.Masquerade = "ftp://example.com/"; }, "unknown masquerade URL scheme: ftp"},
      {[](auto& s) { s.Masquerade = "file:///etc"; }, nullptr},  // outside the safe paths
  };
  for (const auto& c : cases) {
    auto s = Settings();
    c.edit(s);
    auto l = New(s, tunnel);
    ASSERT_FALSE(l.ok());
    if (c.error) EXPECT_EQ(l.error().Text(), c.error);
  }
  // An empty obfuscation ignores its password; no certificate gives a self-signed one; only
  // one half of a key pair is refused.
  auto s = Settings();
  s.ObfsPassword = "ignored";
  s.Certificate.clear();
  s.PrivateKey.clear();
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // The recorded configuration keeps the text as it was given, with port 0, while PortOf returns
  // the real port.
  EXPECT_NE((*l)->Config().find("\"listen\":\"127.0.0.1:0\""), std::string::npos);
  auto client = Client(PortOf(*l), "alice-pass");
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto c = client->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  torvane::testing::ExpectEcho(**c, 1000, 3);
  // Starts again from the full pair, so that clearing the key leaves a certificate alone.
  s = Settings();
  s.PrivateKey.clear();
  EXPECT_FALSE(New(s, tunnel).ok());
}

// Debug lines of the log stream that name a controller.
struct ControllerLines {
  // Subscribes before raising the level, so no debug line can fall between the two steps. Tests
  // create this object before the client connects, because the controllers are chosen during the
  // connection.
  ControllerLines() : sub(log::Subscribe().value()) { log::SetLevel(log::LogLevel::DEBUG); }
  ~ControllerLines() {
    log::UnSubscribe(sub);
    log::SetLevel(log::LogLevel::INFO);
  }
  // Waits for count lines naming a controller; returns what they name ("brutal", "bbr").
  std::multiset<std::string> Take(size_t count) {
    // A multiset, because client and server log in no fixed order and the same name may come
    // twice. The 20 seconds cover the whole wait, not each line; on timeout the partial set is
    // returned and the caller's comparison fails.
    std::multiset<std::string> out;
    const TimePoint deadline = After(std::chrono::seconds(20));
    while (out.size() < count) {
      auto ev = sub->RecvUntil(deadline);
      if (!ev) break;
      const std::string& p = ev->Payload;
      if (p.find("[Hysteria2]") == std::string::npos) continue;
      if (p.find("congestion control: brutal") != std::string::npos) out.insert("brutal");
      if (p.find("congestion control: bbr") != std::string::npos) out.insert("bbr");
    }
    return out;
  }
  log::Subscription sub;
};

TEST(Hysteria2Server, OurClientToOurServerWithTheControllersOnEachSide) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp_echo;
  struct Case {
    std::string client_up, server_down;
    bool ignore;
    std::multiset<std::string> lines;  // the client's and the server's
  };
  // With no rates, both sides fall back to BBR. An upload rate alone moves the client to Brutal,
  // while the server still has no rate to send at. In the third case the server ignores the
  // client's bandwidth, which overrides the rates both sides have configured.
  const Case cases[] = {
      {"", "", false, {"bbr", "bbr"}},
      {"100 Mbps", "", false, {"brutal", "bbr"}},     // the client names no receive rate
      {"100 Mbps", "50 Mbps", true, {"bbr", "bbr"}},  // "auto": the client runs BBR
  };
  for (const auto& c : cases) {
    auto s = Settings();
    s.Down = c.server_down;
    s.IgnoreClientBandwidth = c.ignore;
    auto l = New(s, tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    // Created inside the loop, so lines from the previous round's connections are not counted for
    // this one.
    ControllerLines lines;
    auto client = Client(PortOf(*l), "bob-pass", "", c.client_up);
    auto conn = client->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    // Read right after the dial, which has set up the connection; one line is expected from each
    // end.
    EXPECT_EQ(lines.Take(2), c.lines) << "up " << c.client_up << " down " << c.server_down;
    torvane::testing::ExpectEcho(**conn, 1 << 20, 7);
    (*conn)->Close();

    auto pc = client->ListenPacketContext(
        Background(), Target(udp_echo.Address().String(), constant::NetWork::UDP));
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    std::string big(4000, 'u');
    // The repeating alphabet replaces the fill, so the comparison can notice a lost or misplaced
    // fragment, which a single repeated byte would not show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    bool echoed = false;
    std::vector<uint8_t> buf(8192);
    // A datagram may be lost without any error, so a failed read leads to another send, up to five
    // in all. A failed write, by contrast, ends the test at once.
    for (int i = 0; i < 5 && !echoed; ++i) {
      ASSERT_FALSE((*pc)->WriteTo(Bytes(big), udp_echo.LocalAddr()).err);
      (*pc)->SetReadDeadline(After(std::chrono::seconds(5)));
      net::Addr from;
      auto r = (*pc)->ReadFrom(buf, from);
      if (r.err) continue;
      echoed = true;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), big);
    }
    EXPECT_TRUE(echoed);
    (*pc)->Close();
    client->Close();
    (*l)->Close();
  }
  // The server's own rate and the client's: Brutal on both ends.
  auto s = Settings();
  // The server limits its own sending but names no receive rate, so nothing lowers the client's
  // 100 Mbps upload. That gives 100 * 1000 * 1000 / 8 = 12,500,000 bytes per second as the
  // client's send rate below.
  s.Up = "80 Mbps";
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok());
  ControllerLines lines;
  outbound::Hysteria2Option o;
  o.Name = "hy2";
  o.Server = "127.0.0.1";
  o.Port = PortOf(*l);
  o.Password = "alice-pass";
  o.SkipCertVerify = true;
  o.Up = "100 Mbps";
  o.Down = "200 Mbps";
  auto client = outbound::NewHysteria2(o);
  ASSERT_TRUE(client.ok());
  // Connects directly instead of dialing a target, since the returned information carries the
  // agreed send rate.
  auto info = (*client)->Client().Connect(Background());
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(lines.Take(2), (std::multiset<std::string>{"brutal", "brutal"}));
  EXPECT_EQ(info->send_bps, 100u * 1000 * 1000 / 8);
  (*client)->Close();
}

TEST(Hysteria2Server, SalamanderAndAWrongPasswordAnsweredByTheMasquerade) {
  torvane::testing::TempDir site("hy2-site");
  {
    // The root gets an index for the folder request and a file at the path of the protocol's
    // login, which makes the later 405 meaningful: the method is refused even though a file by
    // that name exists.
    std::ofstream(site / "index.html") << "<h1>welcome</h1>";
    std::ofstream(site / "auth") << "not a login";
  }
  ::symlink("/etc/passwd", (site / "leak").c_str());
  const std::string saved = constant::Path().HomeDir();
  // The masquerade root must lie under the home folder to be accepted. That check runs while New
  // builds the handler, so the old home is restored directly afterwards, and before the assertion,
  // so that a failure does not leave other tests with the changed folder.
  constant::Path().SetHomeDir(site.Path());
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto s = Settings();
  s.Obfs = "salamander";
  s.ObfsPassword = "obfs-secret";
  s.Masquerade = "file://" + site.Path();
  auto l = New(s, tunnel);
  constant::Path().SetHomeDir(saved);
  ASSERT_TRUE(l.ok()) << l.error().Text();

  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto good = Client(PortOf(*l), "alice-pass", "obfs-secret");
  auto c = good->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  torvane::testing::ExpectEcho(**c, 200000, 5);

  // The file server answers the login of a wrong password: it serves GET and HEAD alone.
  auto wrong = Client(PortOf(*l), "wrong", "obfs-secret");
  auto w = wrong->DialContext(Background(), Target(echo.Address()));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "hysteria2: authentication failed, status code: 405");

  // Traversal, links out of the root, folders and missing files.
  EXPECT_EQ(ResolveFile(site.Path(), "/"), site / "index.html");
  EXPECT_EQ(ResolveFile(site.Path(), "/index.html?x=1"), site / "index.html");
  EXPECT_EQ(ResolveFile(site.Path(), "/%61uth"), site / "auth");
  // In order: a parent step written plainly and percent-encoded, a link that leaves the root, a
  // name that does not exist, invalid hex digits, and an encoded NUL.
  for (const char* p :
       {"/../etc/passwd", "/%2e%2e/etc/passwd", "/leak", "/missing", "/%zz", "/a%00b"})
    EXPECT_FALSE(ResolveFile(site.Path(), p)) << p;
  good->Close();
  wrong->Close();
  (*l)->Close();
}

TEST(Hysteria2Server, ReverseProxyMasquerade) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // Answers with the request line it saw, as a single chunk and without a Content-Length, so the
  // proxy has to take the chunk framing apart before passing the body on.
  torvane::testing::Server origin([](net::ConnPtr c) {
    std::string head = torvane::testing::ReadUntil(*c, "\r\n\r\n");
    std::string line = head.substr(0, head.find("\r\n"));
    std::string body = "seen " + line;
    c->Write(Bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Origin: yes\r\n\r\n" +
                   [&] {
                     char n[16];
                     // Chunk sizes are written in hexadecimal: a body of 26 bytes is announced as
                     // "1a".
                     std::snprintf(n, sizeof n, "%zx", body.size());
                     return std::string(n);
                   }() +
                   "\r\n" + body + "\r\n0\r\n\r\n"));
    c->Close();
  });
  inner::New(tunnel);
  auto s = Settings();
  s.Masquerade = "http://" + origin.Address() + "/base?k=v";
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto wrong = Client(PortOf(*l), "wrong");
  // The target is not contacted because the login fails first. The status in the error is the
  // origin's own 200, passed through by the proxy.
  auto w = wrong->DialContext(Background(), Target("127.0.0.1:1"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "hysteria2: authentication failed, status code: 200");
  wrong->Close();
  (*l)->Close();

  // An upstream that cannot be reached answers 502.
  torvane::testing::Server closed([](net::ConnPtr c) { c->Close(); });
  s.Masquerade = "http://" + closed.Address();
  l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  wrong = Client(PortOf(*l), "wrong");
  w = wrong->DialContext(Background(), Target("127.0.0.1:1"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "hysteria2: authentication failed, status code: 502");
  wrong->Close();
  (*l)->Close();
}

// dig's query to dnsmasq through the adapter's UDP, and curl through a mixed port whose tunnel
// sends every connection through the adapter: a large body checked by hash.
TEST(Hysteria2Server, DnsmasqAndCurlThroughTheAdapter) {
  if (!torvane::testing::HaveProgram("dnsmasq") || !torvane::testing::HaveProgram("dig") ||
      !torvane::testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq, dig or curl is not installed";
  torvane::testing::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(dnsmasq.Start([](uint16_t port) {
    return torvane::testing::DnsmasqCommand(port, "127.0.0.1", "through.hysteria2.test",
                                            "10.20.30.42");
  })) << dnsmasq.Output();
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = Client(PortOf(*l), "alice-pass");

  auto pc = client->ListenPacketContext(
      Background(), Target("127.0.0.1:" + std::to_string(dnsmasq.Port()), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  // The socket dig talks to. The relay below carries its queries into the client's UDP session and
  // brings the answers back.
  auto local = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(local.ok());
  auto dns = net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(dnsmasq.Port())));
  // UDP may lose a datagram on a loaded machine: dig asks up to three times, and each query
  // goes through the session and its answer back.
  std::thread relay([&] {
    // The 45 second wait outlasts dig's three tries of 12 seconds, 36 in total. The wait for an
    // answer is as long as one try, so a lost datagram frees the loop for the next query. One
    // delivered answer ends the thread.
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 3; ++i) {
      (*local)->SetReadDeadline(After(std::chrono::seconds(45)));
      net::Addr asker;
      auto q = (*local)->ReadFrom(buf, asker);
      if (q.err || (*pc)->WriteTo({buf.data(), q.n}, dns).err) return;
      (*pc)->SetReadDeadline(After(std::chrono::seconds(12)));
      net::Addr from;
      auto a = (*pc)->ReadFrom(buf, from);
      if (!a.err) {
        (*local)->WriteTo({buf.data(), a.n}, asker);
        return;
      }
    }
  });
  EXPECT_EQ(torvane::testing::RunOutput("dig +short +time=12 +tries=3 @127.0.0.1 -p " +
                                        std::to_string((*local)->LocalAddr().AddrPort().Port()) +
                                        " through.hysteria2.test A"),
            "10.20.30.42\n");
  // The thread uses both sockets by reference, so it must finish before they are closed.
  relay.join();
  (*local)->Close();
  (*pc)->Close();

  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  // 32 MiB of computed bytes, so the transfer spans many packets and streams of reads; position 1
  // holds 131 >> 3 = 16 and position 2 holds 262 >> 3 = 32.
  std::string body(32 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  const std::string want = Sha256Hex(body);
  torvane::testing::Server origin([&body](net::ConnPtr c) {
    // Waits for the end of the request head before answering, so the reply does not run ahead of
    // the request.
    torvane::testing::ReadUntil(*c, "\r\n\r\n");
    c->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n"));
    c->Write(Bytes(body));
    c->Close();
  });
  auto mixed =
      mixed::New("127.0.0.1:0", std::make_shared<torvane::testing::AdapterTunnel>(client, false));
  ASSERT_TRUE(mixed.ok());
  // The pipeline hashes what curl received and cuts off the file name column, leaving the digest
  // and a newline, which is why a newline is added to the expected text.
  EXPECT_EQ(torvane::testing::RunOutput("curl -sS --max-time 120 --socks5-hostname " +
                                        (*mixed)->Address() + " http://" + origin.Address() +
                                        "/ | sha256sum | cut -d' ' -f1"),
            want + "\n");
  (*mixed)->Close();
  client->Close();
  (*l)->Close();
}

// The "hysteria2" kind of the "listeners" list: equality by record, Listen and its address.
TEST(Hysteria2Server, ListenerKind) {
  auto parse = [](std::string text) { return ParseListener(*yaml::Parse(text)); };
  // Leaving the certificate and key fields out is refused, whereas the next entries give both as
  // empty strings and are accepted.
  EXPECT_FALSE(parse("{type: hysteria2, name: h, port: 0, users: {u: p}}").ok());  // no key pair
  auto a1 = parse(
      "{type: hysteria2, name: h, listen: 127.0.0.1, port: 0, users: {u: p}, certificate: '', "
      "private-key: '', up: '10 Mbps'}");
  // The same settings in another order: equality has to depend on the values and not on how the
  // text was arranged.
  auto a2 = parse(
      "{up: '10 Mbps', private-key: '', certificate: '', users: {u: p}, port: 0, "
      "listen: 127.0.0.1, name: h, type: hysteria2}");
  ASSERT_TRUE(a1.ok() && a2.ok()) << (a1.ok() ? a2.error().Text() : a1.error().Text());
  EXPECT_TRUE((*a1)->Config()->Equal(*(*a2)->Config()));
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // Listen returns an error object, so false means success.
  ASSERT_FALSE((*a1)->Listen(tunnel));
  const std::string address = (*a1)->Address();
  // The configured port is 0, so the real one is taken from the text after the last colon of the
  // reported address.
  const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  auto client = Client(port, "p");
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto c = client->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  torvane::testing::ExpectEcho(**c, 5000, 9);
  client->Close();
  (*a1)->Close();
}

}  // namespace
}  // namespace torvane::listener::hysteria2::hysteria2_test
