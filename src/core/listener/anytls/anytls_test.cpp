// Our AnyTLS adapter to our AnyTLS server (no packaged peer speaks the protocol) over the
// engine's TLS with the plain, Chrome and Firefox hellos: many streams over reused sessions,
// a scheme pushed by a server that has another, UDP over the stream to an echo and to dnsmasq,
// curl through a mixed port, behind nginx's stream module routing by name, with ECH; a wrong
// password and hostile prefaces get nothing.
#include "core/listener/anytls/anytls.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/adapter/outbound/anytls.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/listener.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/protocol/settings_cases_test.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/dnsmasq.h"
#include "testing/ech_key.h"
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

namespace torvane::listener::anytls::anytls_test {
namespace {

namespace outbound = adapter::outbound;
namespace at = transport::anytls;
using torvane::testing::Bytes;
using torvane::testing::Target;

const tls::testpki::Issued& Leaf() { return tls::testpki::SharedLeaf(); }

// Port 0 lets the system pick a free port, which PortOf reads back. Without TLS, AllowInsecure
// must be on or New refuses the settings. The two users let a test check which password was
// matched.
config::AnyTLSServer Settings(bool tls = true) {
  config::AnyTLSServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "alice-pass"}, {"bob", "bob-pass"}};
  if (tls) {
    s.Certificate = Leaf().cert;
    s.PrivateKey = Leaf().key;
  } else {
    s.AllowInsecure = true;
  }
  return s;
}

// Settings gives a single listen address, so the first one is the only one.
uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

// With ech_list, the adapter offers ECH with that config list under the name "secret.test".
std::shared_ptr<outbound::AnyTLS> Client(uint16_t port, std::string password,
                                         std::string hello = "", const std::string& ech_list = "") {
  outbound::AnyTLSOption o;
  o.Name = "anytls-client";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::move(password);
  // BehindNginxStreamPreread routes by this name, so it must stay the same as the one given to
  // nginx there.
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  o.ClientFingerprint = std::move(hello);
  o.UDP = true;
  if (!ech_list.empty()) {
    // The name that must stay hidden differs from "public.test", the name the ECH keys are made
    // with.
    o.SNI = "secret.test";
    o.ECHOpts = *yaml::Parse("{enable: true, config: \"" + ech_list + "\"}");
  }
  // A helper that returns a value cannot use ASSERT, so a failure is recorded here and comes back
  // as null; callers should check the pointer before using it.
  auto c = outbound::NewAnyTLS(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

void ExpectEcho(net::Conn& c, size_t n, uint8_t step) { torvane::testing::ExpectEcho(c, n, step); }

TEST(AnyTLSServer, ConstructionRefusalsAndText) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  using Case = protocol::SettingsCase<config::AnyTLSServer>;
  const std::vector<Case> cases = {
      {"plain", [](auto& s) { s.AllowInsecure = false; },
       "disallow using AnyTLS without certificates/allow-insecure config"},
      {"allow-insecure", [](auto&) {}, ""},
      {"bad scheme", [](auto& s) { s.PaddingScheme = "0=1-2"; }, "incorrect padding scheme format"},
      {"own scheme", [](auto& s) { s.PaddingScheme = "stop=1\n0=5-5"; }, ""},
      {"bad listen", [](auto& s) { s.Listen = "127.0.0.1:99999"; }, "?"},
  };
  protocol::ExpectSettingsCases(cases, Settings(false),
                                [&](const config::AnyTLSServer& s) { return New(s, tunnel); });
  config::AnyTLSServer s = Settings(false);
  s.Users = {{"z", "1"}, {"a", "<&>"}};
  EXPECT_EQ(s.String(),
            R"({"enable":true,"listen":"127.0.0.1:0","users":{"a":"\u003c\u0026\u003e","z":"1"},)"
            R"("certificate":"","private-key":"","allow-insecure":true})");
  // With no users and AllowInsecure off, both keys vanish from the text, while the empty
  // certificate and private-key stay in it.
  s.Users.clear();
  s.AllowInsecure = false;
  EXPECT_EQ(s.String(),
            R"({"enable":true,"listen":"127.0.0.1:0","certificate":"","private-key":""})");
}

TEST(AnyTLSServer, PrefaceParsing) {
  UserMap users = BuildUsers({{"a", "same"}, {"c", "other"}});
  // BuildUsers with a single user serves as the digest function: the only key of its map is the
  // SHA-256 of pw.
  auto digest = [](const std::string& pw) {
    auto m = BuildUsers({{"x", pw}});
    return m.begin()->first;
  };
  // p is the padding length written into the header and pad the number of padding bytes really
  // added, so a case can make the two disagree. The length goes out high byte first, as
  // ParsePreface reads it.
  auto preface = [&](const std::string& pw, uint16_t p, size_t pad, std::string rest = "") {
    auto d = digest(pw);
    std::string out(d.begin(), d.end());
    out += static_cast<char>(p >> 8);
    out += static_cast<char>(p);
    out += std::string(pad, '\0') + rest;
    return out;
  };
  struct Case {
    std::string bytes;
    std::optional<size_t> end;
  };
  // The end is 32 + 2 + padding: 64 for 30 bytes, 38 for 4. Trailing "frames" do not move it, as
  // they belong to the session. With 29 of 30 padding bytes the input is 63 long, one short of 64,
  // and the 33-byte input lacks half of the length field.
  const std::vector<Case> cases = {
      {preface("other", 30, 30), 64},
      {preface("other", 0, 0, "frames"), 34},
      {preface("other", 4, 4, "frames"), 38},
      {preface("other", 30, 29), std::nullopt},  // padding short
      {preface("other", 0, 0).substr(0, 33), std::nullopt},
      {preface("wrong", 0, 0), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParsePreface(Bytes(c.bytes), users);
    ASSERT_EQ(got.has_value(), c.end.has_value()) << c.bytes.size();
    if (got) {
      EXPECT_EQ(got->end, *c.end);
      // "c" is the user whose password is "other"; the accepted cases all use that password.
      EXPECT_EQ(got->user, "c");
    }
  }
  EXPECT_TRUE(BuildUsers({}).empty());
}

// Streams over TLS with each hello: several at once (one session each while all are open),
// then one after another on the sessions they left idle; large transfers intact; the tunnel
// sees the user. UDP over the stream to an echo. A wrong password gets nothing.
TEST(AnyTLSServer, OurClientToOurServer) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // The tunnel is shared by the three rounds, so the expected count runs on: each round adds 8 + 5
  // streams and 3 datagrams, giving 16, 32 and 48.
  size_t records = 0;
  for (std::string hello : {"", "chrome", "firefox"}) {
    SCOPED_TRACE("hello " + hello);
    auto client = Client(PortOf(*l), "bob-pass", hello);
    ASSERT_TRUE(client);
    // The streams are kept open together, so no session falls idle and each of the eight dials
    // needs a new one.
    std::vector<constant::ConnPtr> open;
    for (int i = 0; i < 8; ++i) {
      auto c = client->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(c.ok()) << c.error().Text();
      open.push_back(*c);
    }
    std::vector<std::future<void>> done;
    // The streams run at once, each with its own length and step: the first sends 100000 bytes and
    // the eighth 100000 + 7 * 7000 = 149000.
    for (size_t i = 0; i < open.size(); ++i)
      done.push_back(std::async(std::launch::async, [&, i] {
        ExpectEcho(*open[i], 100000 + i * 7000, static_cast<uint8_t>(i + 1));
      }));
    for (auto& d : done) d.get();
    EXPECT_EQ(client->Client().Sessions()->Sessions(), open.size());
    for (auto& c : open) c->Close();
    // Polled, since a session need not be idle at the moment Close returns. All eight must be idle
    // before the dials below, which are to reuse them.
    ASSERT_TRUE(torvane::testing::Eventually(
        [&] { return client->Client().Sessions()->IdleSessions() == open.size(); }));
    // One after another: each takes the newest idle session, no new TLS connection.
    for (int i = 0; i < 5; ++i) {
      auto c = client->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(c.ok()) << c.error().Text();
      ExpectEcho(**c, 70000, 3);
      (*c)->Close();
    }
    // Still eight after five more dials, which shows that the dials made no new session.
    EXPECT_EQ(client->Client().Sessions()->Sessions(), open.size());
    records += open.size() + 5;

    auto pc = client->ListenPacketContext(Background(),
                                          Target(udp.Address().String(), constant::NetWork::UDP));
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    (*pc)->SetReadDeadline(After(std::chrono::seconds(10)));
    std::vector<uint8_t> buf(20000);
    // Each size gets its own letter (1 gives b, 1400 gives w, 8000 gives s), so a reply to an
    // earlier datagram cannot pass for the current one.
    for (size_t n : {1, 1400, 8000}) {
      std::string text(n, static_cast<char>('a' + n % 26));
      auto sent = (*pc)->WriteTo(Bytes(text), net::Addr::UDP(udp.Address()));
      ASSERT_FALSE(sent.err) << sent.err.Text();
      net::Addr from;
      auto r = (*pc)->ReadFrom(buf, from);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(torvane::testing::Text(std::span(buf.data(), r.n)), text);
      // The reply must name the echo as its source, so the address has to survive the way through
      // the stream.
      EXPECT_EQ(from.AddrPort(), udp.Address());
    }
    (*pc)->Close();
    records += 3;  // each datagram reaches the tunnel with its metadata
    auto seen = tunnel->WaitRecords(records);
    ASSERT_EQ(seen.size(), records);
    EXPECT_EQ(seen.back().InUser, "bob");
    // New was called without additions here, so the default inbound name applies.
    EXPECT_EQ(seen.back().InName, "DEFAULT-ANYTLS");
    EXPECT_EQ(seen.back().Type, constant::Type::ANYTLS);
    EXPECT_FALSE(client->Close());
    // A closed client must refuse to dial; the next round therefore builds its own.
    EXPECT_FALSE(client->DialContext(Background(), Target(echo.Address())).ok());
  }

  // A wrong password: the server closes without a byte; nothing reaches the tunnel.
  auto wrong = Client(PortOf(*l), "not-the-password");
  // The dial itself may succeed, because the client can learn of the refusal as late as its first
  // read. Both outcomes are accepted, but no byte may come back.
  auto c = wrong->DialContext(Background(), Target(echo.Address()));
  if (c.ok()) {
    (*c)->Write(Bytes("hello"));
    uint8_t b[16];
    (*c)->SetReadDeadline(After(std::chrono::seconds(10)));
    auto r = (*c)->Read(b);
    EXPECT_EQ(r.n, 0u);
    // The error must be the server's close; a timeout would mean that the connection was left
    // hanging.
    EXPECT_TRUE(r.err && !r.err.Timeout()) << r.err.Text();
  }
  // The count is the same as after the last round, so the refused client added no record.
  EXPECT_EQ(tunnel->WaitRecords(0).size(), records);
  (*l)->Close();
}

// ECH: the adapter's "ech-opts" config list, the server's "ech-key". With each hello the server
// opens the inner hello (it counts the connection) and streams run; a config list of a key the
// server does not hold fails the dial with the engine's rejection.
TEST(AnyTLSServer, EchAcceptedEndToEnd) {
  if (!torvane::testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) makes the ECH keys";
  torvane::testing::TempDir dir("anytls-ech");
  const auto key = torvane::testing::MakeEchKey(dir, "a", "public.test", 5);
  // This key is never given to the server. Its config list is used for the rejected dial at the
  // end.
  const auto stale = torvane::testing::MakeEchKey(dir, "b", "public.test", 6);
  ASSERT_TRUE(key.ok && stale.ok);
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  config::AnyTLSServer s = Settings();
  s.EchKey = key.pem;
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  for (std::string hello : {"", "chrome", "firefox"}) {
    SCOPED_TRACE("hello " + hello);
    auto c = Client(PortOf(*l), "alice-pass", hello, key.list_base64);
    ASSERT_TRUE(c);
    // The counter belongs to the listener and keeps growing over the rounds, so each round
    // compares with its own starting value.
    const uint64_t before = (*l)->EchConnections();
    std::vector<constant::ConnPtr> open;
    for (int i = 0; i < 2; ++i) {
      auto conn = c->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      open.push_back(*conn);
    }
    for (size_t i = 0; i < open.size(); ++i)
      ExpectEcho(*open[i], 300000, static_cast<uint8_t>(i + 3));
    // Two streams open at once: two sessions, each over its own ECH handshake.
    EXPECT_EQ((*l)->EchConnections(), before + open.size());
    for (auto& o : open) o->Close();
    c->Close();
  }
  // Three hellos with two streams each make six records.
  EXPECT_EQ(tunnel->WaitRecords(6).back().InUser, "alice");

  auto c = Client(PortOf(*l), "alice-pass", "", stale.list_base64);
  ASSERT_TRUE(c);
  const uint64_t before = (*l)->EchConnections();
  // The time limit turns a dial that hangs into a failure instead of blocking the test.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  auto conn = c->DialContext(ctx, Target(echo.Address()));
  cancel();
  ASSERT_FALSE(conn.ok());
  // The text is checked because a dial that failed for another reason, such as the time limit,
  // would also pass the check above.
  EXPECT_NE(conn.error().Text().find("tls: server rejected ECH"), std::string::npos)
      << conn.error().Text();
  // A hello the server could not open must not be counted.
  EXPECT_EQ((*l)->EchConnections(), before);
  c->Close();
  (*l)->Close();
}

// A server whose scheme differs from the client's built-in one sends it with the first
// session; the client's later sessions shape by it.
TEST(AnyTLSServer, ServerSchemeReplacesTheClients) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  config::AnyTLSServer s = Settings();
  s.PaddingScheme = "stop=4\n0=100-100\n1=300-600\n2=50-60,c,1000-1200\n3=9-9";
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = Client(PortOf(*l), "alice-pass", "chrome");
  // Checked before the first dial, while nothing from the server can have replaced the built-in
  // scheme.
  EXPECT_EQ(client->Client().Padding()->Load()->RawScheme, at::kDefaultPaddingScheme);
  auto c = client->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(**c, 5000, 2);
  // The new scheme reaches the client on its own path, apart from the echoed data, so it is polled
  // for. The raw text must match in full.
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] { return client->Client().Padding()->Load()->RawScheme == s.PaddingScheme; }));
  // Sessions made under the new scheme (preface padding 100) still authenticate and serve.
  std::vector<constant::ConnPtr> more;
  // c is still open, so its session is not idle and these dials have to make new ones, each with a
  // preface of its own.
  for (int i = 0; i < 3; ++i) {
    auto m = client->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(m.ok()) << m.error().Text();
    more.push_back(*m);
  }
  for (auto& m : more) ExpectEcho(*m, 20000, 5);
  (*c)->Close();
  for (auto& m : more) m->Close();
  // One stream under the old scheme and three under the new one.
  EXPECT_EQ(tunnel->WaitRecords(4).size(), 4u);
  client->Close();
  (*l)->Close();
}

// Hostile clients over TLS: a preface split over two writes (too short in the first read),
// garbage, an open before settings, and a silent client; each is closed without data, and the
// server keeps serving.
TEST(AnyTLSServer, HostilePrefaces) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  const std::string addr = "127.0.0.1:" + std::to_string(PortOf(*l));
  // The digest of a real user's password, so the cases built on it fail for their form and not for
  // an unknown user.
  auto d = BuildUsers({{"x", "alice-pass"}}).begin()->first;
  const std::string good(d.begin(), d.end());
  struct Case {
    const char* what;
    std::vector<std::string> writes;
  };
  // The split case sends 20 bytes first, below the 34 that ParsePreface needs, and Serve reads
  // only once. The garbage is long enough but its first 32 bytes match no user. The last case
  // passes as a preface without padding and then sends an open frame where settings are due. The
  // explicit lengths keep the zero bytes, at which a plain literal would end.
  const std::vector<Case> cases = {
      {"split preface", {good.substr(0, 20), good.substr(20) + std::string("\0\0", 2)}},
      {"garbage", {std::string(3000, 'g')}},
      {"open before settings",
       {good + std::string("\0\0", 2) + std::string("\x01\0\0\0\x01\0\0", 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = net::Dial(Background(), "tcp", addr);
    ASSERT_TRUE(raw.ok());
    tls::TLSClientOptions o;
    o.ServerName = "localhost";
    o.InsecureSkipVerify = true;
    auto cfg = tls::NewTLSClientConfig(o);
    ASSERT_TRUE(cfg.ok());
    auto conn = tls::TLSClientHandshake(Background(), *raw, *cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    for (const auto& w : c.writes) {
      (*conn)->Write(Bytes(w));
      // The pause keeps the writes apart, so that the server's first read gets only the first
      // piece of the split preface.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (*conn)->SetReadDeadline(After(std::chrono::seconds(10)));
    std::vector<uint8_t> buf(256);
    std::string got;
    // Reads on until the connection ends, collecting whatever came before. A timeout fails the
    // case, as the server must close by itself.
    for (;;) {
      auto r = (*conn)->Read(buf);
      got += torvane::testing::Text(std::span(buf.data(), r.n));
      if (r.err) {
        EXPECT_FALSE(r.err.Timeout()) << r.err.Text();
        break;
      }
    }
    // Only this client gets past the preface, so it alone has a session that can tell it what went
    // wrong. The others are closed by Serve without a byte.
    if (std::string(c.what) == "open before settings")
      EXPECT_NE(got.find("client did not send its settings"), std::string::npos);
    else
      EXPECT_EQ(got, "");
  }
  // None of the cases may reach the tunnel, not even the one with a valid digest.
  EXPECT_TRUE(tunnel->WaitRecords(0).empty());
  // The same listener is used again, to show that the closed connections did not stop it.
  auto client = Client(PortOf(*l), "alice-pass");
  auto c = client->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok());
  ExpectEcho(**c, 1000, 1);
  client->Close();
  (*l)->Close();
}

// dig's query to dnsmasq through the adapter's UDP over the stream, and curl through a mixed
// port whose tunnel sends every connection through the adapter.
TEST(AnyTLSServer, DnsmasqAndCurlThroughTheAdapter) {
  if (!torvane::testing::HaveProgram("dnsmasq") || !torvane::testing::HaveProgram("dig") ||
      !torvane::testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq, dig or curl is not installed";
  torvane::testing::Peer dnsmasq("dnsmasq");
  // The name is served with a fixed address, which dig must print below.
  ASSERT_TRUE(dnsmasq.Start([](uint16_t port) {
    return torvane::testing::DnsmasqCommand(port, "through.anytls.test", "10.20.30.41");
  })) << dnsmasq.Output();
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = Client(PortOf(*l), "alice-pass", "firefox");

  auto pc = client->ListenPacketContext(
      Background(), Target("127.0.0.1:" + std::to_string(dnsmasq.Port()), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto local = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(local.ok());
  auto dns = net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(dnsmasq.Port())));
  // dig speaks plain UDP, so this thread carries one query from a local socket into the adapter's
  // packet connection and one answer back. The deadlines make sure that the thread ends and join
  // returns even when nothing arrives.
  std::thread relay([&] {
    std::vector<uint8_t> buf(4096);
    (*local)->SetReadDeadline(After(std::chrono::seconds(20)));
    net::Addr asker;
    auto q = (*local)->ReadFrom(buf, asker);
    // On failure the thread ends without answering; dig then gets no address and the comparison
    // below fails.
    if (q.err || (*pc)->WriteTo({buf.data(), q.n}, dns).err) return;
    (*pc)->SetReadDeadline(After(std::chrono::seconds(20)));
    net::Addr from;
    auto a = (*pc)->ReadFrom(buf, from);
    if (!a.err) (*local)->WriteTo({buf.data(), a.n}, asker);
  });
  // A single try fits the relay, which handles one query, and dig's 15 seconds lie within the
  // relay's 20-second deadlines.
  EXPECT_EQ(torvane::testing::RunOutput("dig +short +time=15 +tries=1 @127.0.0.1 -p " +
                                        std::to_string((*local)->LocalAddr().AddrPort().Port()) +
                                        " through.anytls.test A"),
            "10.20.30.41\n");
  // The thread uses both sockets, so it is joined before they are closed.
  relay.join();
  (*local)->Close();
  (*pc)->Close();

  // curl reaches the mixed port from loopback, so that range is allowed before the port opens.
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  const std::string body(300000, 'q');
  // Waits for the blank line that ends the request headers before it answers. The body's 300000
  // bytes are announced in Content-Length, so curl reports an error if the transfer is cut short.
  torvane::testing::Server origin([body](net::ConnPtr c) {
    torvane::testing::ReadUntil(*c, "\r\n\r\n");
    c->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body));
    c->Close();
  });
  auto mixed =
      mixed::New("127.0.0.1:0", std::make_shared<torvane::testing::AdapterTunnel>(client, false));
  ASSERT_TRUE(mixed.ok());
  // wc counts what curl received, so the expected output is "300000" and a newline each time.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(torvane::testing::RunOutput("curl -sS --max-time 30 --socks5-hostname " +
                                          (*mixed)->Address() + " http://" + origin.Address() +
                                          "/ | wc -c"),
              std::to_string(body.size()) + "\n");
  (*mixed)->Close();
  client->Close();
  (*l)->Close();
}

// The "anytls" kind of the "listeners" list: required keys, equality by record, Listen.
TEST(AnyTLSServer, ListenerKind) {
  auto parse = [](std::string text) { return ParseListener(*yaml::Parse(text)); };
  EXPECT_FALSE(parse("{type: anytls, name: a, port: 0, users: {u: p}}").ok());  // no certificate
  // a1 and a2 hold the same values with the keys, and the users too, in another order. Equal must
  // go by content, not by the order of the text.
  auto a1 = parse(
      "{type: anytls, name: a, listen: 127.0.0.1, port: 0, users: {u: p, v: q}, certificate: '', "
      "private-key: '', allow-insecure: true}");
  auto a2 = parse(
      "{allow-insecure: true, private-key: '', certificate: '', users: {v: q, u: p}, port: 0, "
      "listen: 127.0.0.1, name: a, type: anytls}");
  ASSERT_TRUE(a1.ok() && a2.ok()) << (a1.ok() ? a2.error().Text() : a1.error().Text());
  EXPECT_TRUE((*a1)->Config()->Equal(*(*a2)->Config()));
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // Empty certificate keys are enough for the parser; the refusal comes only from Listen.
  auto secure = parse(
      "{type: anytls, name: a, listen: 127.0.0.1, port: 0, certificate: '', private-key: ''}");
  ASSERT_TRUE(secure.ok());
  EXPECT_EQ((*secure)->Listen(tunnel).Text(),
            "disallow using AnyTLS without certificates/allow-insecure config");
  ASSERT_FALSE((*a1)->Listen(tunnel));
  const std::string address = (*a1)->Address();
  // The entry asks for port 0, so the real port is known only after Listen and is taken from the
  // text after the last colon.
  const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  // A plain listener: the adapter must speak TLS, so a raw session client reaches it instead.
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto sessions = at::SessionClient::New(
      Background(),
      [port](const ContextPtr& ctx) -> Result<net::ConnPtr> {
        auto c = net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
        if (!c.ok()) return c.error();
        // "q" is the password of v in the list above, which is why the record below must name v.
        auto d = BuildUsers({{"x", "q"}}).begin()->first;
        auto preface = at::BuildPreface(d, nullptr);
        (*c)->Write(preface);
        return c;
      },
      at::NewDefaultPaddingCell(), {}, {}, 0);
  auto st = sessions->CreateStream(Background());
  ASSERT_TRUE(st.ok());
  // ServeStream reads a destination before anything else, so the raw client has to send it ahead
  // of the echo data.
  ASSERT_FALSE((*st)->Write(transport::socks5::ParseAddr(echo.Address()).bytes()).err);
  ExpectEcho(**st, 50000, 4);
  auto records = tunnel->WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // The entry's own name takes the place of "DEFAULT-ANYTLS".
  EXPECT_EQ(records.front().InName, "a");
  EXPECT_EQ(records.front().InUser, "v");
  sessions->Close();
  EXPECT_FALSE((*a1)->Close());
}

// nginx's stream module in front at layer 4: ssl_preread sends our name to our server and
// another name to a local TLS site on the same port.
TEST(AnyTLSServer, BehindNginxStreamPreread) {
  if (!torvane::testing::HaveNginxStream())
    TORVANE_SKIP_WITHOUT_PEER() << "nginx or libnginx-mod-stream is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // The other site uses the same certificate and key as our server, so the certificate does not
  // tell the two apart; the requested name does.
  tls::ServerConfig other_cfg;
  other_cfg.chain = {torvane::testing::CertDer(Leaf().cert)};
  other_cfg.key = torvane::testing::PrivateKeyOf(Leaf().key);
  torvane::testing::TlsEchoServer other(std::move(other_cfg));
  torvane::testing::Peer nginx("nginx-stream");
  const uint16_t ours = PortOf(*l);
  // nginx is given "localhost" with our port, and the other site's port for the remaining names.
  ASSERT_TRUE(nginx.Start([&](uint16_t port) {
    return torvane::testing::NginxPrereadCommand(nginx, port, "localhost", ours, other.Port());
  })) << nginx.Output("error.log");

  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // The client dials nginx's port, not ours, with the name "localhost" in its hello.
  auto client = Client(nginx.Port(), "alice-pass", "chrome");
  for (int i = 0; i < 3; ++i) {  // streams over the session nginx carries
    auto c = client->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // 256 << 10 is 262144 bytes. Each stream is closed before the next dial, so its session can be
    // taken again.
    ExpectEcho(**c, 256 << 10, static_cast<uint8_t>(3 + i));
    (*c)->Close();
  }
  EXPECT_EQ(tunnel->WaitRecords(3).front().InUser, "alice");

  // Another name on the same port reaches the other site.
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(nginx.Port()));
  ASSERT_TRUE(raw.ok());
  tls::TLSClientOptions o;
  // Any name but "localhost" will do to leave our route.
  o.ServerName = "site.test";
  o.InsecureSkipVerify = true;
  auto t = tls::TLSClientHandshake(Background(), *raw, *tls::NewTLSClientConfig(o));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  (*t)->Write(Bytes("to the site"));
  uint8_t b[64];
  (*t)->SetReadDeadline(After(std::chrono::seconds(20)));
  auto r = (*t)->Read(b);
  // The echo proves the route: our server would have closed on these 11 bytes, which are too short
  // for a preface.
  EXPECT_EQ(torvane::testing::Text(std::span(b, r.n)), "to the site");
  // A version other than 0 shows that the other site itself completed a TLS handshake, so nginx
  // passed the bytes on without ending TLS.
  EXPECT_NE(other.LastState().version, 0);
  client->Close();
  (*l)->Close();
}

}  // namespace
}  // namespace torvane::listener::anytls::anytls_test
