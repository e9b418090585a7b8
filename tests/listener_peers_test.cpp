// The local listeners against real clients on loopback: curl through the HTTP, mixed and SOCKS
// ports of the core's own tunnel with DIRECT to a local HTTP server and a local HTTPS server,
// a SOCKS5 UDP association to a local echo, and dig through a UDP forward to dnsmasq. The
// SOCKS5 UDP relay through the core's own tunnel and its UDP sessions: DIRECT to a local echo,
// REJECT, and danted's UDP associate as the upstream SOCKS5 proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/proxy.h"
#include "core/common/net/socket.h"
#include "core/listener/authstore/authstore.h"
#include "core/listener/http/http.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/listener.h"
#include "core/listener/socks/socks.h"
#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/transport/socks5/socks5.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/danted.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/udp_echo.h"
#include "testing/wait.h"

namespace torvane {
namespace {

namespace s5 = transport::socks5;

using testing::Bytes;
using testing::Eventually;
using testing::HaveProgram;
using testing::Peer;
using testing::ReservePort;
using testing::RunOutput;

class ListenerPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("listener-peers");
    dir_->Write("index.txt", "hello from the origin\n");
    std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                 (*dir_ / "key.pem") + " -out " + (*dir_ / "cert.pem") + " >/dev/null 2>&1")
                    .c_str());
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    for (const char* p : {"curl", "python3", "openssl"}) {
      if (!HaveProgram(p)) TORVANE_SKIP_WITHOUT_PEER() << p << " missing";
    }
    adapter::inbound::SetAllowedIPs(
        {*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
    tunnel_ = std::make_shared<tunnel::Tunnel>();
    tunnel::ProxyMap proxies;
    proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel_->UpdateProxies(proxies, {});
    tunnel_->SetMode(tunnel::TunnelMode::Direct);
    tunnel_->OnRunning();
    ASSERT_TRUE(origin_.Start([](uint16_t port) {
      return std::vector<std::string>{"python3", "-m",        "http.server", std::to_string(port),
                                      "--bind",  "127.0.0.1", "--directory", dir_->Path()};
    })) << origin_.Output();
    http_port_ = origin_.Port();
  }
  void TearDown() override {
    listener::ReCreateHTTP(0, tunnel_);
    listener::ReCreateMixed(0, tunnel_);
    listener::authstore::Default()->SetAuthenticator(nullptr);
  }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/index.txt";
  }

  static testing::TempDir* dir_;
  std::shared_ptr<tunnel::Tunnel> tunnel_;
  uint16_t http_port_ = 0;
  Peer origin_{"origin"};
};
testing::TempDir* ListenerPeersTest::dir_ = nullptr;

std::string Curl(const std::string& args) { return RunOutput("curl -s -m 10 " + args + " 2>&1"); }

TEST_F(ListenerPeersTest, CurlThroughHTTPListener) {
  uint16_t port = ReservePort();
  listener::ReCreateHTTP(port, tunnel_);
  std::string proxy = "-x http://127.0.0.1:" + std::to_string(port) + " ";
  EXPECT_EQ(Curl(proxy + Url()), "hello from the origin\n");

  // CONNECT to an HTTPS server, on 127.0.0.1: the default [::] can collide with a socket
  // elsewhere on this busy machine.
  Peer tls("s_server");
  ASSERT_TRUE(tls.Start([](uint16_t port) {
    return std::vector<std::string>{"openssl",
                                    "s_server",
                                    "-quiet",
                                    "-accept",
                                    "127.0.0.1:" + std::to_string(port),
                                    "-cert",
                                    *dir_ / "cert.pem",
                                    "-key",
                                    *dir_ / "key.pem",
                                    "-www"};
  })) << tls.Output();
  const uint16_t tls_port = tls.Port();
  std::string page = Curl("-k " + proxy + "https://127.0.0.1:" + std::to_string(tls_port) + "/");
  EXPECT_NE(page.find("s_server"), std::string::npos) << page;

  // Users: right credentials 200, none 407, wrong 403.
  listener::authstore::Default()->SetAuthenticator(auth::NewAuthenticator({{"u", "p"}}));
  std::string status = "-o /dev/null -w '%{http_code}' ";
  EXPECT_EQ(Curl(status + "-x http://u:p@127.0.0.1:" + std::to_string(port) + " " + Url()), "200");
  EXPECT_EQ(Curl(status + proxy + Url()), "407");
  EXPECT_EQ(Curl(status + "-x http://u:x@127.0.0.1:" + std::to_string(port) + " " + Url()), "403");
}

TEST_F(ListenerPeersTest, CurlThroughTLSProxy) {
  auto slurp = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  listener::config::AuthServer s;
  s.Listen = "127.0.0.1:0";
  s.AuthStore = listener::authstore::Nil();
  s.Certificate = slurp(*dir_ / "cert.pem");
  s.PrivateKey = slurp(*dir_ / "key.pem");
  auto l = listener::http::NewWithConfig(s, tunnel_, {adapter::inbound::WithInName("tls")});
  ASSERT_TRUE(l.ok()) << l.error().Text();
  std::string addr = (*l)->Address();
  EXPECT_EQ(Curl("--proxy-insecure -x https://" + addr + " " + Url()), "hello from the origin\n");
  (*l)->Close();
}

TEST_F(ListenerPeersTest, CurlSocksThroughMixedPort) {
  uint16_t port = ReservePort();
  listener::ReCreateMixed(port, tunnel_);
  std::string p = "127.0.0.1:" + std::to_string(port);
  std::string url_by_name = "http://localhost:" + std::to_string(http_port_) + "/index.txt";
  EXPECT_EQ(Curl("--socks5-hostname " + p + " " + url_by_name), "hello from the origin\n");
  EXPECT_EQ(Curl("--socks5 " + p + " " + Url()), "hello from the origin\n");
  EXPECT_EQ(Curl("--socks4 " + p + " " + Url()), "hello from the origin\n");
  EXPECT_EQ(Curl("--socks4a " + p + " " + url_by_name), "hello from the origin\n");
  EXPECT_EQ(Curl("-x http://" + p + " " + Url()), "hello from the origin\n");
}

TEST_F(ListenerPeersTest, Socks5UDPAssociateToEcho) {
  uint16_t port = ReservePort();
  listener::ReCreateMixed(port, tunnel_);
  // Its thread is joined however the test ends (a failed assertion returns early).
  testing::UdpEcho echo;
  auto control = *net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  auto relay =
      s5::ClientHandshake(*control, s5::ParseAddr("0.0.0.0:0"), s5::kCmdUDPAssociate, nullptr);
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
  std::string payload = "udp round trip";
  auto dgram = *s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(echo.LocalAddr()), Bytes(payload));
  pc->WriteTo(dgram, relay->UDPAddr());
  pc->SetReadDeadline(Now() + std::chrono::seconds(30));
  uint8_t buf[2048];
  net::Addr from;
  auto r = pc->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto decoded = s5::DecodeUDPPacket({buf, r.n});
  EXPECT_EQ(std::string(decoded.payload.begin(), decoded.payload.end()), payload);
  EXPECT_EQ(decoded.addr.String(), echo.LocalAddr().String());
  control->Close();
  listener::ReCreateMixed(0, tunnel_);
  tunnel::statistic::DefaultManager().CloseAll();  // the session ends with its tracker
}

TEST_F(ListenerPeersTest, DigThroughUDPForwardToDnsmasq) {
  if (!HaveProgram("dnsmasq") || !HaveProgram("dig"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq or dig missing";
  // dnsmasq serves TCP on its port too: it binds UDP first, then TCP, and exits when the TCP port
  // is taken. Start waits for the TCP listener, which comes last (on its UDP socket alone Start
  // would report a dnsmasq that is about to exit); one that exits is started on another port.
  Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(dnsmasq.Start([](uint16_t port) {
    return std::vector<std::string>{"dnsmasq",
                                    "--no-daemon",
                                    "--keep-in-foreground",
                                    "--no-resolv",
                                    "--no-hosts",
                                    "--conf-file=/dev/null",
                                    "--listen-address=127.0.0.1",
                                    "--bind-interfaces",
                                    "--port=" + std::to_string(port),
                                    "--address=/forward.test/10.11.12.13",
                                    "--user=root",
                                    "--pid-file="};
  })) << dnsmasq.Output();
  const uint16_t dns_port = dnsmasq.Port();
  const uint16_t fwd = testing::UdpPort();
  listener::PatchTunnel(
      {{{"udp"}, "127.0.0.1:" + std::to_string(fwd), "127.0.0.1:" + std::to_string(dns_port), ""}},
      tunnel_);
  std::string answer;
  for (int i = 0; i < 40 && answer.empty(); ++i) {  // until dnsmasq is up
    answer = RunOutput("dig +short +time=1 +tries=1 @127.0.0.1 -p " + std::to_string(fwd) +
                       " forward.test A");
    if (answer.find("10.11.12.13") == std::string::npos) {
      answer.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(answer, "10.11.12.13\n");
  listener::PatchTunnel({}, tunnel_);
  tunnel::statistic::DefaultManager().CloseAll();
}

// ---- SOCKS5 UDP through the core's tunnel ----

// A loopback UDP echo that prefixes its answers with "re:" and counts what it received.
struct ReEcho : testing::UdpEcho {
  ReEcho() : UdpEcho("re:") {}
};

// A SOCKS5 UDP ASSOCIATE client: the control connection and its own UDP socket.
class SocksUDPClient {
 public:
  explicit SocksUDPClient(const std::string& server) {
    control_ = *net::Dial(Background(), "tcp", server);
    auto relay =
        s5::ClientHandshake(*control_, s5::ParseAddr("0.0.0.0:0"), s5::kCmdUDPAssociate, nullptr);
    EXPECT_TRUE(relay.ok()) << relay.error().Text();
    if (relay.ok()) relay_ = relay->UDPAddr();
    pc_ = *net::ListenPacket("udp", "127.0.0.1:0");
  }
  ~SocksUDPClient() {
    control_->Close();
    pc_->Close();
  }
  void Send(std::string_view payload, const net::Addr& to) {
    auto dgram = *s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(to), Bytes(payload));
    pc_->WriteTo(dgram, relay_);
  }
  struct Answer {
    std::string payload;
    s5::Addr from;  // the source the relay put into the SOCKS header
    Error err;
  };
  Answer Recv(std::chrono::milliseconds wait = std::chrono::milliseconds(30000)) {
    pc_->SetReadDeadline(After(wait));
    uint8_t buf[2048];
    net::Addr from;
    auto r = pc_->ReadFrom(buf, from);
    if (r.err) return {"", {}, r.err};
    auto d = s5::DecodeUDPPacket({buf, r.n});
    if (d.err) return {"", {}, d.err};
    return {std::string(d.payload.begin(), d.payload.end()), d.addr, Error()};
  }
  uint16_t Port() const { return pc_->LocalAddr().AddrPort().Port(); }

 private:
  net::ConnPtr control_;
  net::PacketConnPtr pc_;
  net::Addr relay_;
};

// The SOCKS listener and its UDP relay on one loopback port, over a tunnel of the core with its
// own statistics, DIRECT and REJECT.
class CoreUDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::inbound::SetAllowedIPs(
        {*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
    tunnel_ = std::make_shared<tunnel::Tunnel>(manager_);
    proxies_["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    proxies_["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
    tunnel_->UpdateProxies(proxies_, {});
    tunnel_->OnRunning();
    auto tcp = listener::socks::New("127.0.0.1:0", tunnel_);
    ASSERT_TRUE(tcp.ok()) << tcp.error().Text();
    tcp_ = *tcp;
    auto udp = listener::socks::NewUDP(tcp_->Address(), tunnel_);
    ASSERT_TRUE(udp.ok()) << udp.error().Text();
    udp_ = *udp;
  }
  void TearDown() override {
    if (udp_) udp_->Close();
    if (tcp_) tcp_->Close();
    manager_.CloseAll();
    EXPECT_TRUE(Eventually([&] { return Nat().Size() == 0; }));
  }
  tunnel::NatTable& Nat() { return static_cast<tunnel::NatTable&>(tunnel_->NatTable()); }
  std::vector<std::shared_ptr<tunnel::statistic::TrackerInfo>> Sessions() {
    return manager_.GetSnapshot().Connections;
  }

  tunnel::statistic::Manager manager_;
  std::shared_ptr<tunnel::Tunnel> tunnel_;
  tunnel::ProxyMap proxies_;
  listener::socks::ListenerPtr tcp_;
  listener::socks::UDPListenerPtr udp_;
};

TEST_F(CoreUDPTest, AssociateThroughDirectToEcho) {
  ReEcho echo;
  SocksUDPClient a(tcp_->Address()), b(tcp_->Address());
  a.Send("first", echo.LocalAddr());
  auto r = a.Recv();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.payload, "re:first");
  EXPECT_EQ(r.from.Type(), 1);  // an IPv4 source
  EXPECT_EQ(r.from.String(), echo.LocalAddr().String());

  // Many datagrams of two clients, each answered to its own client only.
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    a.Send("a" + std::to_string(i), echo.LocalAddr());
    b.Send("b" + std::to_string(i), echo.LocalAddr());
    auto ra = a.Recv(), rb = b.Recv();
    ASSERT_FALSE(ra.err || rb.err);
    EXPECT_EQ(ra.payload, "re:a" + std::to_string(i));
    EXPECT_EQ(rb.payload, "re:b" + std::to_string(i));
  }
  EXPECT_EQ(echo.Received(), 1 + 2 * kRounds);

  // Two sessions in the statistics, one per client, with chain and counts.
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    EXPECT_EQ(s->Chain, constant::Chain{"DIRECT"});
    EXPECT_EQ(s->Metadata->NetWork, constant::NetWork::UDP);
    EXPECT_EQ(s->Metadata->InName, "DEFAULT-SOCKS");
    EXPECT_EQ(s->Metadata->Type, constant::Type::SOCKS5);
    EXPECT_GT(s->UploadTotal.load(), 0);
  }
  EXPECT_TRUE(Nat().Contains("127.0.0.1:" + std::to_string(a.Port())));
  EXPECT_TRUE(Nat().Contains("127.0.0.1:" + std::to_string(b.Port())));

  // Closing a session from the statistics ends it; the next datagram starts a new one.
  auto id = sessions[0]->UUID.String();
  manager_.Get(id)->CloseTracker();
  EXPECT_TRUE(Eventually([&] { return Nat().Size() == 1 && Sessions().size() == 1; }));
  a.Send("after", echo.LocalAddr());
  b.Send("after", echo.LocalAddr());
  EXPECT_EQ(a.Recv().payload, "re:after");
  EXPECT_EQ(b.Recv().payload, "re:after");
  EXPECT_EQ(Sessions().size(), 2u);
}

TEST_F(CoreUDPTest, IdleSessionsEnd) {
  // Long enough that the session is still there when its count is read right after the answer,
  // on a loaded machine too.
  tunnel_->SetUDPTimeout(std::chrono::seconds(1));
  ReEcho echo;
  SocksUDPClient c(tcp_->Address());
  c.Send("once", echo.LocalAddr());
  EXPECT_EQ(c.Recv().payload, "re:once");
  EXPECT_EQ(Sessions().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return Sessions().empty() && Nat().Size() == 0; }));
}

TEST_F(CoreUDPTest, RejectRuleDropsDatagrams) {
  ReEcho blocked, open;
  tunnel_->UpdateRules(
      {},
      {*rules::ParseRuleLine("DST-PORT," + std::to_string(blocked.Address().Port()) + ",REJECT")},
      nullptr, {});
  SocksUDPClient c(tcp_->Address());
  auto logs = *log::Subscribe();
  c.Send("nope", blocked.LocalAddr());
  bool matched = false;
  while (auto ev = logs->RecvUntil(After(std::chrono::seconds(30)))) {
    if ((matched = ev->Payload.ends_with(" using REJECT"))) break;
  }
  log::UnSubscribe(logs);
  EXPECT_TRUE(matched);
  // The REJECT session ends at once; the client's next session goes to the open peer.
  EXPECT_TRUE(Eventually([&] { return Nat().Size() == 0; }));
  c.Send("yes", open.LocalAddr());
  auto r = c.Recv();
  EXPECT_EQ(r.payload, "re:yes");
  EXPECT_EQ(r.from.String(), open.LocalAddr().String());
  EXPECT_EQ(blocked.Received(), 0);
}

// danted without authentication as the upstream SOCKS5 proxy of the tunnel's UDP sessions.
TEST_F(CoreUDPTest, ThroughDantedUDPAssociate) {
  if (!HaveProgram("danted")) TORVANE_SKIP_WITHOUT_PEER() << "danted is not installed";
  {
    Peer danted("danted-udp");
    ASSERT_TRUE(danted.Start(testing::Danted(danted)))
        << "danted did not start: " << danted.Output("danted.log");
    const uint16_t port = danted.Port();

    adapter::outbound::Socks5Option o;
    o.Name = "danted";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UDP = true;
    auto s = adapter::outbound::NewSocks5(o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    proxies_["danted"] = adapter::NewProxy(*s);
    tunnel_->UpdateProxies(proxies_, {});
    tunnel_->UpdateRules({}, {*rules::ParseRuleLine("MATCH,danted")}, nullptr, {});

    ReEcho echo;
    SocksUDPClient c(tcp_->Address());
    for (int i = 0; i < 20; ++i) {
      c.Send("via danted " + std::to_string(i), echo.LocalAddr());
      auto r = c.Recv();
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.payload, "re:via danted " + std::to_string(i));
      EXPECT_EQ(r.from.String(), echo.LocalAddr().String());
    }
    auto sessions = Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->Chain, constant::Chain{"danted"});
    EXPECT_EQ(sessions[0]->Rule, "Match");
    manager_.CloseAll();
    EXPECT_TRUE(Eventually([&] { return Nat().Size() == 0; }));
  }
}

}  // namespace
}  // namespace torvane
