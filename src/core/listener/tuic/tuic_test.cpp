// Our TUIC adapter to our TUIC server (no packaged peer speaks the protocol): curl through a
// mixed port to a local HTTP server, dig to dnsmasq over the adapter's UDP in both relay modes
// and over the stream, each version and both on one server; the "tuic" listener kind and the
// top-level server that keeps running when its record is applied again.
#include "core/listener/tuic/tuic.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/outbound/tuic.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/listener.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/set_state.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/tuic/v5.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/dnsmasq.h"
#include "testing/ech_key.h"
#include "testing/echo.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/ports.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::listener::tuic::tuic_test {
namespace {

namespace outbound = adapter::outbound;
using torvane::testing::Bytes;
using torvane::testing::Target;

constexpr const char* kUuid = "b0b1b2b3-b4b5-b6b7-b8b9-babbbcbdbebf";

const tls::testpki::Issued& Leaf() { return tls::testpki::SharedLeaf(); }

config::TuicServer Settings() {
  config::TuicServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Token = {"tuic-token"};
  s.Users = {{kUuid, "tuic-password"}};
  s.Certificate = Leaf().cert;
  s.PrivateKey = Leaf().key;
  // A loaded machine may take more than the default second between handshake and request.
  s.AuthenticationTimeout = 15000;
  return s;
}

uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

outbound::TuicOption Options(uint16_t port, int version, std::string secret = "") {
  outbound::TuicOption o;
  o.Name = "tuic-client";
  o.Server = "127.0.0.1";
  o.Port = port;
  if (version == 4) {
    o.Token = secret.empty() ? "tuic-token" : secret;
  } else {
    o.UUID = kUuid;
    o.Password = secret.empty() ? "tuic-password" : secret;
  }
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  return o;
}

std::shared_ptr<outbound::Tuic> Client(uint16_t port, int version, std::string mode = "native",
                                       int uos = 0, std::string secret = "",
                                       std::string controller = "bbr", bool reduce_rtt = false) {
  outbound::TuicOption o = Options(port, version, secret);
  o.UdpRelayMode = mode;
  o.UDPOverStream = uos != 0;
  o.UDPOverStreamVersion = uos;
  o.CongestionController = controller;
  o.ReduceRtt = reduce_rtt;
  auto c = outbound::NewTuic(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

TEST(TuicAdapter, DerivedSizesAndBudget) {
  auto v4 = Client(1, 4);
  EXPECT_EQ(v4->Option().MaxDatagramFrameSize, 1252 + 27);
  EXPECT_EQ(v4->Option().MaxUdpRelayPacketSize, 1252);
  EXPECT_EQ(v4->ClientOption().max_open_streams, 90);
  EXPECT_EQ(v4->QuicConfig().MaxIncomingStreams, 110);
  auto v5 = Client(1, 5);
  EXPECT_EQ(v5->Option().MaxDatagramFrameSize, 1252 + 29);
  EXPECT_EQ(v5->ClientOption().max_udp_relay_packet_size, 1168);  // the fragment payload cap
  outbound::TuicOption o;
  o.Name = "x";
  o.Server = "127.0.0.1";
  o.Port = 1;
  o.UDPOverStreamVersion = 3;
  auto bad = outbound::NewTuic(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "tuic 127.0.0.1:1 unknown udp over stream protocol version: 3");
  o.UDPOverStreamVersion = 0;
  o.UUID = "not a uuid";
  auto zero = outbound::NewTuic(o);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ((*zero)->ClientOption().uuid, transport::tuic::v5::Uuid{});
  o.MaxDatagramFrameSize = 2000;
  EXPECT_EQ((*outbound::NewTuic(o))->Option().MaxDatagramFrameSize, 1400);
}

// disable-sni: the QUIC server the adapter reaches reads no server name from its hello (and
// the `sni` value without the key).
TEST(TuicAdapter, DisableSniSendsNoServerName) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(pc.ok());
    auto stls = std::make_shared<tls::ServerConfig>();
    stls->chain = {torvane::testing::CertDer(Leaf().cert)};
    stls->key = torvane::testing::PrivateKeyOf(Leaf().key);
    stls->next_protos = {"h3"};
    transport::quic::Config qc;
    qc.EnableDatagrams = true;
    auto ln = transport::quic::Listen(*pc, stls, qc, false);
    ASSERT_TRUE(ln.ok()) << ln.error().Text();
    outbound::TuicOption o = Options((*pc)->LocalAddr().AddrPort().Port(), 5);
    o.DisableSni = disable;
    auto client = outbound::NewTuic(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    // The dial's request is never answered here: only the handshake matters.
    std::thread dial([&] {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
      auto c = (*client)->DialContext(ctx, Target("127.0.0.1:9"));
      if (c.ok()) (*c)->Close();
      cancel();
    });
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    auto a = (*ln)->Accept(ctx);
    cancel();
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ((*a)->State().server_name, disable ? "" : "localhost");
    (*client)->Close();
    (*ln)->Close();
    dial.join();
  }
}

// ECH on a TUIC connection: the adapter's `ech-opts` config list, the server's `ech-key`; the
// server opens the inner hello (it counts the connection) and the relay runs; a config of a
// key the server does not hold fails the dial with the rejection.
TEST(TuicServer, EchAcceptedEndToEnd) {
  if (!torvane::testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) makes the ECH keys";
  torvane::testing::TempDir dir("tuic-ech");
  const auto key = torvane::testing::MakeEchKey(dir, "a", "public.test", 5);
  const auto stale = torvane::testing::MakeEchKey(dir, "b", "public.test", 6);
  ASSERT_TRUE(key.ok && stale.ok);
  config::TuicServer s = Settings();
  s.EchKey = key.pem;
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    outbound::TuicOption o = Options(PortOf(*l), version);
    o.SNI = "secret.test";
    o.ECHOpts = *yaml::Parse("{enable: true, config: \"" + key.list_base64 + "\"}");
    auto client = outbound::NewTuic(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    const uint64_t before = (*l)->EchConnections();
    auto c = (*client)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    torvane::testing::ExpectEcho(**c, 100000, 3);
    EXPECT_EQ((*l)->EchConnections(), before + 1);
    (*c)->Close();
    (*client)->Close();
  }
  outbound::TuicOption o = Options(PortOf(*l), 5);
  o.SNI = "secret.test";
  o.ECHOpts = *yaml::Parse("{enable: true, config: \"" + stale.list_base64 + "\"}");
  auto client = outbound::NewTuic(o);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  auto c = (*client)->DialContext(ctx, Target(echo.Address()));
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("tls: server rejected ECH"), std::string::npos)
      << c.error().Text();
  (*client)->Close();
  (*l)->Close();
}

struct Dnsmasq {
  Dnsmasq() : peer("dnsmasq") {
    ok = peer.Start([](uint16_t port) {
      return torvane::testing::DnsmasqCommand(port, "through.tuic.test", "10.20.30.43");
    });
  }
  torvane::testing::Peer peer;
  bool ok = false;
};

// dig asks a local socket; its query goes through the adapter's UDP to dnsmasq and back.
std::string DigThrough(const std::shared_ptr<outbound::Tuic>& client, uint16_t dns_port) {
  auto pc = client->ListenPacketContext(
      Background(), Target("127.0.0.1:" + std::to_string(dns_port), constant::NetWork::UDP));
  if (!pc.ok()) return "listen: " + pc.error().Text();
  auto local = net::ListenPacket("udp", "127.0.0.1:0");
  if (!local.ok()) return "local: " + local.error().Text();
  auto dns = net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(dns_port)));
  std::thread relay([&] {
    std::vector<uint8_t> buf(4096);
    (*local)->SetReadDeadline(After(std::chrono::seconds(20)));
    net::Addr asker;
    auto q = (*local)->ReadFrom(buf, asker);
    if (q.err || (*pc)->WriteTo({buf.data(), q.n}, dns).err) return;
    (*pc)->SetReadDeadline(After(std::chrono::seconds(20)));
    net::Addr from;
    auto a = (*pc)->ReadFrom(buf, from);
    if (!a.err) (*local)->WriteTo({buf.data(), a.n}, asker);
  });
  std::string out = torvane::testing::RunOutput(
      "dig +short +time=15 +tries=1 @127.0.0.1 -p " +
      std::to_string((*local)->LocalAddr().AddrPort().Port()) + " through.tuic.test A");
  relay.join();
  (*local)->Close();
  (*pc)->Close();
  return out;
}

TEST(TuicServer, DigInEveryRelayModeOfBothVersions) {
  if (!torvane::testing::HaveProgram("dnsmasq") || !torvane::testing::HaveProgram("dig"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq or dig is not installed";
  Dnsmasq dnsmasq;
  ASSERT_TRUE(dnsmasq.ok) << dnsmasq.peer.Output();
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  struct Case {
    int version;
    std::string mode;
    int uos;
  };
  for (const Case& c : {Case{4, "native", 0}, Case{4, "quic", 0}, Case{5, "native", 0},
                        Case{5, "quic", 0}, Case{5, "native", 1}, Case{4, "native", 2}}) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << c.mode << " " << c.uos);
    auto client = Client(PortOf(*l), c.version, c.mode, c.uos);
    EXPECT_EQ(DigThrough(client, dnsmasq.peer.Port()), "10.20.30.43\n");
    client->Close();
  }
  (*l)->Close();
}

TEST(TuicServer, CurlThroughTheMixedPortChecksALargeBody) {
  if (!torvane::testing::HaveProgram("curl")) TORVANE_SKIP_WITHOUT_PEER() << "curl is missing";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  constexpr size_t kBody = 256 << 20;
  auto body = std::make_shared<std::string>(kBody, '\0');
  for (size_t i = 0; i < kBody; i++) (*body)[i] = static_cast<char>('a' + (i * 7919 >> 3) % 26);
  torvane::testing::TempDir dir;
  {
    FILE* f = std::fopen((dir / "body").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(body->data(), 1, body->size(), f);
    std::fclose(f);
  }
  const std::string want = torvane::testing::RunOutput("sha256sum < " + (dir / "body"));
  torvane::testing::Server origin([body](net::ConnPtr c) {
    torvane::testing::ReadUntil(*c, "\r\n\r\n");
    c->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                   "\r\nConnection: close\r\n\r\n"));
    c->Write({reinterpret_cast<const uint8_t*>(body->data()), body->size()});
    c->Close();
  });
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    auto client = Client(PortOf(*l), version);
    auto mixed =
        mixed::New("127.0.0.1:0", std::make_shared<torvane::testing::AdapterTunnel>(client, false));
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(torvane::testing::RunOutput("curl -sS --max-time 300 --socks5-hostname " +
                                          (*mixed)->Address() + " http://" + origin.Address() +
                                          "/ | sha256sum"),
              want);
    (*mixed)->Close();
    client->Close();
  }
  (*l)->Close();
}

// Every controller name the adapter takes carries a relay (the server runs "bbr").
TEST(TuicServer, EachCongestionController) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  for (std::string cc : {"cubic", "new_reno", "bbr", "bbr_selvane_v1", "bbr_selvane_v2", ""}) {
    SCOPED_TRACE(cc);
    auto client = Client(PortOf(*l), 5, "native", 0, "", cc);
    auto c = client->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    torvane::testing::ExpectEcho(**c, 1 << 20, 7);
    (*c)->Close();
    client->Close();
  }
  (*l)->Close();
}

// With reduce-rtt the second QUIC connection of a node resumes with 0-RTT, which the server
// sees; its requests are served all the same.
TEST(TuicServer, ReduceRttResumesWithZeroRtt) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    auto client = Client(PortOf(*l), version, "native", 0, "", "bbr", true);
    const uint64_t before = (*l)->ZeroRttConnections();
    for (int round = 0; round < 2; round++) {
      auto c = client->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(c.ok()) << c.error().Text();
      torvane::testing::ExpectEcho(**c, 10000, 3);
      (*c)->Close();
      client->Pool().Close();  // the next request dials a new connection
    }
    EXPECT_TRUE(torvane::testing::Eventually([&] { return (*l)->ZeroRttConnections() > before; },
                                             std::chrono::seconds(20)));
    client->Close();
  }
  (*l)->Close();
}

// A hostile client that never authenticates opens thousands of streams with requests, thousands
// of unidirectional streams with packets and sends thousands of datagrams: the server holds at
// most its stream limits and the bounded gate (refused requests free their streams, so every
// open completes), its task count stays within those bounds, and another client is served.
TEST(TuicServer, HostileClientBeforeAuthenticationStaysBounded) {
  namespace quic = transport::quic;
  namespace tt = transport::tuic;
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto ctls = std::make_shared<tls::ClientConfig>();
  ctls->server_name = "localhost";
  ctls->insecure_skip_verify = true;
  ctls->next_protos = {"h3"};
  quic::Config qc;
  qc.EnableDatagrams = true;
  auto server = net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(PortOf(*l))));
  auto udp = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(udp.ok());
  auto hostile = quic::Dial(Background(), *udp, server, ctls, qc);
  ASSERT_TRUE(hostile.ok()) << hostile.error().Text();

  const size_t before = runtime::GetStats().fibers;
  std::atomic<size_t> peak{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const size_t n = runtime::GetStats().fibers;
      if (n > peak) peak = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  constexpr int kEach = 3000;
  tt::Bytes connect, packet;
  tt::v5::AppendConnect(connect, {tt::NewAddressAddrPort(*net::AddrPort::Parse("10.0.0.1:80"))});
  tt::v5::Packet p;
  p.addr = tt::NewAddressAddrPort(*net::AddrPort::Parse("10.0.0.1:53"));
  p.data.resize(1000);
  ASSERT_TRUE(tt::v5::AppendPacket(packet, p));
  int opened = 0, uni = 0;
  std::vector<quic::StreamPtr> held;
  for (int i = 0; i < kEach; i++) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    auto s = (*hostile)->OpenStreamSync(ctx);
    auto u = (*hostile)->OpenUniStreamSync(ctx);
    cancel();
    if (s.ok() && !(*s)->Write(connect).err) {
      opened++;
      held.push_back(*s);
    }
    if (u.ok() && !(*u)->Write(packet).err) {
      uni++;
      (*u)->Close();
    }
    (*hostile)->SendDatagram(packet);
    if (!s.ok() || !u.ok()) break;  // the server held them all: no point waiting further
  }
  // Every open completed although the server allows 1024 of each at a time: it freed the
  // requests it would not hold.
  EXPECT_EQ(opened, kEach);
  EXPECT_EQ(uni, kEach);

  auto client = Client(PortOf(*l), 5);
  auto c = client->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  torvane::testing::ExpectEcho(**c, 1 << 20, 3);
  (*c)->Close();
  sampling = false;
  sampler.join();
  // Two stream limits and the gate, with room for the other client and the test's own tasks.
  EXPECT_LT(peak.load(), before + 2 * 1024 + 256 + 256) << before;
  (*hostile)->CloseWithError(0, "");
  client->Close();
  (*l)->Close();
}

TEST(TuicServer, ListenerKindAndTopLevelServer) {
  auto parse = [](std::string text) { return ParseListener(*yaml::Parse(text)); };
  EXPECT_FALSE(parse("{type: tuic, name: t, port: 0, users: {u: p}}").ok());  // no certificate
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);

  // Applying the same record again keeps the server and its clients' connections.
  const uint16_t port = torvane::testing::ReservePort();
  config::TuicServer s = Settings();
  s.Listen = "127.0.0.1:" + std::to_string(port);
  ReCreateTuic(s, tunnel);
  ASSERT_EQ(CurrentSet().tuic.Text(), s.Listen);
  auto client = Client(port, 5);
  auto c = client->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  torvane::testing::ExpectEcho(**c, 1000, 3);
  ReCreateTuic(s, tunnel);
  torvane::testing::ExpectEcho(**c, 1000, 5);
  // Disabled, the server goes and takes its connections with it.
  config::TuicServer off = s;
  off.Enable = false;
  ReCreateTuic(off, tunnel);
  EXPECT_EQ(CurrentSet().tuic.Text(), "");
  (*c)->SetReadDeadline(After(std::chrono::seconds(20)));
  uint8_t b[1];
  EXPECT_TRUE((*c)->Read(b).err);
  client->Close();
}

}  // namespace
}  // namespace torvane::listener::tuic::tuic_test
